/*
 * Converts failures between exceptions, Boost error codes, ov::ErrorCode numbers and ov::Error
 * messages. An exception is first reduced to an error_code, which keeps its original category, and
 * cf_error_code_value then maps that to a number of the enumeration. The cf_fill_ functions store
 * this number together with a text. The last three functions go the other way and build exception
 * pointers, with null standing for success.
 */
#include <cerrno>
#include <new>

#include <boost/system/errc.hpp>

#include "framework/error.h"

namespace {

// One row of the table that translates portable error conditions into ov::ErrorCode.
struct errno_mapping_t {
    boost::system::errc::errc_t condition;
    ov::ErrorCode code;
};

// Checked in this order; the first matching condition wins.
constexpr errno_mapping_t errno_mappings[] = {
    {boost::system::errc::success, ov::EC_OK},
    {boost::system::errc::permission_denied, ov::EC_PERMISSION_DENIED},
    {boost::system::errc::operation_not_permitted, ov::EC_PERMISSION_DENIED},
    {boost::system::errc::no_such_file_or_directory, ov::EC_NO_SUCH_ENTRY},
    {boost::system::errc::not_a_directory, ov::EC_NOT_A_DIRECTORY},
    {boost::system::errc::read_only_file_system, ov::EC_READ_ONLY_FS},
    {boost::system::errc::invalid_argument, ov::EC_INVALID_ARGUMENT},
    {boost::system::errc::file_exists, ov::EC_FILE_EXISTS},
    {boost::system::errc::address_in_use, ov::EC_NAME_ALREADY_IN_USE},
    {boost::system::errc::cross_device_link, ov::EC_CROSS_DEVICE_LINK},
    {boost::system::errc::not_enough_memory, ov::EC_NO_MEMORY},
};

// The value is not checked here; one outside the enumeration is caught later by
// cf_error_code_value.
boost::system::error_code proto_code(int value) {
    return boost::system::error_code(value, ov::cf_proto_error_category());
}

}  // namespace

// Returns only declared enumerators, which lets the callers below cast the result to
// ov::ErrorCode.
int cf_error_code_value(const boost::system::error_code& ec) {
    if (ec.category() == ov::cf_proto_error_category()) {
        // Values outside the enumeration match no errno condition below either.
        return ov::ErrorCode_IsValid(ec.value()) ? ec.value() : ov::EC_UNEXPECTED_ERROR;
    }
    for (const errno_mapping_t& mapping : errno_mappings) {
        // Comparing a code with a condition asks the categories whether they are equivalent, so a
        // system code matches as well as a generic one. ENOENT from the system category gives
        // EC_NO_SUCH_ENTRY, and both EACCES and EPERM give EC_PERMISSION_DENIED.
        if (ec == mapping.condition)
            return mapping.code;
    }
    return ov::EC_UNEXPECTED_ERROR;
}

boost::system::error_code cf_exception_error_code(const std::exception& e) {
    // The pointer form of dynamic_cast gives null on a mismatch, so the types are tried in turn.
    // Derived classes match too: a boost::filesystem::filesystem_error yields its code here.
    if (const auto* error = dynamic_cast<const boost::system::system_error*>(&e))
        return error->code();
    if (const auto* error = dynamic_cast<const cf_proto_exception_t*>(&e))
        return proto_code(error->code());
    if (const auto* error = dynamic_cast<const cf_exception_t*>(&e))
        return error->code();
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr)
        return ov::EC_NO_MEMORY;
    return ov::EC_UNEXPECTED_ERROR;
}

int cf_exception_error_code_value(const std::exception& e) {
    return cf_error_code_value(cf_exception_error_code(e));
}

// Maps the same types as cf_exception_error_code, by catch clauses because the pointer's type is
// unknown. A null pointer means success, and whatever no clause names becomes EC_UNEXPECTED_ERROR.
boost::system::error_code cf_exception_ptr_error_code(const std::exception_ptr& e) {
    if (!e)
        return ov::EC_OK;
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return ov::EC_NO_MEMORY;
    } catch (const boost::system::system_error& error) {
        return error.code();
    } catch (const cf_exception_t& error) {
        return error.code();
    } catch (const cf_proto_exception_t& error) {
        return proto_code(error.code());
    } catch (...) {
        return ov::EC_UNEXPECTED_ERROR;
    }
}

int cf_exception_ptr_error_code_value(const std::exception_ptr& e) {
    return cf_error_code_value(cf_exception_ptr_error_code(e));
}

void cf_fill_error(ov::Error* error, const std::exception_ptr& e) {
    error->set_code(static_cast<ov::ErrorCode>(cf_exception_ptr_error_code_value(e)));
    error->set_what(cf_exception_ptr_text(e));
}

void cf_fill_error_from_exception(ov::Error* error, const std::exception& e) {
    error->set_code(static_cast<ov::ErrorCode>(cf_exception_error_code_value(e)));
    error->set_what(cf_exception_text(e));
}

// The number is mapped but the text is not: what keeps the original category's message, so detail
// survives when the code falls back to EC_UNEXPECTED_ERROR.
void cf_fill_error_from_error_code(ov::Error* error, const boost::system::error_code& ec) {
    error->set_code(static_cast<ov::ErrorCode>(cf_error_code_value(ec)));
    error->set_what(ec.message());
}

std::exception_ptr cf_error_code_to_exception_ptr(const boost::system::error_code& ec) {
    // Success becomes a null pointer, which cf_exception_ptr_error_code reads back as EC_OK.
    if (!ec)
        return nullptr;
    return std::make_exception_ptr(boost::system::system_error(ec));
}

std::exception_ptr cf_error_code_to_exception_ptr(const boost::system::error_code& ec,
                                                  const std::string& what) {
    if (!ec)
        return nullptr;
    // Boost puts what in front of the code's message, separated by a colon.
    return std::make_exception_ptr(boost::system::system_error(ec, what));
}

std::exception_ptr cf_error_to_exception_ptr(const ov::Error& error) {
    // A message without a code counts as success, even when it carries a text.
    if (!error.has_code() || error.code() == ov::EC_OK)
        return nullptr;
    return std::make_exception_ptr(cf_proto_exception_t(error));
}
