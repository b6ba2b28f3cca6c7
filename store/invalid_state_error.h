#pragma once

#include <exception>

namespace ty::store {

// The error a request gets when no database can take it: a boost::system::system_error with
// `ov::ErrorCode` 69 (EC_INVALID_STATE) in the "ov.Error" category.
std::exception_ptr invalid_state_error();

}  // namespace ty::store
