#include "daemon/postd_tie.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "framework/io_thread.h"
#include "support/event_store_support.h"
#include "support/sqlite_probe.h"
#include "support/tie_fixture.h"

namespace {

using namespace std::chrono_literals;
using test::postd_notification;
using test::read_reply;
using test::stays_silent;
using test::write_frame;

class postd_tie_test : public test::tie_fixture_t {
protected:
    // Holds the store's file so that every insert waits in the daemon; the size limit leaves
    // room for all of them.
    std::unique_ptr<test::file_lock_t> lock_store() {
        on_loop([&] { store().set_max_event_store_size(1ul << 30); });
        auto lock = std::make_unique<test::file_lock_t>(dir_ / "store/events.db");
        on_loop([&] { store().insert_event(test::incident_mail_event(), nullptr); });
        EXPECT_TRUE(lock->wait_for_writer());
        return lock;
    }

    // One writer per connection, each sending `per_connection` events of `event_size` bytes.
    std::vector<std::thread> send_events(
        const std::vector<std::unique_ptr<test::unix_client_t>>& connections, int per_connection,
        std::size_t event_size) {
        std::vector<std::thread> writers;
        for (std::size_t c = 0; c < connections.size(); ++c) {
            writers.emplace_back([&connections, c, per_connection, event_size] {
                for (int n = 0; n < per_connection; ++n)
                    write_frame(connections[c]->fd(), postd_notification(test::incident_mail_event(
                                                          100 + c * 10 + n, event_size)));
            });
        }
        return writers;
    }
};

TEST_F(postd_tie_test, names_count_up_separately_from_clients_and_are_never_reused) {
    std::string first, client, second, tenth;
    auto a = connect_postd(&first);
    a->close();
    ASSERT_TRUE(log().wait_for(cf_log_debug, first + ": Destroyed"));
    auto c = connect_client(&client);
    auto b = connect_postd(&second);

    const auto number = [](const std::string& name) {
        return std::stoul(name.substr(name.find("0x") + 2), nullptr, 16);
    };
    EXPECT_EQ(number(second), number(first) + 1) << first << " then " << second;
    EXPECT_EQ(client.rfind("Client 0x", 0), 0u);

    on_loop([] {
        cf_io_thread.check();
        ty::postd_tie_t::next_id = 9;
    });
    auto d = connect_postd(&tenth);
    EXPECT_EQ(tenth, "PostD 0xa");
}

// A connection that ends inside a frame loses that event: it says so, with what had arrived.
TEST_F(postd_tie_test, an_end_inside_a_frame_is_a_warning_with_what_arrived) {
    const std::string whole =
        test::frame(postd_notification(test::incident_mail_event(7, 1000)).SerializeAsString());
    struct case_t {
        const char* what;
        std::string bytes;
        std::string warning;  // after the name; empty for none
    };
    const std::string size = std::to_string(whole.size());
    const case_t cases[] = {
        {"a whole frame", whole, ""},
        {"two bytes of a header", whole + whole.substr(0, 2),
         "Ended inside a frame header: 2 of its 4 bytes arrived; an event is lost"},
        {"half a frame", whole.substr(0, whole.size() / 2),
         "Ended inside a frame: " + std::to_string(whole.size() / 2) + " of its " + size +
             " bytes arrived; its event is lost"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name;
        auto postd = connect_postd(&name);
        test::write_all(postd->fd(), c.bytes.data(), c.bytes.size());
        postd->close();
        ASSERT_TRUE(log().wait_for(cf_log_debug, name + ": Destroyed"));
        const auto warnings = log().starting_with(name + ": Ended inside");
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].level, cf_log_warning);
            EXPECT_EQ(warnings[0].text, name + ": " + c.warning);
        }
        EXPECT_TRUE(log().contains(cf_log_debug, name + ": Disconnected"));
    }
}

TEST_F(postd_tie_test, event_reaches_each_subscriber_once_and_postd_hears_nothing) {
    auto twice = connect_client();
    auto once = connect_client();
    auto bystander = connect_client();
    subscribe(*twice, 1);
    subscribe(*twice, 2);
    subscribe(*once, 3);
    std::string name;
    auto postd = connect_postd(&name);

    const ty::MailEvent sent = test::incident_mail_event(4242, 100);
    write_frame(postd->fd(), postd_notification(sent));

    for (auto* client : {twice.get(), once.get()}) {
        const ty::ServerMessage added = read_reply(*client);
        ASSERT_EQ(added.tag(), ty::ServerMessage::EVENTS_ADDED);
        EXPECT_FALSE(added.has_serial());
        ASSERT_EQ(added.events_size(), 1);
        EXPECT_EQ(added.events(0).GetExtension(ty::mail_event).SerializeAsString(),
                  sent.SerializeAsString());
    }
    // A second copy would arrive before the answer to this request.
    write_frame(twice->fd(), test::load_ids_request(77));
    const ty::ServerMessage next = read_reply(*twice);
    EXPECT_EQ(next.tag(), ty::ServerMessage::LOAD_EVENT_IDS_RESPONSE);
    EXPECT_EQ(next.serial(), 77u);
    EXPECT_EQ(next.event_ids_size(), 1);

    EXPECT_TRUE(stays_silent(*bystander));
    EXPECT_TRUE(stays_silent(*postd));
    EXPECT_EQ(log().count(cf_log_debug, name + ": --> EVENT_NOTIFICATION"), 1);
}

TEST_F(postd_tie_test, bad_frames_close_the_connection_after_one_warning) {
    ty::PostD2TallyDMessage without_event;
    without_event.set_tag(ty::PostD2TallyDMessage::EVENT_NOTIFICATION);
    ty::PostD2TallyDMessage incomplete_event = postd_notification(test::incident_mail_event());
    incomplete_event.mutable_event()->clear_scan_start();
    const std::uint32_t over_limit = 0x4000001;

    struct case_t {
        const char* what;
        std::string bytes;
        std::string warning;
    };
    const std::vector<case_t> cases = {
        {"no event", test::frame(without_event.SerializeAsString()),
         "EVENT_NOTIFICATION: Invalid argument [ov.Error:60]"},
        {"event without a required field", test::frame(incomplete_event.SerializePartialAsString()),
         "Invalid IPC message format [ov.Error:8]"},
        {"undefined tag", test::frame(std::string("\x08\x02", 2)),
         "Invalid IPC message format [ov.Error:8]"},
        {"garbage", test::frame("\xff\xff\xff\xff"), "Invalid IPC message format [ov.Error:8]"},
        {"length 0", std::string(4, '\0'), "Invalid IPC message size"},
        {"length over the limit",
         std::string(reinterpret_cast<const char*>(&over_limit), sizeof over_limit),
         "Invalid IPC message size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name;
        auto postd = connect_postd(&name);
        test::write_all(postd->fd(), c.bytes.data(), c.bytes.size());
        EXPECT_TRUE(test::wait_closed(postd->fd()));
        EXPECT_TRUE(log().wait_for(cf_log_warning, name + ": " + c.warning));
        EXPECT_TRUE(log().wait_for(cf_log_debug, name + ": Destroyed"));
        EXPECT_EQ(log().starting_with(name + ": ").size(), 3u) << "Created, Warning, Destroyed";
    }

    auto client = connect_client();
    write_frame(client->fd(), test::load_ids_request(1));
    EXPECT_EQ(read_reply(*client).event_ids_size(), 0) << "nothing reached the store";
    EXPECT_TRUE(wait_until([&] { return postd_closed_ == static_cast<int>(cases.size()); }));
}

TEST_F(postd_tie_test, burst_of_events_is_stored_in_order_without_answers) {
    auto client = connect_client();
    subscribe(*client);
    auto postd = connect_postd();

    std::string burst;
    for (std::uint64_t i = 0; i < 5; ++i)
        burst += test::frame(
            postd_notification(test::incident_mail_event(100 + i, 10)).SerializeAsString());
    test::write_all(postd->fd(), burst.data(), burst.size());

    for (std::uint64_t i = 0; i < 5; ++i) {
        const ty::ServerMessage added = read_reply(*client);
        ASSERT_EQ(added.tag(), ty::ServerMessage::EVENTS_ADDED);
        ASSERT_EQ(added.events_size(), 1);
        EXPECT_EQ(added.events(0).GetExtension(ty::mail_event).scan_start(), 100 + i);
    }
    EXPECT_TRUE(stays_silent(*postd));
}

TEST_F(postd_tie_test, event_sent_right_before_closing_is_still_stored) {
    auto client = connect_client();
    subscribe(*client);
    std::string name;
    auto postd = connect_postd(&name);
    write_frame(postd->fd(), postd_notification(test::incident_mail_event()));
    postd->close();

    EXPECT_EQ(read_reply(*client).tag(), ty::ServerMessage::EVENTS_ADDED);
    EXPECT_TRUE(log().wait_for(cf_log_debug, name + ": Destroyed"));
    EXPECT_EQ(log().count(cf_log_debug, name + ": Disconnected"), 1);
    EXPECT_TRUE(wait_until([&] { return postd_closed_ == 1; }));
}

TEST_F(postd_tie_test, failed_insert_is_logged_and_the_connection_stays_open) {
    // Every database file name taken by a directory: the store cannot open a
    // database and refuses inserts.
    const boost::filesystem::path blocked = dir_.path() / "blocked";
    boost::filesystem::create_directory(blocked);
    for (std::uint32_t v = 0; v <= ty::store::event_store_t::max_create_attempts + 1; ++v)
        boost::filesystem::create_directory(ty::store::event_store_t::database_file(blocked, v));
    on_loop([&] {
        inventory_->replace_event_store(
            std::make_unique<ty::store::event_store_t>(io(), blocked.string()));
    });
    ASSERT_FALSE(on_loop([&] { return store().has_database(); }));

    std::string name;
    auto postd = connect_postd(&name);
    for (int i = 0; i < 2; ++i) {
        write_frame(postd->fd(), postd_notification(test::incident_mail_event()));
        ASSERT_TRUE(log().wait_for(cf_log_debug, name + ": --> EVENT_NOTIFICATION"));
    }
    const std::string prefix = name + ": Cannot insert event: ";
    EXPECT_TRUE(wait_until([&] { return log().starting_with(prefix).size() >= 2; }));
    const auto failures = log().starting_with(prefix);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].level, cf_log_debug);
    EXPECT_NE(failures[0].text.find("Invalid state"), std::string::npos) << failures[0].text;
    EXPECT_TRUE(stays_silent(*postd)) << "still open, and nothing is sent";
}

// A store that moves to a new file or is replaced drops the completions it has
// not run yet; a connection that waits for its inserts before reading on must
// not wait for them for ever.
TEST_F(postd_tie_test, completions_dropped_with_a_replaced_store_do_not_stop_the_intake) {
    const int bound = static_cast<int>(ty::connection_limits_t::max_inserts_in_flight);
    const int total = bound + 44;
    std::string name;
    auto postd = connect_postd(&name);
    const std::string arrow = name + ": --> EVENT_NOTIFICATION";

    // A large insert ahead of the burst keeps the store busy while the
    // connection reads up to its bound.
    on_loop([&] { store().insert_event(test::incident_mail_event(1000, 8 << 20), nullptr); });
    std::string burst;
    for (int i = 0; i < total; ++i)
        burst += test::frame(
            postd_notification(test::incident_mail_event(100 + i, 10)).SerializeAsString());
    test::write_all(postd->fd(), burst.data(), burst.size());
    ASSERT_TRUE(wait_until([&] { return log().count(cf_log_debug, arrow) >= bound; }));

    // With the loop held, the store finishes every insert handed to it and
    // queues the completions; the replacement drops them uncalled.
    const int handed_over = on_loop([&] {
        const int n = log().count(cf_log_debug, arrow);
        // The store's transactions hold the file for seconds on a busy machine: the probe
        // waits for the lock as long as for the count.
        test::sqlite_probe_t probe(dir_ / "store/events.db", {false, 30s});
        wait_until([&] { return std::stoi(probe.value("SELECT COUNT(*) FROM event")) == n + 1; },
                   30s);
        inventory_->replace_event_store(
            std::make_unique<ty::store::event_store_t>(io(), dir_ / "other-store"));
        return n;
    });

    EXPECT_TRUE(wait_until([&] { return log().count(cf_log_debug, arrow) == total; }))
        << "reading stopped after " << handed_over << " events";
    auto client = connect_client();
    EXPECT_TRUE(wait_until([&] {
        write_frame(client->fd(), test::load_ids_request(1));
        return read_reply(*client).event_ids_size() == total - handed_over;
    })) << "the rest of the burst went to the new store";
    EXPECT_TRUE(stays_silent(*postd));
}

// Large events from many connections: what waits for the store is bounded in bytes across
// all PostD connections, not only in events per connection; PostD waits in its sockets.
TEST_F(postd_tie_test, queued_insert_bytes_of_all_connections_are_bounded) {
    auto lock = lock_store();
    const std::size_t event_size = 4 << 20;
    const int connections = 3;
    const int per_connection = 8;
    std::vector<std::unique_ptr<test::unix_client_t>> postd;
    for (int c = 0; c < connections; ++c)
        postd.push_back(connect_postd());
    std::vector<std::thread> writers = send_events(postd, per_connection, event_size);
    const auto arrows = [&] {
        int count = 0;
        for (const auto& record : log().starting_with("PostD 0x"))
            count += record.text.find(": --> EVENT_NOTIFICATION") != std::string::npos;
        return count;
    };
    // The frames still arriving count against the bound too, up to one event per connection.
    const int bound =
        static_cast<int>(ty::connection_limits_t::max_queued_insert_bytes / event_size);
    // Not an ASSERT: the writers must be joined, and they finish only once the lock goes.
    EXPECT_TRUE(wait_until([&] { return arrows() >= bound - connections - 1; }, 60s));
    std::this_thread::sleep_for(500ms);
    // Past the bound each connection hands over at most the event that was under way.
    EXPECT_LE(arrows(), bound + connections);
    EXPECT_LE(on_loop([this] { return limits().postd_intake().queued_insert_bytes; }),
              ty::connection_limits_t::max_queued_insert_bytes + connections * (event_size + 100));

    lock->release();
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_TRUE(wait_until([&] { return arrows() == connections * per_connection; }, 120s));
    test::sqlite_probe_t probe(dir_ / "store/events.db");
    EXPECT_TRUE(wait_until(
        [&] {
            return std::stoi(probe.value("SELECT COUNT(*) FROM event")) ==
                   connections * per_connection + 1;
        },
        120s));
    for (const auto& connection : postd)
        EXPECT_TRUE(stays_silent(*connection)) << "no connection was closed";
}

// Frames still arriving count too. Many large frames at once are held back in their sockets,
// one of them growing at a time, and none is refused for memory: every event is stored.
TEST_F(postd_tie_test, large_frames_arriving_together_wait_rather_than_close) {
    auto lock = lock_store();
    // More than the daemon lets all connections hold in unfinished frames together.
    const std::size_t event_size = 10 << 20;
    const int connections = 30;
    std::vector<std::unique_ptr<test::unix_client_t>> postd;
    for (int c = 0; c < connections; ++c)
        postd.push_back(connect_postd());
    std::vector<std::thread> writers = send_events(postd, 1, event_size);
    std::uint64_t most = 0;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        most = std::max(most, on_loop([this] { return limits().postd_held_bytes(); }));
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(most, ty::connection_limits_t::max_queued_insert_bytes + 2 * event_size);

    lock->release();
    for (std::thread& writer : writers)
        writer.join();
    test::sqlite_probe_t probe(dir_ / "store/events.db");
    EXPECT_TRUE(wait_until(
        [&] { return std::stoi(probe.value("SELECT COUNT(*) FROM event")) == connections + 1; },
        120s));
    for (const auto& connection : postd)
        EXPECT_TRUE(stays_silent(*connection)) << "no connection was closed";
    for (const auto& record : log().starting_with("PostD 0x"))
        EXPECT_NE(record.level, cf_log_warning) << record.text;
}

// Frames that stop coming, the one let grow past the bound among them, are given up once another
// connection waits for memory behind them, and the others go on.
TEST_F(postd_tie_test, a_frame_that_stalls_while_others_wait_for_memory_is_given_up) {
    const std::size_t event_size = 10 << 20;
    const int stalled = 8;
    std::vector<std::unique_ptr<test::unix_client_t>> senders;
    for (int c = 0; c < stalled; ++c) {
        senders.push_back(connect_postd());
        // Nine tenths of a frame, then nothing more. The last one waits for memory until the
        // stalled frames ahead of it are given up.
        const std::string frame = test::frame(
            postd_notification(test::incident_mail_event(100 + c, event_size)).SerializeAsString());
        test::write_all(senders.back()->fd(), frame.data(), frame.size() * 9 / 10);
    }
    // A whole large event then finds room, and is stored.
    auto postd = connect_postd();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        try {
            write_frame(postd->fd(),
                        postd_notification(test::incident_mail_event(4242, event_size)));
            written = true;
        } catch (const std::exception&) {
        }
    });
    test::sqlite_probe_t probe(dir_ / "store/events.db");
    EXPECT_TRUE(
        wait_until([&] { return std::stoi(probe.value("SELECT COUNT(*) FROM event")) == 1; }, 90s));
    if (!written)
        ::shutdown(postd->fd(), SHUT_RDWR);  // ends a write the daemon never took
    writer.join();
    ASSERT_TRUE(written);
    int given_up = 0;
    for (const auto& record : log().starting_with("PostD 0x"))
        given_up +=
            record.level == cf_log_warning &&
            record.text.find("while other connections waited for memory") != std::string::npos;
    // Only while the last one waited: once enough memory was free, it went on.
    EXPECT_GE(given_up, 1);
    EXPECT_LT(given_up, stalled);
    EXPECT_TRUE(stays_silent(*postd));
}

// A frame that stops arriving holds memory that nothing releases: a connection held for memory
// must not wait on it for good. Once another connection waits, the stalled one is closed after
// the stall time; one that goes away by itself lets the others go on at once.
TEST_F(postd_tie_test, a_stalled_frame_does_not_hold_up_the_others) {
    const int bound = static_cast<int>(ty::connection_limits_t::max_inserts_in_flight);
    const int burst_size = bound + 44;
    std::string burst;
    for (int i = 0; i < burst_size; ++i)
        burst += test::frame(
            postd_notification(test::incident_mail_event(100 + i, 10)).SerializeAsString());
    // 40 of a 60 MiB frame.
    const std::string large = test::frame(
        postd_notification(test::incident_mail_event(99, 60 << 20)).SerializeAsString());
    const std::size_t sent = 40 << 20;

    for (const bool goes_away : {false, true}) {
        SCOPED_TRACE(goes_away ? "the stalled connection goes away" : "it stays open");
        std::string stalled_name;
        auto stalled = connect_postd(&stalled_name);
        test::write_all(stalled->fd(), large.data(), sent);
        ASSERT_TRUE(wait_until(
            [&] { return on_loop([this] { return limits().postd_held_bytes(); }) >= sent; }));

        std::string name;
        auto postd = connect_postd(&name);
        const std::string arrow = name + ": --> EVENT_NOTIFICATION";
        {
            auto lock = lock_store();
            test::write_all(postd->fd(), burst.data(), burst.size());
            ASSERT_TRUE(wait_until([&] { return log().count(cf_log_debug, arrow) == bound; }));
        }
        // Its inserts complete; then it waits for memory that only the stalled frame holds.
        ASSERT_TRUE(wait_until([&] {
            return on_loop([this] { return limits().postd_intake().queued_insert_bytes; }) == 0;
        }));
        EXPECT_EQ(log().count(cf_log_debug, arrow), bound);
        const auto waiting = std::chrono::steady_clock::now();
        if (goes_away)
            stalled->close();

        EXPECT_TRUE(wait_until([&] { return log().count(cf_log_debug, arrow) == burst_size; }, 60s))
            << log().count(cf_log_debug, arrow) << " of " << burst_size << " handed over";
        const auto took = std::chrono::steady_clock::now() - waiting;
        const std::string warning = stalled_name + ": Closed: its unfinished frame took 0 bytes";
        if (goes_away) {
            EXPECT_TRUE(log().starting_with(warning).empty());
            EXPECT_LT(took, ty::connection_limits_t::frame_grace);
        } else {
            EXPECT_FALSE(log().starting_with(warning).empty());
            EXPECT_TRUE(test::wait_closed(stalled->fd()));
        }
        EXPECT_TRUE(log().wait_for(cf_log_debug, stalled_name + ": Destroyed"));
        EXPECT_TRUE(stays_silent(*postd));
        // Every insert is done before the store is held again.
        EXPECT_TRUE(wait_until([&] {
            return on_loop([this] { return limits().postd_intake().queued_insert_bytes; }) == 0;
        }));
    }
}

}  // namespace
