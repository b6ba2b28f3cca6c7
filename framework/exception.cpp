/*
 * Builds the two exception classes that pair an error code with a text; one made from an ov::Error
 * takes its text from cf_error_text.
 */
#include "framework/error.h"

cf_exception_t::cf_exception_t(const boost::system::error_code& code, const std::string& what)
    : std::runtime_error(what), code_(code) {}

cf_proto_exception_t::cf_proto_exception_t(ov::ErrorCode code, const std::string& what)
    : std::runtime_error(what), code_(static_cast<int>(code)) {}

cf_proto_exception_t::cf_proto_exception_t(const ov::Error& error)
    : std::runtime_error(cf_error_text(error)), code_(static_cast<int>(error.code())) {}
