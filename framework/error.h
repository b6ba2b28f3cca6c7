#pragma once

// The error vocabulary of the framework: `ov::ErrorCode` as a Boost.System error category
// ("ov.Error"), the two framework exceptions, and the conversions from exceptions and error codes
// to `ov::ErrorCode` numbers and texts.
//
// Threads: every function here may be called from any thread.

#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "error.pb.h"

namespace google::protobuf {
class EnumDescriptor;
class EnumValueDescriptor;
}  // namespace google::protobuf

namespace ov {

// The category of `ov::ErrorCode` values; one static instance, compared by address.
class cf_proto_error_impl_t : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    // The value's display text ("Invalid IPC message size"), or "ov.Error <value>" for a value
    // outside the enumeration.
    std::string message(int value) const override;
    // Keeps the string overload visible next to the one above.
    using boost::system::error_category::message;
};

const boost::system::error_category& cf_proto_error_category() noexcept;

boost::system::error_code make_error_code(ErrorCode code) noexcept;
boost::system::error_condition make_error_condition(ErrorCode code) noexcept;

}  // namespace ov

namespace boost::system {
template <>
struct is_error_code_enum<ov::ErrorCode> : std::true_type {};
}  // namespace boost::system

// A failure carrying a Boost.System error code.
class cf_exception_t : public std::runtime_error {
public:
    cf_exception_t(const boost::system::error_code& code, const std::string& what);
    const boost::system::error_code& code() const noexcept { return code_; }

private:
    boost::system::error_code code_;
};

// A failure carrying an `ov::ErrorCode` number.
class cf_proto_exception_t : public std::runtime_error {
public:
    cf_proto_exception_t(ov::ErrorCode code, const std::string& what);
    // what = `cf_error_text(error)`, code = `error.code()`.
    explicit cf_proto_exception_t(const ov::Error& error);
    int code() const noexcept { return code_; }

private:
    int code_;
};

// Display text of an enum value: its `lex` option when set, else its name.
std::string cf_enum_value_lex(const google::protobuf::EnumValueDescriptor* value);

// Display text of an `ov::ErrorCode` number ("Success"), or the number in decimal.
std::string cf_error_code_name(int code);

// The error's `what` when present, else the name of its code.
std::string cf_error_text(const ov::Error& error);

// The text of an exception as log lines show it: library namespace prefixes removed,
// "Not enough memory" for std::bad_alloc. Valid while `e` lives, or until the next call on the
// same thread for a rewritten directory-iterator text.
const char* cf_exception_text(const std::exception& e);

// "Success" for an empty pointer, "ErrorCode: <name>" for a thrown `ov::ErrorCode`,
// "Unexpected exception" for anything that is not a std::exception.
std::string cf_exception_ptr_text(const std::exception_ptr& e);

// The `ov::ErrorCode` number of an error code: the value itself in the "ov.Error" category, else
// mapped from the errno condition, else 125.
int cf_error_code_value(const boost::system::error_code& ec);

boost::system::error_code cf_exception_error_code(const std::exception& e);
int cf_exception_error_code_value(const std::exception& e);
boost::system::error_code cf_exception_ptr_error_code(const std::exception_ptr& e);
int cf_exception_ptr_error_code_value(const std::exception_ptr& e);

// Fill both `code` and `what` of an error reply.
void cf_fill_error(ov::Error* error, const std::exception_ptr& e);
void cf_fill_error_from_exception(ov::Error* error, const std::exception& e);
void cf_fill_error_from_error_code(ov::Error* error, const boost::system::error_code& ec);

// A boost::system::system_error for a failed code (with `what` as its prefix in the second
// form); an empty pointer for a success code.
std::exception_ptr cf_error_code_to_exception_ptr(const boost::system::error_code& ec);
std::exception_ptr cf_error_code_to_exception_ptr(const boost::system::error_code& ec,
                                                  const std::string& what);

// A cf_proto_exception_t when the error has a non-zero code, else an empty pointer.
std::exception_ptr cf_error_to_exception_ptr(const ov::Error& error);

// Case-insensitive comparison through the default locale's ctype facet.
bool cf_iequals(const std::string& a, const std::string& b);

// First value, in declaration order, whose display text equals `text` ignoring case; null if none.
const google::protobuf::EnumValueDescriptor* cf_find_enum_value_by_lex(
    const google::protobuf::EnumDescriptor* type, const std::string& text);

// Display text -> value of a whole enumeration; the first value wins for a repeated text.
class cf_enum_lex_map_t {
public:
    explicit cf_enum_lex_map_t(const google::protobuf::EnumDescriptor* type);
    // Exact match; null when none.
    const google::protobuf::EnumValueDescriptor* find(const std::string& text) const;

private:
    std::unordered_map<std::string, const google::protobuf::EnumValueDescriptor*> values_;
};
