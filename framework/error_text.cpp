/*
 * Turns error codes, ov::Error messages and exceptions into text for people. Codes are looked up
 * in the enum descriptor, where a lex option takes precedence over the enumerator's name.
 * Exceptions give their what() text, from which a leading Boost qualified name is cut.
 */
#include <cstring>
#include <new>
#include <typeinfo>

#include <google/protobuf/descriptor.h>

#include "annotation.pb.h"
#include "framework/error.h"

std::string cf_enum_value_lex(const google::protobuf::EnumValueDescriptor* value) {
    if (value == nullptr)
        return std::string();
    const google::protobuf::EnumValueOptions& options = value->options();
    // An option that is set but empty counts as absent, so the enumerator's name is used.
    if (options.HasExtension(ov::lex) && !options.GetExtension(ov::lex).empty())
        return options.GetExtension(ov::lex);
    return value->name();
}

std::string cf_error_code_name(int code) {
    if (const auto* value = ov::ErrorCode_descriptor()->FindValueByNumber(code))
        return cf_enum_value_lex(value);
    return std::to_string(code);
}

std::string cf_error_text(const ov::Error& error) {
    // Presence decides, not content: a text explicitly set to empty is returned empty.
    if (error.has_what())
        return error.what();
    return cf_error_code_name(error.code());
}

namespace {

constexpr char library_namespace[] = "boost::";
// sizeof counts the terminating zero, hence the subtraction: 7 for "boost::".
constexpr std::size_t library_namespace_size = sizeof library_namespace - 1;

bool is_word_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the library's qualified name at the start of an exception text: "boost::" followed
// by any number of word groups each ended by "::" (e.g. "boost::filesystem::"); 0 when the text
// does not start with one.
std::size_t library_prefix_length(const char* text) {
    if (std::strncmp(text, library_namespace, library_namespace_size) != 0)
        return 0;
    std::size_t matched = library_namespace_size;
    for (;;) {
        std::size_t word_end = matched;
        while (is_word_character(text[word_end]))
            ++word_end;
        // The second colon is read only after the first has matched, so the scan stops at the
        // terminating zero. For "boost::filesystem::status: x", matched goes from 7 to 19;
        // "status" is followed by a single colon, so 19 is returned and "status: x" remains.
        if (word_end == matched || text[word_end] != ':' || text[word_end + 1] != ':')
            return matched;
        matched = word_end + 2;
    }
}

constexpr char directory_iterator_prefix[] = "boost::filesystem::directory_iterator::";
constexpr char construct_word[] = "construct:";
constexpr std::size_t construct_word_size = sizeof construct_word - 1;

}  // namespace

// The result is a literal, a pointer into e.what() or a pointer into a per-thread string. Copy it
// before the exception dies or this thread calls the function again.
const char* cf_exception_text(const std::exception& e) {
    // The exact type is compared, so a class derived from std::bad_alloc keeps its own text.
    if (typeid(e) == typeid(std::bad_alloc))
        return "Not enough memory";
    const char* text = e.what();
    const std::size_t prefix_length = library_prefix_length(text);
    if (prefix_length == 0)
        return text;
    const char* rest = text + prefix_length;
    // Comparing the length too ensures that rest begins right after the directory iterator's name.
    // "boost::filesystem::directory_iterator::construct: x" becomes "opendir: x".
    if (prefix_length == sizeof directory_iterator_prefix - 1 &&
        std::strncmp(text, directory_iterator_prefix, prefix_length) == 0 &&
        std::strncmp(rest, construct_word, construct_word_size) == 0) {
        // The directory iterator names its constructor; the failing system call reads better.
        thread_local std::string rewritten;
        rewritten.assign(rest);
        rewritten.replace(0, construct_word_size, "opendir:");
        return rewritten.c_str();
    }
    return rest;
}

std::string cf_exception_ptr_text(const std::exception_ptr& e) {
    if (!e)
        return cf_error_code_name(ov::EC_OK);
    try {
        // Rethrowing is the way to reach the object behind the pointer; the handlers copy its text
        // into the returned string before the exception is released.
        std::rethrow_exception(e);
    } catch (const std::exception& error) {
        return cf_exception_text(error);
    } catch (ov::ErrorCode code) {
        return "ErrorCode: " + cf_error_code_name(code);
    } catch (...) {
        return "Unexpected exception";
    }
}
