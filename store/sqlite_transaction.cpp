/*
 * Ties a transaction to a scope, with `open_` telling whether a rollback is still due.
 */
#include "store/sqlite_transaction.h"

#include "store/sqlite_database.h"

namespace ty::store {

sqlite_transaction_t::sqlite_transaction_t(sqlite_database_t& database) : database_(database) {
    database_.begin_transaction();
}

sqlite_transaction_t::~sqlite_transaction_t() {
    rollback();
}

void sqlite_transaction_t::commit() {
    database_.commit_transaction();
    // Skipped when the commit throws, so the destructor still rolls back.
    open_ = false;
}

void sqlite_transaction_t::rollback() noexcept {
    if (open_) {
        open_ = false;
        database_.rollback_transaction();
    }
}

}  // namespace ty::store
