/*
 * Checks how failures of different kinds are reduced to one set of numbers and texts, and how they
 * are turned back into exceptions. Error codes, exceptions and exception pointers each yield a
 * value of ov::ErrorCode and a text, and both can be put into an ov::Error message. System errors
 * are translated by their errno meaning, and what has no counterpart becomes 125, the unexpected
 * error. In the other direction, codes and messages become exception pointers, with success as a
 * null pointer. Most expected codes are written as plain numbers, so renumbering the enumeration
 * would show here.
 */
#include "framework/error.h"

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include "error.pb.h"
#include "log.pb.h"

namespace {

using boost::system::error_code;
using boost::system::generic_category;
using boost::system::system_category;

TEST(error_category_test, name_and_messages) {
    const boost::system::error_category& category = ov::cf_proto_error_category();
    EXPECT_STREQ(category.name(), "ov.Error");
    EXPECT_EQ(category.message(7), "Invalid IPC message size");
    EXPECT_EQ(category.message(0), "Success");
    EXPECT_EQ(category.message(118), "PostD is not available");
    // 14, 9999 and -3 name no value of the enumeration. They still get a readable text with the
    // number in it.
    EXPECT_EQ(category.message(14), "ov.Error 14");
    EXPECT_EQ(category.message(9999), "ov.Error 9999");
    EXPECT_EQ(category.message(-3), "ov.Error -3");

    // The enumerator converts to an error_code by itself, and that conversion has to choose this
    // category.
    const error_code code = ov::EC_BAD_CONFIG;
    // Compares addresses: the codes must refer to the one category object, not to an equal copy.
    EXPECT_EQ(&code.category(), &category);
    EXPECT_EQ(code.value(), 102);
    EXPECT_TRUE(code.failed());
    EXPECT_FALSE(error_code(ov::EC_OK).failed());
    // The form is context, message, then category name and number in brackets. Other texts in
    // these tests are built on it.
    EXPECT_EQ(boost::system::system_error(ov::EC_BAD_MESSAGE_SIZE, "async_send_message").what(),
              std::string("async_send_message: Invalid IPC message size [ov.Error:7]"));
    EXPECT_EQ(ov::make_error_condition(ov::EC_BAD_CONFIG),
              boost::system::error_condition(102, category));
}

// The value is the number stored in ov::Error, whatever category the code came from.
TEST(error_code_value_test, maps_categories_and_errno_conditions) {
    struct mapping_case_t {
        error_code code;
        int expected;
    };
    // The mapping is not reversible: EACCES and EPERM both give 24. ENOSPC and the two stream
    // errors of Asio have no number of their own and give 125. ENOENT gives 23 in the system and
    // the generic category alike, while a known ov value passes through unchanged.
    const mapping_case_t cases[] = {
        {error_code(0, system_category()), 0},
        {error_code(EACCES, system_category()), 24},
        {error_code(EPERM, system_category()), 24},
        {error_code(ENOENT, system_category()), 23},
        {error_code(ENOTDIR, system_category()), 25},
        {error_code(EROFS, system_category()), 28},
        {error_code(EINVAL, system_category()), 60},
        {error_code(EEXIST, system_category()), 27},
        {error_code(EADDRINUSE, system_category()), 34},
        {error_code(EXDEV, system_category()), 37},
        {error_code(ENOMEM, system_category()), 21},
        {error_code(ENOSPC, system_category()), 125},
        {error_code(ENOENT, generic_category()), 23},
        {boost::asio::error::connection_reset, 125},
        {boost::asio::error::eof, 125},
        {ov::EC_BAD_MESSAGE_SIZE, 7},
        {ov::EC_OK, 0},
        // A value outside the enumeration, even one that is an errno number elsewhere.
        {error_code(14, ov::cf_proto_error_category()), 125},
        {error_code(ENOENT + 1000, ov::cf_proto_error_category()), 125},
    };
    for (const mapping_case_t& c : cases) {
        SCOPED_TRACE(c.code.to_string());
        EXPECT_EQ(cf_error_code_value(c.code), c.expected);
    }
}

TEST(error_text_test, names_and_lex_texts) {
    EXPECT_EQ(cf_error_code_name(0), "Success");
    EXPECT_EQ(cf_error_code_name(102), "Invalid configuration");
    // An unknown number is printed bare here, without the "ov.Error" that the category's message
    // puts before it.
    EXPECT_EQ(cf_error_code_name(14), "14");
    EXPECT_EQ(cf_enum_value_lex(ov::Log_LogFacility_descriptor()->FindValueByNumber(13)), "Local3");

    ov::Error error;
    // With no text set, the name of the code stands in for it.
    error.set_code(ov::EC_NO_MEMORY);
    EXPECT_EQ(cf_error_text(error), "Not enough memory");
    // A text that is set but empty still wins over the name: presence decides, not content.
    error.set_what("");
    EXPECT_EQ(cf_error_text(error), "");
    error.set_what("disk gone");
    EXPECT_EQ(cf_error_text(error), "disk gone");
}

TEST(error_text_test, exception_texts) {
    EXPECT_STREQ(cf_exception_text(std::runtime_error("plain text")), "plain text");
    EXPECT_STREQ(cf_exception_text(std::bad_alloc()), "Not enough memory");
    // Only the exact type reads as lack of memory; derived types keep their own text.
    EXPECT_STREQ(cf_exception_text(std::bad_array_new_length()), "std::bad_array_new_length");
    // A leading chain of "boost::" qualifiers is cut up to its last "::", so "boost::a::b_c::call:
    // x" becomes "call: x".
    EXPECT_STREQ(cf_exception_text(std::runtime_error("boost::bad_lexical_cast: text")),
                 "bad_lexical_cast: text");
    EXPECT_STREQ(cf_exception_text(std::runtime_error("boost::a::b_c::call: x")), "call: x");
    // Qualifiers further inside the text are left alone.
    EXPECT_STREQ(cf_exception_text(std::runtime_error("Text boost::x::y")), "Text boost::x::y");
    // Nothing but qualifiers leaves an empty text.
    EXPECT_STREQ(cf_exception_text(std::runtime_error("boost::filesystem::directory_iterator::")),
                 "");

    // Asio's own errors carry no source location.
    boost::asio::io_context io;
    boost::asio::local::stream_protocol::acceptor acceptor(io);
    // The socket must be open before bind, so that the error comes from the missing directory.
    acceptor.open();
    try {
        acceptor.bind(boost::asio::local::stream_protocol::endpoint("/nonexistent/dir/socket"));
        // Without this line a call that does not throw would pass unnoticed. FAIL returns from the
        // test and throws nothing itself, so the handler below does not see it.
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_STREQ(cf_exception_text(e), "bind: No such file or directory [system:2]");
    }

    const boost::filesystem::path missing = "/nonexistent/dir";
    try {
        // The error's own text begins with a qualified function name, which is cut; the path stays
        // at the end in quotes.
        boost::filesystem::directory_iterator it(missing);
        FAIL() << "no exception";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_STREQ(cf_exception_text(e),
                     "opendir: No such file or directory [system:2]: \"/nonexistent/dir\"");
    }
    try {
        boost::filesystem::create_directory("/nonexistent/dir");
        FAIL() << "no exception";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_STREQ(cf_exception_text(e),
                     "create_directory: No such file or directory [system:2]: "
                     "\"/nonexistent/dir\"");
        EXPECT_EQ(cf_exception_error_code_value(e), 23);
    }
}

TEST(error_text_test, exception_pointer_texts_and_codes) {
    struct ptr_case_t {
        std::exception_ptr error;
        std::string text;
        int code;
    };
    // A null pointer means success. A thrown enumerator is not an exception object: its name
    // appears in the text, but its number is not used, so EC_BAD_CONFIG gives 125 and not 102.
    // Anything unknown, such as an int, gets a fixed text.
    const ptr_case_t cases[] = {
        {nullptr, "Success", 0},
        {std::make_exception_ptr(ov::EC_BAD_CONFIG), "ErrorCode: Invalid configuration", 125},
        {std::make_exception_ptr(42), "Unexpected exception", 125},
        {std::make_exception_ptr(std::bad_alloc()), "Not enough memory", 21},
        {std::make_exception_ptr(std::runtime_error("bad request")), "bad request", 125},
        {std::make_exception_ptr(cf_proto_exception_t(ov::EC_INVALID_ARGUMENT, "bad id")), "bad id",
         60},
        {std::make_exception_ptr(
             cf_exception_t(error_code(EACCES, system_category()), "no access")),
         "no access", 24},
        {std::make_exception_ptr(boost::system::system_error(ov::EC_BAD_MESSAGE_SIZE, "send")),
         "send: Invalid IPC message size [ov.Error:7]", 7},
        {std::make_exception_ptr(boost::filesystem::filesystem_error(
             "Cannot create log", "/x", error_code(EROFS, system_category()))),
         "Cannot create log: Read-only file system [system:30]: \"/x\"", 28},
    };
    for (const ptr_case_t& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cf_exception_ptr_text(c.error), c.text);
        EXPECT_EQ(cf_exception_ptr_error_code_value(c.error), c.code);

        // Filling the message must agree with the two separate functions above. The text is set
        // even for success, and IsInitialized confirms that no required field is left out.
        ov::Error filled;
        cf_fill_error(&filled, c.error);
        EXPECT_EQ(filled.code(), c.code);
        EXPECT_EQ(filled.what(), c.text);
        EXPECT_TRUE(filled.has_what());
        EXPECT_TRUE(filled.IsInitialized());
    }
}

TEST(error_code_test, exception_codes) {
    struct code_case_t {
        // A reference keeps the dynamic type, which the lookup depends on; a copy held as
        // std::exception would lose it. The exceptions are therefore named objects that outlive
        // the table.
        const std::exception& error;
        error_code expected;
    };
    const cf_proto_exception_t proto(ov::EC_RECORD_NOT_FOUND, "gone");
    const cf_exception_t framework(error_code(EXDEV, system_category()), "rename");
    const boost::system::system_error system(error_code(EEXIST, system_category()), "mkdir");
    const std::bad_array_new_length bad_length;
    const std::logic_error logic("logic");
    // A system code comes back in its own category here, not yet translated. bad_array_new_length
    // counts as lack of memory although its text stays its own, and an exception without a code
    // gives EC_UNEXPECTED_ERROR.
    const code_case_t cases[] = {
        {proto, ov::EC_RECORD_NOT_FOUND},
        {framework, error_code(EXDEV, system_category())},
        {system, error_code(EEXIST, system_category())},
        {bad_length, ov::EC_NO_MEMORY},
        {logic, ov::EC_UNEXPECTED_ERROR},
    };
    for (const code_case_t& c : cases) {
        SCOPED_TRACE(c.error.what());
        EXPECT_EQ(cf_exception_error_code(c.error), c.expected);
    }
    // The value function adds the translation: EXDEV becomes 37 and EEXIST becomes 27.
    EXPECT_EQ(cf_exception_error_code_value(framework), 37);
    EXPECT_EQ(cf_exception_error_code_value(system), 27);
}

TEST(error_fill_test, from_exception_and_error_code) {
    // The same message is filled three times, so each call has to replace both the code and the
    // text left by the one before.
    ov::Error error;
    cf_fill_error_from_exception(&error, std::bad_alloc());
    EXPECT_EQ(error.code(), ov::EC_NO_MEMORY);
    EXPECT_EQ(error.what(), "Not enough memory");

    cf_fill_error_from_error_code(&error, error_code(ENOENT, system_category()));
    EXPECT_EQ(error.code(), ov::EC_NO_SUCH_ENTRY);
    EXPECT_EQ(error.what(), "No such file or directory");

    // The number 14 is lost in the code, which becomes the unexpected error, but survives in the
    // text.
    cf_fill_error_from_error_code(&error, error_code(14, ov::cf_proto_error_category()));
    EXPECT_EQ(error.code(), ov::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(error.what(), "ov.Error 14");
}

TEST(error_pointer_test, conversions_to_exception_pointers) {
    // Success gives a null pointer, even when a context text comes with it, so the result can be
    // tested like a flag.
    EXPECT_FALSE(cf_error_code_to_exception_ptr(error_code()));
    EXPECT_FALSE(cf_error_code_to_exception_ptr(ov::EC_OK, "no database"));
    EXPECT_EQ(cf_exception_ptr_text(cf_error_code_to_exception_ptr(ov::EC_NOT_READY)),
              "Not ready [ov.Error:9]");
    EXPECT_EQ(
        cf_exception_ptr_text(cf_error_code_to_exception_ptr(ov::EC_NOT_READY, "no database")),
        "no database: Not ready [ov.Error:9]");
    EXPECT_EQ(cf_exception_ptr_error_code_value(cf_error_code_to_exception_ptr(ov::EC_NOT_READY)),
              9);

    ov::Error error;
    // A message whose code was never set counts as success, just like an explicit EC_OK.
    EXPECT_FALSE(cf_error_to_exception_ptr(error));
    error.set_code(ov::EC_OK);
    EXPECT_FALSE(cf_error_to_exception_ptr(error));
    error.set_code(ov::EC_DB_OPEN_ERROR);
    // The message carries no text, so the name of the code is used. Unlike the pointers made from
    // an error_code above, it has no bracketed category and number.
    const std::exception_ptr converted = cf_error_to_exception_ptr(error);
    EXPECT_EQ(cf_exception_ptr_text(converted), "Cannot open database");
    EXPECT_EQ(cf_exception_ptr_error_code_value(converted), 51);
    try {
        // Checks the concrete type: any other exception would escape this handler and fail the
        // test.
        std::rethrow_exception(converted);
    } catch (const cf_proto_exception_t& e) {
        EXPECT_EQ(e.code(), 51);
    }
}

TEST(error_enum_lex_test, finds_by_text_ignoring_case) {
    const google::protobuf::EnumDescriptor* facilities = ov::Log_LogFacility_descriptor();
    const auto* local3 = cf_find_enum_value_by_lex(facilities, "LOCAL3");
    ASSERT_NE(local3, nullptr);
    EXPECT_EQ(local3->number(), 13);
    // The whole text has to match; the beginning of "Local3" is not enough.
    EXPECT_EQ(cf_find_enum_value_by_lex(facilities, "Local"), nullptr);
    EXPECT_EQ(
        cf_find_enum_value_by_lex(ov::ErrorCode_descriptor(), "invalid configuration")->number(),
        102);
    EXPECT_TRUE(cf_iequals("Mixed Case", "mIXED cASE"));
    EXPECT_FALSE(cf_iequals("abc", "abcd"));

    // Built once from the descriptor for lookups by text. Unlike the function above, it respects
    // letter case: "Daemon" is found and "daemon" is not.
    const cf_enum_lex_map_t map(facilities);
    ASSERT_NE(map.find("Daemon"), nullptr);
    EXPECT_EQ(map.find("Daemon")->number(), 1);
    EXPECT_EQ(map.find("daemon"), nullptr);
}

}  // namespace
