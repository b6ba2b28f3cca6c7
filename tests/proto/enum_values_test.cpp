// Enum numbers are the product's shared vocabulary (exit statuses, component numbers), and
// their display texts are read at run time from the value options; both are pinned here.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "annotation.pb.h"
#include "application.pb.h"
#include "error.pb.h"
#include "event.pb.h"
#include "log.pb.h"
#include "scan_report.pb.h"
#include "spam_report.pb.h"
#include "tallyd_config.pb.h"
#include "url_category.pb.h"

namespace {

using google::protobuf::EnumDescriptor;

// Display text as the program shows it: the lex option, else the value's name.
std::string display_text(const EnumDescriptor* type, int number) {
    // An undefined number finds no value and comes back as its decimal text, so a missing enum
    // value shows up in a failed comparison as digits instead of crashing the test.
    const auto* value = type->FindValueByNumber(number);
    if (value == nullptr) {
        return std::to_string(number);
    }
    const auto& options = value->options();
    // The value's own name is the fallback for a value without the option: HINT_SIZE is expected
    // as "HINT_SIZE", while EC_OK is expected as "Success".
    return options.HasExtension(ov::lex) ? options.GetExtension(ov::lex) : value->name();
}

// The number is a plain int because the rows mix enumerators of different enums; the descriptor
// next to it says which enum the number belongs to.
struct text_case_t {
    const EnumDescriptor* type;
    int number;
    const char* text;
};

TEST(enum_values_test, display_texts_come_from_the_lex_option) {
    // The rows take samples from top-level enums and from enums nested in messages, in both
    // packages. A changed text fails here even though the numbers, and so the wire form, stay the
    // same.
    const text_case_t cases[] = {
        {ov::ErrorCode_descriptor(), ov::EC_OK, "Success"},
        {ov::ErrorCode_descriptor(), ov::EC_NO_POSTD, "PostD is not available"},
        {ov::ErrorCode_descriptor(), ov::EC_INVALID_ARGUMENT, "Invalid argument"},
        {ov::ErrorCode_descriptor(), ov::EC_UNEXPECTED_ERROR, "Unexpected error"},
        {ov::Application_descriptor(), ov::APP_TALLYD, "TallyD"},
        {ov::Application_descriptor(), ov::APP_KEELD, "KeelD"},
        {ov::Application_descriptor(), ov::APP_POSTD, "PostD"},
        {ov::LexHint_descriptor(), ov::HINT_SIZE, "HINT_SIZE"},
        {ov::LogLevel_descriptor(), ov::LOG_LEVEL_WARNING, "Warning"},
        {ov::Log_LogFacility_descriptor(), ov::Log::LOCAL3, "Local3"},
        {ov::ScanError_descriptor(), ov::SE_PATH_NOT_ABSOLUTE, "Path is not absolute"},
        {ov::SpamState_descriptor(), ov::VR_BOUNCE, "Bounce message (DSN)"},
        {ov::UrlCategory_descriptor(), ov::UC_OWNERS_NOTICE, "Copyright owner's notice"},
        {ty::EventType_descriptor(), ty::EVENT_UNEXPECTED_APP_TERMINATION,
         "UnexpectedAppTermination"},
        {ty::MailEvent_Interface_descriptor(), ty::MailEvent::RSPAMD, "RSPAMD"},
        {ty::MailEvent_SmtpStatus_descriptor(), ty::MailEvent::SMTP_TEMPFAIL, "TEMPFAIL"},
    };
    for (const auto& c : cases) {
        // Rows carry no name of their own, so the enum's full name and the number identify the one
        // that fails.
        SCOPED_TRACE(c.type->full_name() + " " + std::to_string(c.number));
        EXPECT_EQ(display_text(c.type, c.number), c.text);
    }
}

// The codes of the published table; the further component codes are checked separately.
const std::set<int> table_error_codes = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,   9,   10,  11,  12,  13,  20,  21,  22,  23,  24,  25, 26,
    27, 28, 29, 30, 31, 32, 33, 34, 35,  36,  37,  38,  40,  41,  42,  43,  44,  45,  47,  48, 49,
    50, 51, 52, 60, 61, 62, 63, 64, 65,  66,  67,  68,  69,  70,  71,  80,  81,  82,  83,  84, 88,
    89, 90, 91, 92, 93, 94, 97, 98, 102, 104, 105, 106, 107, 108, 109, 110, 112, 113, 118, 125};
// These numbers fill gaps of the table above: with them, 104 to 125 is covered without a hole. The
// two sets share no number, and this one is kept apart because the texts of its codes must follow
// a common pattern, checked further down.
const std::set<int> further_error_codes = {85,  111, 114, 115, 116, 117,
                                           119, 120, 121, 122, 123, 124};

// Reads the numbers from the descriptor. The result is a set, so declaration order does not matter
// and two names for one number would count once.
std::set<int> numbers_of(const EnumDescriptor* type) {
    std::set<int> numbers;
    for (int i = 0; i < type->value_count(); ++i) {
        numbers.insert(type->value(i)->number());
    }
    return numbers;
}

// Joins two independent views of one enum, the generated validity function and the descriptor,
// with a list of numbers written by hand that both must match.
struct valid_case_t {
    const char* name;
    std::function<bool(int)> is_valid;
    const EnumDescriptor* type;
    std::set<int> numbers;
};

TEST(enum_values_test, is_valid_holds_for_exactly_the_declared_numbers) {
    // The sets are merged here because the validity check covers the whole enum: a code in one set
    // alone would otherwise look like an undeclared number.
    std::set<int> error_codes = table_error_codes;
    error_codes.insert(further_error_codes.begin(), further_error_codes.end());

    const valid_case_t cases[] = {
        {"ErrorCode", ov::ErrorCode_IsValid, ov::ErrorCode_descriptor(), error_codes},
        {"Application",
         ov::Application_IsValid,
         ov::Application_descriptor(),
         {1,  2,  3,  4,  5,  6,   7,   8,   9,   10,  20,  21,  40,  41,  42,  43,  44,  45,
          46, 50, 52, 60, 99, 100, 102, 103, 104, 200, 201, 202, 203, 205, 206, 300, 400, 500}},
        {"LexHint",
         ov::LexHint_IsValid,
         ov::LexHint_descriptor(),
         {0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 15, 16}},
        {"LogLevel", ov::LogLevel_IsValid, ov::LogLevel_descriptor(), {1, 2, 3, 4, 5}},
        {"LogFacility",
         ov::Log_LogFacility_IsValid,
         ov::Log_LogFacility_descriptor(),
         {1, 2, 3, 10, 11, 12, 13, 14, 15, 16, 17}},
        {"UrlCategory",
         ov::UrlCategory_IsValid,
         ov::UrlCategory_descriptor(),
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 20}},
        {"SmtpStatus",
         ty::MailEvent_SmtpStatus_IsValid,
         ty::MailEvent_SmtpStatus_descriptor(),
         {1, 2, 4}},
        {"BccStatus",
         ty::MailEvent_BccStatus_IsValid,
         ty::MailEvent_BccStatus_descriptor(),
         {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A value added to or removed from the schema fails here first, with both sets printed.
        EXPECT_EQ(numbers_of(c.type), c.numbers);
        // The range reaches from below zero to well past the largest listed number, 500, so gaps
        // are probed as well as members. For Application, 203 and 205 must be accepted and 204
        // between them refused; for SmtpStatus, 3 must be refused although 2 and 4 are valid.
        for (int number = -2; number <= 1100; ++number) {
            // The number is added to the message because the trace names the enum alone.
            EXPECT_EQ(c.is_valid(number), c.numbers.count(number) == 1) << number;
        }
    }
}

TEST(enum_values_test, every_code_and_component_has_a_distinct_display_text) {
    for (const auto* type : {ov::ErrorCode_descriptor(), ov::Application_descriptor()}) {
        // A fresh set for each enum: texts must differ within an enum, but an error code and a
        // component may share one.
        std::set<std::string> texts;
        for (int i = 0; i < type->value_count(); ++i) {
            const auto* value = type->value(i);
            SCOPED_TRACE(value->full_name());
            // Presence is asserted first because reading an absent option returns its default
            // instead of failing. The fallback to the value's name is deliberately not used here.
            ASSERT_TRUE(value->options().HasExtension(ov::lex));
            // The second member of the insert result is false when the text was already in the
            // set, which is how a duplicate is noticed.
            EXPECT_TRUE(texts.insert(value->options().GetExtension(ov::lex)).second);
        }
    }
    const std::string suffix = " is not available";
    // Codes outside the table must read like "PostD is not available": some leading text, then the
    // fixed ending of 17 characters.
    for (int number : further_error_codes) {
        SCOPED_TRACE(number);
        const std::string text = display_text(ov::ErrorCode_descriptor(), number);
        // Strictly greater, so that something stands before the ending. It also keeps the
        // subtraction below from wrapping around for a short text, such as the bare number that an
        // undefined code would give.
        ASSERT_GT(text.size(), suffix.size());
        EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
    }
}

TEST(enum_values_test, configuration_schema_carries_its_annotations) {
    const auto* config = ov::TallyDConfig::descriptor();
    // These options sit on the message, not on its fields. They are read through the descriptor,
    // so no configuration object is needed.
    EXPECT_EQ(config->options().GetExtension(ov::app), ov::APP_TALLYD);
    EXPECT_EQ(config->options().GetExtension(ov::ini_section), "TallyD");

    // Fields are looked up by their schema names, so renaming one of them fails this test even if
    // its number and type stay.
    const std::pair<const char*, ov::LexHint> hints[] = {
        {"exe_path", ov::HINT_ABSPATH},
        {"idle_time_limit", ov::HINT_OPTTIME},
        {"max_event_store_size", ov::HINT_SIZE},
        {"var_lib_dir", ov::HINT_NONE},
    };
    for (const auto& [field, hint] : hints) {
        SCOPED_TRACE(field);
        const auto* descriptor = config->FindFieldByName(field);
        // An unknown field name gives a null pointer, so the test must end here before the options
        // are read.
        ASSERT_NE(descriptor, nullptr);
        EXPECT_EQ(descriptor->options().GetExtension(ov::hint), hint);
    }
}

}  // namespace
