#include "store/sqlite_error.h"

namespace ty::store {

const char* database_full_error_t::what() const noexcept {
    return "Database size limit has been reached";
}

}  // namespace ty::store
