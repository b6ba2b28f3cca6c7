/*
 * Checks the thin layer over the SQLite C API: opening and closing a connection, binding and
 * reading values, the guard around a statement in use, and above all which exception type a
 * failure becomes. The usual path is prepare() once, then use() for a guard through which bind(),
 * execute() and the column getters go; releasing the guard resets the statement and clears its
 * bindings. The exception type carries the decision about the file: sqlite_error_t stands for a
 * broken one, while the other types leave it in use.
 */
#include "store/sqlite_statement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

#include <boost/optional/optional_io.hpp>

#include "store/sqlite_error.h"
#include "support/files.h"
#include "support/recording_log.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"

namespace {

using ty::store::database_full_error_t;
using ty::store::select_statement_t;
using ty::store::sqlite_connection_t;
using ty::store::sqlite_error_t;
using ty::store::sqlite_statement_error_t;
using ty::store::sqlite_statement_t;
using ty::store::sqlite_unavailable_error_t;
using ty::store::update_statement_t;

// compare() clips the length to what the text has, so a text shorter than the prefix gives false
// and does not throw. The tests check just the prefix where the rest of a message is SQLite's own
// wording.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Gives each test an open connection to a new file with the empty table t. Members are destroyed
// in reverse order, so the connection goes before the directory that holds its file.
class sqlite_statement_test : public ::testing::Test {
protected:
    void SetUp() override {
        connection.open(path);
        // id is an alias of the rowid, so it is also what last_insert_rowid() reports. n has both
        // NOT NULL and a default: an insert may leave it out, yet an explicit NULL violates the
        // constraint.
        run("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL DEFAULT 0, s TEXT, "
            "d REAL, u INTEGER);");
    }

    // Runs one statement that returns no row: text after the first statement is ignored, and a row
    // is an error. The guard is declared after the statement and so released before the statement
    // is destroyed.
    void run(const std::string& sql) {
        update_statement_t statement(connection);
        statement.prepare(sql);
        auto use = statement.use();
        use->execute();
    }

    test::temp_dir_t dir;
    std::string path = dir / "statement.db";
    sqlite_connection_t connection;
};

// A statement left open on a connection is a fault of ours: closing says which, and the handle
// still goes once the statement is finalized.
TEST_F(sqlite_statement_test, closing_with_a_statement_left_open_names_it) {
    // Installed before close(), because the failure is reported through the log and not by an
    // exception.
    const auto log = test::recording_log_t::install();
    // Prepared through the C API directly, behind the back of the wrapper classes, which would
    // finalize their own statements.
    sqlite3_stmt* left = nullptr;
    ASSERT_EQ(SQLITE_OK,
              sqlite3_prepare_v2(connection.handle(), "SELECT n FROM t;", -1, &left, nullptr));
    connection.close();
    EXPECT_EQ(connection.handle(), nullptr);
    // ElementsAre demands exactly this one error. The wrapper adds the text in front and the SQL
    // in brackets; the middle is SQLite's own message.
    EXPECT_THAT(log->texts(cf_log_error),
                ::testing::ElementsAre("Incident database: Cannot close database connection: "
                                       "unable to close due to unfinalized statements or "
                                       "unfinished backups (statement left open: SELECT n FROM "
                                       "t;)"));
    // Still required after close(): SQLite keeps the connection's memory until its last statement
    // is finalized.
    sqlite3_finalize(left);
}

// A file that cannot be opened says nothing about a file: it is not a damaged one.
TEST_F(sqlite_statement_test, open_failure_names_the_cause) {
    sqlite_connection_t other;
    try {
        // SQLite creates a missing file but not a missing folder, so this fails for certain, with
        // ENOENT as the cause from the system.
        other.open(dir / "no-such-folder/x.db");
        FAIL() << "open succeeded";
    } catch (const sqlite_unavailable_error_t& e) {
        EXPECT_TRUE(starts_with(e.what(), "Cannot open database connection: ")) << e.what();
        EXPECT_EQ(e.code(), SQLITE_CANTOPEN);
        EXPECT_EQ(e.system_errno(), ENOENT);
    }
    EXPECT_EQ(other.handle(), nullptr);

    // SQLite hands out a handle even when the open fails; it is closed every time.
    const sqlite3_int64 before = sqlite3_memory_used();
    for (int attempt = 0; attempt < 10; ++attempt)
        EXPECT_THROW(other.open(dir / "no-such-folder/x.db"), sqlite_unavailable_error_t);
    // The counter covers the whole process, so one handle kept in ten attempts would show.
    EXPECT_EQ(sqlite3_memory_used(), before);
}

// A missing table is SQLite's generic error; only the schema tells whether the file or the
// request is at fault.
TEST_F(sqlite_statement_test, prepare_failure_of_a_missing_table_is_a_statement_error) {
    select_statement_t statement(connection);
    try {
        statement.prepare("SELECT n FROM no_such_table;");
        FAIL() << "prepare succeeded";
    } catch (const sqlite_statement_error_t& e) {
        // The complete message is compared here, since it is what names the missing table.
        EXPECT_EQ(std::string(e.what()), "Cannot prepare statement: no such table: no_such_table");
    }
    // A failed prepare must not leave the object looking ready for use.
    EXPECT_FALSE(statement.prepared());
}

TEST_F(sqlite_statement_test, only_the_first_statement_of_a_text_runs) {
    // SQLite compiles up to the end of the first statement and hands back the rest, which is
    // dropped here without an error. Several statements therefore need several calls.
    run("INSERT INTO t (n) VALUES (1); INSERT INTO t (n) VALUES (2);");
    test::sqlite_probe_t probe(path);
    EXPECT_EQ(probe.column("SELECT n FROM t;"), std::vector<std::string>{"1"});
}

TEST_F(sqlite_statement_test, update_statement_refuses_a_row) {
    update_statement_t statement(connection);
    statement.prepare("PRAGMA user_version;");
    auto use = statement.use();
    try {
        use->execute();
        FAIL() << "a row was accepted";
    } catch (const sqlite_error_t& e) {
        EXPECT_TRUE(starts_with(e.what(), "Cannot execute statement: ")) << e.what();
    }
}

TEST_F(sqlite_statement_test, values_round_trip_through_bind_and_column) {
    // 2^63 + 5 does not fit a signed 64-bit integer. Its bits read as signed give -2^63 + 5, which
    // is the number the probe finds.
    const std::uint64_t big = (std::uint64_t{1} << 63) + 5;
    {
        update_statement_t insert(connection);
        insert.prepare("INSERT INTO t (id, n, s, d, u) VALUES (?, ?, ?, ?, ?);");
        auto use = insert.use();
        use->bind(1, std::int64_t{1});
        use->bind(2, std::int64_t{-7});
        // The length 12 carries the zero byte into the string, yet just "before" is stored: the
        // text ends at the zero when it is bound. Reading is not what cuts it, as the column_into
        // test gets a text with an inner zero back whole.
        use->bind(3, std::string("before\0after", 12));
        use->bind(4, 2.5);
        use->bind(5, big);
        use->execute();
        EXPECT_EQ(use->last_insert_rowid(), 1);
    }
    {
        update_statement_t insert(connection);
        insert.prepare("INSERT INTO t (id, s, d, u) VALUES (?, ?, ?, ?);");
        auto use = insert.use();
        use->bind(1, std::int64_t{2});
        // An empty optional binds NULL, and one with a value binds that value. n is missing from
        // this insert and takes its default 0.
        use->bind(2, boost::optional<std::string>());
        use->bind(3, boost::optional<double>());
        use->bind(4, boost::optional<bool>(true));
        use->execute();
    }

    test::sqlite_probe_t probe(path);
    // Stored as the same 64 bits, that is a negative number for SQLite.
    EXPECT_EQ(probe.value("SELECT u FROM t WHERE id = 1;"),
              std::to_string(static_cast<std::int64_t>(big)));
    EXPECT_EQ(probe.value("SELECT s FROM t WHERE id = 1;"), "before");

    select_statement_t select(connection);
    select.prepare("SELECT n, s, d, u FROM t WHERE id = ?;");
    {
        auto use = select.use();
        // Parameters are counted from 1 and columns from 0, as in SQLite itself.
        use->bind(1, std::int64_t{1});
        ASSERT_FALSE(use->execute());
        EXPECT_EQ(use->column<std::int64_t>(0), -7);
        EXPECT_EQ(use->column<std::string>(1), "before");
        EXPECT_EQ(use->column<double>(2), 2.5);
        EXPECT_EQ(use->column<std::uint64_t>(3), big);
        EXPECT_EQ(use->column<boost::optional<std::uint64_t>>(3), big);
        // The id matches one row, so the second step reports the end. Columns are read between the
        // two steps, while the row is current.
        EXPECT_TRUE(use->execute());
    }
    {
        // The same prepared statement again: the former guard is gone, so a new id can be bound
        // and the query starts afresh.
        auto use = select.use();
        use->bind(1, std::int64_t{2});
        ASSERT_FALSE(use->execute());
        // NULL: absent through the optional getters, the zero value through the plain ones.
        EXPECT_EQ(use->column<boost::optional<std::string>>(1), boost::none);
        EXPECT_EQ(use->column<boost::optional<double>>(2), boost::none);
        EXPECT_EQ(use->column<std::string>(1), "");
        EXPECT_EQ(use->column<double>(2), 0.0);
        EXPECT_EQ(use->column_or_zero<std::int64_t>(2), 0);
        EXPECT_EQ(use->column<boost::optional<bool>>(3), true);
        EXPECT_TRUE(use->column<bool>(3));
    }
}

// The loads read text into strings that may already hold something: what is there must never
// leak into the value, whatever the column holds.
TEST_F(sqlite_statement_test, column_into_replaces_the_target_with_the_column_text) {
    // Row 6 builds its text from the bytes 61 00 62, because a quoted SQL literal cannot hold a
    // zero byte. Rows 3 and 4 set the empty text against NULL, and row 1 is long enough to need
    // memory outside the string object.
    run("INSERT INTO t (id, n, s) VALUES "
        "(1, 0, 'a text well past the length kept inside a string object'), (2, 0, 'short'), "
        "(3, 0, ''), (4, 0, NULL), (5, -42, 'x'), (6, 0, CAST(X'610062' AS TEXT));");
    struct case_t {
        std::int64_t id;
        int column;
        std::string expected;
    };
    // NULL and the empty text both read as an empty string, so this getter cannot tell them apart.
    const case_t cases[] = {
        {1, 1, "a text well past the length kept inside a string object"},
        {2, 1, "short"},
        {3, 1, ""},
        {4, 1, ""},
        {5, 0, "-42"},  // a number reads as its text, as through column<std::string>
        {6, 1, std::string("a\0b", 3)},
    };
    select_statement_t select(connection);
    select.prepare("SELECT n, s FROM t WHERE id = ?;");
    // Each row is read once into an empty string and once over 100 filler characters, more than
    // the longest expected text. Anything not cleared or cut would remain as a tail of #.
    for (const std::string& stale : {std::string(), std::string(100, '#')}) {
        for (const case_t& c : cases) {
            SCOPED_TRACE("row " + std::to_string(c.id) + ", " + std::to_string(stale.size()) +
                         " stale bytes");
            // A guard for each case: its release at the end of the loop body resets the statement
            // for the next bind.
            auto use = select.use();
            use->bind(1, c.id);
            ASSERT_FALSE(use->execute());
            std::string target = stale;
            use->column_into(c.column, target);
            EXPECT_EQ(target, c.expected);
            // Reads the same row again without another step: both getters must agree, also on the
            // number read as text and on the inner zero byte.
            EXPECT_EQ(target, use->column<std::string>(c.column));
        }
    }
}

TEST_F(sqlite_statement_test, bind_to_a_missing_parameter_fails_the_request_only) {
    select_statement_t select(connection);
    select.prepare("SELECT n FROM t WHERE id = ?;");
    auto use = select.use();
    try {
        // The query has one parameter, so index 2 is out of range.
        use->bind(2, std::int64_t{1});
        FAIL() << "bind succeeded";
    } catch (const std::runtime_error& e) {
        // A handler for the base class also takes derived types, so typeid checks that it is
        // exactly std::runtime_error.
        EXPECT_EQ(typeid(e), typeid(std::runtime_error)) << e.what();
        EXPECT_TRUE(starts_with(e.what(), "Cannot bind parameters to query: ")) << e.what();
    }
}

TEST_F(sqlite_statement_test, scalar_without_a_row_is_a_sqlite_error) {
    select_statement_t select(connection);
    select.prepare("SELECT n FROM t;");
    auto use = select.use();
    // Table t is empty, so the first step ends with no row. A query used with scalar() must be one
    // that yields a row.
    EXPECT_THROW(use->scalar<std::int64_t>(), sqlite_error_t);
}

TEST_F(sqlite_statement_test, releasing_the_guard_resets_also_after_a_failure) {
    run("INSERT INTO t (id, n) VALUES (1, 10), (2, 20);");
    select_statement_t select(connection);
    // Shows by its count whether old bindings survive. With 1 and 1 it finds the single row with
    // id 1; with both NULL the second condition is true for each row and it counts 2.
    select.prepare("SELECT COUNT(*) FROM t WHERE id = ? OR ? IS NULL;");
    try {
        auto use = select.use();
        EXPECT_EQ(select.users(), 1);
        use->bind(1, std::int64_t{1});
        use->bind(2, std::int64_t{1});
        ASSERT_FALSE(use->execute());
        // Thrown while the guard is alive and the statement stands on a row, so the release
        // happens during stack unwinding.
        throw std::runtime_error("while stepping");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(select.users(), 0);
    // The bindings are gone: both parameters are NULL now, so every row counts.
    auto use = select.use();
    EXPECT_EQ(use->scalar<std::int64_t>(), 2);
}

// A failure caused by the data of one request leaves the file in use: such errors arrive as a
// plain std::runtime_error (or, for SQLite's generic error, as a statement error whose cause the
// caller settles), never as a sqlite_error_t, and the statement stays usable.
TEST_F(sqlite_statement_test, request_errors_are_not_file_errors) {
    // Row 1 holds the largest signed 64-bit value, so adding the 1 of row 2 overflows in SUM.
    run("INSERT INTO t (id, n) VALUES (1, 9223372036854775807), (2, 1);");
    // type_info cannot be copied, so the case holds a reference; the object behind typeid lives
    // until the program ends.
    struct case_t {
        const char* name;
        const char* sql;
        bool select;
        const std::type_info& type;
    };
    // The overflow is SQLite's generic error and arrives as a statement error, unlike the other
    // three. The blob of 2,000,000,000 bytes is above SQLite's default length limit of
    // 1,000,000,000.
    const case_t cases[] = {
        {"constraint", "INSERT INTO t (id, n) VALUES (3, NULL);", false,
         typeid(std::runtime_error)},
        {"primary key", "INSERT INTO t (id) VALUES (1);", false, typeid(std::runtime_error)},
        {"integer overflow", "SELECT SUM(n) FROM t;", true, typeid(sqlite_statement_error_t)},
        {"too big", "SELECT zeroblob(2000000000);", true, typeid(std::runtime_error)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case picks the class, because an update statement would refuse the rows of a query.
        std::unique_ptr<sqlite_statement_t> statement;
        if (c.select)
            statement = std::make_unique<select_statement_t>(connection);
        else
            statement = std::make_unique<update_statement_t>(connection);
        statement->prepare(c.sql);
        // The second round shows that the statement works again after a failure: it must give the
        // same error and not one about a statement left in mid-step.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto use = statement->use();
            try {
                use->execute();
                ADD_FAILURE() << "no error";
            } catch (const sqlite_error_t& e) {
                ADD_FAILURE() << "treated as a broken file: " << e.what();
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(typeid(e), c.type) << e.what();
                EXPECT_TRUE(starts_with(e.what(), "Cannot execute statement: ")) << e.what();
            }
        }
    }
    // The two failing inserts ran twice each and left nothing behind.
    test::sqlite_probe_t probe(path);
    EXPECT_EQ(probe.value("SELECT COUNT(*) FROM t;"), "2");
}

TEST_F(sqlite_statement_test, a_damaged_page_is_a_file_error) {
    run("CREATE TABLE big (x TEXT);");
    // 250 random bytes make 500 hex characters, so 40 rows take about 20,000 bytes and spread over
    // several pages.
    run("WITH RECURSIVE c(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM c WHERE v < 40) "
        "INSERT INTO big (x) SELECT hex(randomblob(250)) FROM c;");
    // Closed before the file is changed, so the new connection has to read the page from disk and
    // not from a cache.
    connection.close();
    const std::size_t page = 4096;
    // Overwrites the fourth page, bytes 12288 to 16383. The first page with the header and schema
    // stays whole, so opening and preparing still work and the damage shows when stepping.
    test::smear_file(path, 3 * page, page, '\xff');
    connection.open(path);
    select_statement_t again(connection);
    // Counting x makes SQLite look at the value in each row, which leads it over the damaged page.
    again.prepare("SELECT COUNT(x) FROM big;");
    auto use = again.use();
    try {
        use->execute();
        FAIL() << "a damaged page was read";
    } catch (const sqlite_error_t& e) {
        EXPECT_TRUE(starts_with(e.what(), "Cannot execute statement: ")) << e.what();
    }
}

TEST_F(sqlite_statement_test, page_limit_reached_is_database_full) {
    run("CREATE TABLE big (x TEXT);");
    select_statement_t limit(connection);
    // The limit belongs to this connection and is not stored in the file, so the insert must use
    // the same one. With pages of 4096 bytes it allows 32,768 bytes, far less than the 100,000 of
    // the blob.
    limit.prepare("PRAGMA max_page_count = 8;");
    {
        auto use = limit.use();
        use->execute();
    }
    update_statement_t insert(connection);
    insert.prepare("INSERT INTO big (x) VALUES (zeroblob(100000));");
    auto use = insert.use();
    try {
        use->execute();
        FAIL() << "insert fitted";
    } catch (const database_full_error_t& e) {
        EXPECT_EQ(std::string(e.what()), "Database size limit has been reached");
    }
}

// Another connection holds the lock for a while; the statements wait instead of failing, both
// while compiling and while stepping.
TEST_F(sqlite_statement_test, waits_while_another_connection_holds_the_lock) {
    test::sqlite_probe_t other(path);
    // Takes the lock in the calling thread, so it is held for certain when this returns; the new
    // thread only waits 400 ms and commits. An exclusive lock blocks readers as well. The probe is
    // captured by reference and used by that thread, so each caller must join before touching it
    // again.
    auto hold_lock = [&](const std::string& sql) {
        other.exec("BEGIN EXCLUSIVE; " + sql);
        return std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            other.exec("COMMIT;");
        });
    };
    // Prepared before any lock is taken, so only their steps meet it.
    update_statement_t insert(connection);
    insert.prepare("INSERT INTO t (id, n) VALUES (2, 6);");
    select_statement_t count(connection);
    count.prepare("SELECT COUNT(*) FROM t;");

    std::thread release = hold_lock("INSERT INTO t (id, n) VALUES (1, 5);");
    select_statement_t select(connection);
    std::int64_t n = 0;
    try {
        // Compiled and stepped while the lock is held. The row is committed when the lock is
        // released, so reading 5 shows that the statement waited.
        select.prepare("SELECT n FROM t WHERE id = 1;");
        auto use = select.use();
        n = use->scalar<std::int64_t>();
    } catch (...) {
        // A std::thread destroyed while still joinable ends the program, so it is joined before
        // the exception goes on to the test framework.
        release.join();
        throw;
    }
    release.join();
    EXPECT_EQ(n, 5);

    // Assigning to a thread that is still joinable would also end the program, hence the join
    // before it. The empty text takes the lock without changing a row.
    release = hold_lock("");
    try {
        auto use = insert.use();
        EXPECT_TRUE(use->execute());
    } catch (...) {
        release.join();
        throw;
    }
    release.join();

    release = hold_lock("INSERT INTO t (id, n) VALUES (3, 7);");
    try {
        auto use = count.use();
        n = use->scalar<std::int64_t>();
    } catch (...) {
        release.join();
        throw;
    }
    release.join();
    // One row from each of the two locked transactions and one from the insert in between. A count
    // of 2 would mean a read before the last commit.
    EXPECT_EQ(n, 3);
}

// What each SQLite failure means for the file: only proof of damage gives it up.
TEST(sqlite_statement_failure_test, sorts_by_extended_result_code) {
    // The exception types reduced to comparable values; request stands for a plain
    // std::runtime_error.
    enum class kind_t { damaged, full, request, statement, unavailable };
    struct case_t {
        int code;
        kind_t kind;
    };
    // An extended code carries its primary code in the low byte. SQLITE_IOERR_CORRUPTFS shares
    // that byte with the write and short read errors but counts as damage, so the primary code
    // alone cannot decide. SQLITE_CORRUPT_INDEX, on the other hand, has to follow its primary
    // code.
    const case_t cases[] = {
        {SQLITE_CORRUPT, kind_t::damaged},
        {SQLITE_CORRUPT_INDEX, kind_t::damaged},
        {SQLITE_NOTADB, kind_t::damaged},
        {SQLITE_IOERR_CORRUPTFS, kind_t::damaged},
        {SQLITE_FULL, kind_t::full},
        {SQLITE_CONSTRAINT_NOTNULL, kind_t::request},
        {SQLITE_MISMATCH, kind_t::request},
        {SQLITE_RANGE, kind_t::request},
        {SQLITE_TOOBIG, kind_t::request},
        {SQLITE_ERROR, kind_t::statement},
        {SQLITE_SCHEMA, kind_t::statement},
        {SQLITE_CANTOPEN, kind_t::unavailable},
        {SQLITE_IOERR_WRITE, kind_t::unavailable},
        {SQLITE_IOERR_SHORT_READ, kind_t::unavailable},
        {SQLITE_READONLY, kind_t::unavailable},
        {SQLITE_PERM, kind_t::unavailable},
        {SQLITE_NOMEM, kind_t::unavailable},
        {SQLITE_BUSY, kind_t::unavailable},
        {SQLITE_LOCKED, kind_t::unavailable},
        {SQLITE_INTERRUPT, kind_t::unavailable},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(sqlite3_errstr(c.code) + std::string(" ") + std::to_string(c.code));
        kind_t kind;
        try {
            // EMFILE is merely a recognizable value: the unavailable error must carry it on
            // unchanged, even for codes that have nothing to do with open files.
            ty::store::throw_sorted_sqlite_failure("text", c.code, EMFILE);
        } catch (const sqlite_error_t&) {
            kind = kind_t::damaged;
        } catch (const database_full_error_t&) {
            kind = kind_t::full;
        } catch (const sqlite_statement_error_t&) {
            kind = kind_t::statement;
        } catch (const sqlite_unavailable_error_t& e) {
            kind = kind_t::unavailable;
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.system_errno(), EMFILE);
        } catch (const std::runtime_error& e) {
            // Being last, this handler would also take a derived type that has no handler above,
            // and typeid exposes that.
            EXPECT_EQ(typeid(e), typeid(std::runtime_error));
            kind = kind_t::request;
        }
        // Cast to int so that a mismatch prints as numbers, from 0 for damaged to 4 for
        // unavailable.
        EXPECT_EQ(static_cast<int>(kind), static_cast<int>(c.kind));
    }
}

}  // namespace
