#pragma once

// Helpers for tests of the event database front and the event store: running the io_context
// until something happened, building events, and a raw SQLite connection to look at or lock a
// store file from outside.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>

#include "event.pb.h"

namespace test {

// Runs handlers until `done` holds; false when the (generous) timeout passed first.
inline bool run_until(boost::asio::io_context& io_context, const std::function<bool()>& done,
                      std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        if (io_context.stopped()) {
            io_context.restart();
        }
        io_context.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Runs the handlers that are ready now.
inline void run_ready(boost::asio::io_context& io_context) {
    io_context.restart();
    io_context.poll();
}

// A mail event; `padding` bytes of text make it as large as a test needs.
inline ty::MailEvent make_mail(std::uint64_t scan_start, std::size_t padding = 0) {
    ty::MailEvent mail;
    mail.set_interface(ty::MailEvent::MILTER);
    mail.set_scan_start(scan_start);
    mail.set_mail_from("sender@example.org");
    mail.add_rcpt_to("rcpt@example.net");
    if (padding != 0) {
        std::string text(padding, 'x');
        // Varied bytes, so that nothing along the way could shrink them.
        for (std::size_t i = 0; i < text.size(); ++i) {
            text[i] = static_cast<char>('a' + (i * 7919 + scan_start) % 26);
        }
        mail.set_message_id(text);
    }
    return mail;
}

inline ty::UnexpectedAppTermination make_termination(std::uint64_t timestamp) {
    ty::UnexpectedAppTermination termination;
    termination.set_app(ov::APP_SCANNER);
    termination.set_pid(4321);
    termination.set_timestamp(timestamp);
    termination.set_signo(9);
    return termination;
}

inline void write_file(const boost::filesystem::path& path, const std::string& content) {
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// A plain SQLite connection of the test, next to the store's own.
class raw_db_t {
public:
    explicit raw_db_t(const boost::filesystem::path& path) {
        if (sqlite3_open(path.string().c_str(), &db_) != SQLITE_OK) {
            const std::string message = sqlite3_errmsg(db_);
            sqlite3_close(db_);
            throw std::runtime_error("sqlite3_open: " + message);
        }
    }
    ~raw_db_t() { sqlite3_close(db_); }
    raw_db_t(const raw_db_t&) = delete;
    raw_db_t& operator=(const raw_db_t&) = delete;

    // The SQLite result code; SQLITE_BUSY when another connection holds a conflicting lock.
    int try_exec(const std::string& sql) {
        return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    }
    void exec(const std::string& sql) {
        if (try_exec(sql) != SQLITE_OK) {
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
        }
    }
    std::int64_t scalar(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
        }
        const int result = sqlite3_step(statement);
        const std::int64_t value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        if (result != SQLITE_ROW) {
            throw std::runtime_error(sql + ": no row");
        }
        return value;
    }

private:
    sqlite3* db_ = nullptr;
};

// A new database file with 512-byte pages: the smallest size limit is then 6,553,600 bytes,
// small enough to fill in a test.
inline void create_small_page_file(const boost::filesystem::path& path) {
    raw_db_t db(path);
    db.exec("PRAGMA page_size = 512;");
    db.exec("VACUUM;");
}

// Holds a read transaction on a store file, so that the store's next COMMIT waits in its busy
// loop until `release`. `wait_for_writer` returns once the store's connection holds the write
// lock, that is once its task is inside the transaction.
class file_lock_t {
public:
    explicit file_lock_t(const boost::filesystem::path& path) : reader_(path), probe_(path) {
        reader_.exec("BEGIN;");
        reader_.scalar("SELECT COUNT(*) FROM sqlite_master;");
    }
    ~file_lock_t() { release(); }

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

    void release() {
        if (held_) {
            held_ = false;
            reader_.exec("COMMIT;");
        }
    }

private:
    raw_db_t reader_;
    raw_db_t probe_;
    bool held_ = true;
};

}  // namespace test
