/*
 * Plugs ov::ErrorCode into Boost.System as an error category of its own, so these codes travel in
 * ordinary error_code and error_condition objects and take their message texts from the protobuf
 * descriptor.
 */
#include <google/protobuf/descriptor.h>

#include "framework/error.h"

namespace ov {

const char* cf_proto_error_impl_t::name() const noexcept {
    return "ov.Error";
}

std::string cf_proto_error_impl_t::message(int value) const {
    if (const auto* descriptor = ErrorCode_descriptor()->FindValueByNumber(value))
        return cf_enum_value_lex(descriptor);
    return "ov.Error " + std::to_string(value);
}

const boost::system::error_category& cf_proto_error_category() noexcept {
    // One shared instance: cf_error_code_value recognises these codes by comparing categories.
    static const cf_proto_error_impl_t instance;
    return instance;
}

boost::system::error_code make_error_code(ErrorCode code) noexcept {
    return boost::system::error_code(static_cast<int>(code), cf_proto_error_category());
}

boost::system::error_condition make_error_condition(ErrorCode code) noexcept {
    return boost::system::error_condition(static_cast<int>(code), cf_proto_error_category());
}

}  // namespace ov
