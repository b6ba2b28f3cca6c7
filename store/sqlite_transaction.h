#pragma once

namespace ty::store {

class sqlite_database_t;

// One transaction on the incident database: BEGIN when made, COMMIT by `commit`, and ROLLBACK
// (sqlite_database_t::rollback_transaction, which never throws) when it goes out of scope
// without a successful commit, whatever the way out. A BEGIN that fails throws from the
// constructor, and nothing is rolled back then.
//
// Not thread-safe; used on the thread that uses the database. The database must outlive it.
class sqlite_transaction_t {
public:
    explicit sqlite_transaction_t(sqlite_database_t& database);
    ~sqlite_transaction_t();

    sqlite_transaction_t(const sqlite_transaction_t&) = delete;
    sqlite_transaction_t& operator=(const sqlite_transaction_t&) = delete;

    // COMMIT. When it throws, the transaction is still rolled back on the way out.
    void commit();
    // ROLLBACK now instead of at the end of the scope.
    void rollback() noexcept;

private:
    sqlite_database_t& database_;
    bool open_ = true;
};

}  // namespace ty::store
