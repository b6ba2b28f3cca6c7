/*
 * Gives the framework's exception for EC_INVALID_STATE as a pointer, ready for a callback.
 */
#include "store/invalid_state_error.h"

#include "framework/error.h"

namespace ty::store {

std::exception_ptr invalid_state_error() {
    return cf_error_code_to_exception_ptr(ov::make_error_code(ov::EC_INVALID_STATE));
}

}  // namespace ty::store
