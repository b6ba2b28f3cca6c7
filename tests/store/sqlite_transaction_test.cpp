#include "store/sqlite_transaction.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "event.pb.h"
#include "store/sqlite_database.h"
#include "store/sqlite_error.h"
#include "support/mail_events.h"
#include "support/temp_dir.h"

namespace {

using ty::store::sqlite_database_t;
using ty::store::sqlite_transaction_t;

class sqlite_transaction_test : public ::testing::Test {
protected:
    std::uint64_t count(const std::string& table) {
        auto query = database.select_statement("SELECT COUNT(*) FROM " + table + ";");
        return query->scalar<std::uint64_t>();
    }

    // A BEGIN fails while a transaction is open: nothing may be left open.
    void expect_no_transaction_open() { EXPECT_NO_THROW(sqlite_transaction_t next(database)); }

    test::temp_dir_t dir;
    sqlite_database_t database{dir / "events.db"};
};

TEST_F(sqlite_transaction_test, only_a_commit_keeps_the_rows) {
    struct case_t {
        const char* name;
        std::function<void(sqlite_transaction_t&)> end;
        std::uint64_t kept;
    };
    const case_t cases[] = {
        {"committed", [](sqlite_transaction_t& t) { t.commit(); }, 1},
        {"left uncommitted", [](sqlite_transaction_t&) {}, 0},
        {"rolled back before the end", [](sqlite_transaction_t& t) { t.rollback(); }, 0},
        {"left by an exception",
         [](sqlite_transaction_t&) { throw std::runtime_error("request failed"); }, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t before = count("event");
        try {
            sqlite_transaction_t transaction(database);
            database.insert_mail_event(test::mail_event(100));
            c.end(transaction);
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(count("event") - before, c.kept);
        expect_no_transaction_open();
    }
}

// SQLite keeps a transaction open when its COMMIT fails on a deferred constraint: the guard must
// still end it, or every later BEGIN on the connection fails.
TEST_F(sqlite_transaction_test, a_failed_commit_is_rolled_back) {
    try {
        sqlite_transaction_t transaction(database);
        database.update_statement("PRAGMA defer_foreign_keys = ON;")->execute();
        database.insert_mail_event(test::mail_event(100));
        // A mail row of an event that does not exist: refused only by the COMMIT.
        database
            .update_statement(
                "INSERT INTO mail_event (event_id, interface, scan_start) VALUES (999, 0, 0);")
            ->execute();
        transaction.commit();
        FAIL() << "committed";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("FOREIGN KEY constraint failed"), std::string::npos)
            << e.what();
    }
    expect_no_transaction_open();
    EXPECT_EQ(count("event"), 0u);
    EXPECT_EQ(count("mail_event"), 0u);
}

// A guard whose BEGIN failed owns no transaction: the one already open stays as it was.
TEST_F(sqlite_transaction_test, a_failed_begin_rolls_nothing_back) {
    sqlite_transaction_t outer(database);
    database.insert_mail_event(test::mail_event(100));
    EXPECT_THROW(sqlite_transaction_t inner(database), ty::store::sqlite_statement_error_t);
    outer.commit();
    EXPECT_EQ(count("event"), 1u);
}

}  // namespace
