#pragma once

// Helpers for tests of the event database front and the event store: running the io_context
// until something happened, storing mails one by one, a store file of small pages already over
// the smallest size limit, and the termination records they store. Store files are looked at
// from outside with support/sqlite_probe.h.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>

#include "event.pb.h"
#include "framework/error.h"
#include "store/sqlite_database.h"
#include "support/mail_events.h"
#include "support/sqlite_probe.h"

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

// Stores `count` mails with `padding` bytes of text (scan_start first, first + 1, ...), each once
// the previous one is stored. For the event store and for its database front alike.
template <typename Store>
void store_mails(boost::asio::io_context& io_context, Store& store, int count,
                 std::uint64_t first = 1000, std::size_t padding = 0) {
    for (int i = 0; i < count; ++i) {
        bool done = false;
        store.insert_event(padded_mail_event(first + static_cast<std::uint64_t>(i), padding),
                           [&done](const std::exception_ptr& error) {
                               EXPECT_FALSE(error) << cf_exception_ptr_text(error);
                               done = true;
                           });
        ASSERT_TRUE(run_until(io_context, [&] { return done; }));
    }
}

// A store file of small pages holding `count` mails of about `bytes` each, more than the
// smallest size limit lets stay; returns their ids, oldest first.
inline std::vector<std::uint64_t> small_page_file_of_mails(const boost::filesystem::path& file,
                                                           int count = 6000,
                                                           std::size_t bytes = 1200) {
    create_small_page_file(file);
    ty::store::sqlite_database_t db(file.string());
    db.update_statement("PRAGMA synchronous = OFF;")->execute();
    db.begin_transaction();
    std::vector<std::uint64_t> stored;
    for (int i = 0; i < count; ++i)
        stored.push_back(db.insert_mail_event(padded_mail_event(i, bytes)).event_id());
    db.commit_transaction();
    return stored;
}

inline ty::UnexpectedAppTermination make_termination(std::uint64_t timestamp) {
    ty::UnexpectedAppTermination termination;
    termination.set_app(ov::APP_SCANNER);
    termination.set_pid(4321);
    termination.set_timestamp(timestamp);
    termination.set_signo(9);
    return termination;
}

}  // namespace test
