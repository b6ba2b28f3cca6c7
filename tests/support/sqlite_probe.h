#pragma once

// Looks into an SQLite file with SQLite itself, beside the code under test: the one way the tests
// read, change or lock a store file from outside.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "support/files.h"

namespace test {

// A second, plain connection to a database file. Every row is returned as texts; NULL reads
// as "NULL".
class sqlite_probe_t {
public:
    struct options_t {
        // Refuse a missing file instead of creating an empty database in its place.
        bool existing_only = false;
        // How long a statement waits for a lock another connection holds; zero fails at once
        // with SQLITE_BUSY.
        std::chrono::milliseconds busy_timeout = std::chrono::seconds(5);
    };

    explicit sqlite_probe_t(const boost::filesystem::path& path) : sqlite_probe_t(path, {}) {}
    sqlite_probe_t(const boost::filesystem::path& path, options_t options) {
        const int flags = SQLITE_OPEN_READWRITE | (options.existing_only ? 0 : SQLITE_OPEN_CREATE);
        if (sqlite3_open_v2(path.string().c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            std::string message = sqlite3_errmsg(db_);
            sqlite3_close(db_);
            throw std::runtime_error("probe open " + path.string() + ": " + message);
        }
        sqlite3_busy_timeout(db_, static_cast<int>(options.busy_timeout.count()));
    }
    ~sqlite_probe_t() { sqlite3_close(db_); }
    sqlite_probe_t(const sqlite_probe_t&) = delete;
    sqlite_probe_t& operator=(const sqlite_probe_t&) = delete;

    using row_t = std::vector<std::string>;

    std::vector<row_t> rows(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error("probe prepare: " + std::string(sqlite3_errmsg(db_)) + " in " +
                                     sql);
        std::vector<row_t> result;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            row_t row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const unsigned char* text = sqlite3_column_text(stmt, i);
                row.push_back(text ? std::string(reinterpret_cast<const char*>(text),
                                                 sqlite3_column_bytes(stmt, i))
                                   : "NULL");
            }
            result.push_back(row);
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE)
            throw std::runtime_error("probe step: " + std::string(sqlite3_errmsg(db_)) + " in " +
                                     sql);
        return result;
    }

    // The first column of every row.
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> result;
        for (const auto& row : rows(sql))
            result.push_back(row.at(0));
        return result;
    }

    std::string value(const std::string& sql) {
        auto result = rows(sql);
        if (result.empty())
            throw std::runtime_error("probe: no row for " + sql);
        return result.at(0).at(0);
    }

    // The first column of the first row as a number.
    std::int64_t scalar(const std::string& sql) { return std::stoll(value(sql)); }

    // The SQLite result code; SQLITE_BUSY when another connection holds a conflicting lock.
    int try_exec(const std::string& sql) {
        return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    }

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = error ? error : "";
            sqlite3_free(error);
            throw std::runtime_error("probe exec: " + message + " in " + sql);
        }
    }

    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// Runs one statement on an existing database file and returns column 0 of every row.
inline std::vector<std::string> sqlite_rows(const std::string& file, const std::string& sql) {
    return sqlite_probe_t(file, {true}).column(sql);
}

// A new database file with 512-byte pages: the smallest size limit is then 6,553,600 bytes,
// small enough to fill in a test.
inline void create_small_page_file(const boost::filesystem::path& path) {
    sqlite_probe_t db(path);
    db.exec("PRAGMA page_size = 512;");
    db.exec("VACUUM;");
}

// Holds a read transaction on a store file, so that the store's next COMMIT waits in its busy
// loop until `release`. `wait_for_writer` returns once the store's connection holds the write
// lock, that is once its task is inside the transaction.
class file_lock_t {
public:
    explicit file_lock_t(const boost::filesystem::path& path)
        : reader_(path, {false, std::chrono::milliseconds(0)}),
          probe_(path, {false, std::chrono::milliseconds(0)}) {
        reader_.exec("BEGIN;");
        reader_.scalar("SELECT COUNT(*) FROM sqlite_master;");
    }
    ~file_lock_t() { release(); }
    file_lock_t(const file_lock_t&) = delete;
    file_lock_t& operator=(const file_lock_t&) = delete;

    bool wait_for_writer(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (probe_.try_exec("BEGIN IMMEDIATE;") != SQLITE_OK) {
                probe_.try_exec("ROLLBACK;");  // in case the failed BEGIN left one open
                return true;
            }
            probe_.exec("ROLLBACK;");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Runs `call`, which waits for the writer this lock holds up, and releases the lock from a
    // thread of its own once `after` has passed.
    template <typename Call>
    decltype(auto) release_during(
        Call call, std::chrono::milliseconds after = std::chrono::milliseconds(500)) {
        struct joined_t {
            std::thread thread;
            ~joined_t() { thread.join(); }
        } releaser{std::thread([this, after] {
            std::this_thread::sleep_for(after);
            release();
        })};
        return call();
    }

    void release() {
        if (held_) {
            held_ = false;
            reader_.exec("COMMIT;");
        }
    }

private:
    sqlite_probe_t reader_;
    sqlite_probe_t probe_;
    bool held_ = true;
};

}  // namespace test
