// Hostile clients on the client and PostD sockets, which every local user may open: single
// connections must neither take memory without bound nor hold up the other connections.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/client_peer.h"
#include "support/hostile_peers.h"
#include "support/keeld_session.h"
#include "support/mail_events.h"
#include "support/measured_daemon.h"
#include "support/postd_peer.h"
#include "support/postd_writer.h"
#include "support/proc_status.h"

namespace {

using namespace std::chrono_literals;

ty::ClientMessage load_all(std::uint64_t serial) {
    ty::ClientMessage message;
    message.set_tag(ty::ClientMessage::LOAD_EVENTS_REQUEST);
    message.set_serial(serial);
    message.mutable_filter();
    message.set_limit(0);
    return message;
}

class fault_hostile_clients_test : public test::measured_daemon_test_t {};

TEST_F(fault_hostile_clients_test, one_id_repeated_a_million_times_is_refused_at_once) {
    start(1);
    test::client_peer_t client(layout_.client_socket);
    // Two bytes per repeat in the request; the reply would carry the whole event each time.
    const auto request = test::load_by_ids_request(std::vector<std::uint64_t>(1000000, 1));
    const auto sent = std::chrono::steady_clock::now();
    const auto reply = client.request(request, 30s);
    EXPECT_LT(test::seconds_since(sent), 10.0);
    EXPECT_EQ(reply.tag(), ty::ServerMessage::LOAD_EVENTS_RESPONSE);
    EXPECT_EQ(reply.error().code(), ov::EC_BAD_MESSAGE_SIZE);
    EXPECT_EQ(reply.error().what(), "Invalid IPC message size");
    EXPECT_EQ(reply.events_size(), 0);
    if (test::memory_figures_meaningful) {
        const auto memory = test::memory_of(pid_);
        EXPECT_LT(memory.peak_rss, start_memory_.rss + 256 * test::mib_in_kb)
            << "peak resident memory " << memory.peak_rss << " kB";
    }
    // Repeats that fit are answered in full.
    const auto small = client.request(test::load_by_ids_request({1, 1, 1}));
    EXPECT_EQ(small.events_size(), 3);
}

TEST_F(fault_hostile_clients_test, loads_of_a_client_that_left_do_not_hold_up_another) {
    start(10000);
    test::client_peer_t ordinary(layout_.client_socket);
    auto timed = std::chrono::steady_clock::now();
    ASSERT_EQ(ordinary.request(load_all(0), 60s).events_size(), 10000);
    const double one_load = test::seconds_since(timed);

    {
        test::unix_client_t hostile(layout_.client_socket);
        std::string burst;
        for (std::uint64_t serial = 1; serial <= 30; ++serial)
            burst += test::frame(load_all(serial).SerializeAsString());
        test::write_all(hostile.fd(), burst.data(), burst.size());
    }
    std::this_thread::sleep_for(200ms);
    timed = std::chrono::steady_clock::now();
    const auto reply = ordinary.request(test::load_ids_request(), 120s);
    const double waited = test::seconds_since(timed);
    EXPECT_EQ(reply.event_ids_size(), 10000);
    // At most the hostile load that was running when the request came goes first.
    EXPECT_LT(waited, one_load + 2.0) << "one load takes " << one_load << " s";
    if (test::memory_figures_meaningful) {
        const auto memory = test::memory_of(pid_);
        EXPECT_LT(memory.peak_rss, start_memory_.rss + 256 * test::mib_in_kb)
            << "peak resident memory " << memory.peak_rss << " kB";
    }
}

TEST_F(fault_hostile_clients_test, clients_that_never_read_hold_about_one_reply_each) {
    // Replies of about 10 MB.
    start(4000, 2000);
    std::vector<std::unique_ptr<test::unix_client_t>> silent;
    for (int i = 0; i < 10; ++i) {
        silent.push_back(std::make_unique<test::unix_client_t>(layout_.client_socket));
        std::string burst;
        for (std::uint64_t serial = 1; serial <= 5; ++serial)
            burst += test::frame(load_all(serial).SerializeAsString());
        test::write_all(silent.back()->fd(), burst.data(), burst.size());
    }
    // The daemon answers others meanwhile; by then it has read what the silent ones allow.
    test::client_peer_t ordinary(layout_.client_socket);
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(ordinary.request(test::load_ids_request(), 60s).event_ids_size(), 4000);
    }
    const auto held = test::memory_of(pid_);
    silent.clear();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(ordinary.request(test::load_ids_request(), 60s).event_ids_size(), 4000);
    const auto after = test::memory_of(pid_);
    if (test::memory_figures_meaningful) {
        EXPECT_LT(held.peak_rss, start_memory_.rss + 300 * test::mib_in_kb)
            << "peak resident memory " << held.peak_rss << " kB";
        EXPECT_LT(after.rss, start_memory_.rss + 64 * test::mib_in_kb)
            << "resident memory " << after.rss << " kB after the clients left, "
            << start_memory_.rss << " kB at the start";
    }
    EXPECT_TRUE(keeld_.process().running());
}

TEST_F(fault_hostile_clients_test, idle_clients_give_back_the_buffers_of_large_requests) {
    start(1);
    // A request of nearly 64 MiB that the daemon handles at once.
    const std::string large = test::large_subscription_frame(60 << 20);

    std::vector<std::unique_ptr<test::client_peer_t>> idle;
    for (int i = 0; i < 10; ++i) {
        idle.push_back(std::make_unique<test::client_peer_t>(layout_.client_socket));
        test::write_all(idle.back()->fd(), large.data(), large.size());
        // Answered after the large request: that one has been handled.
        EXPECT_EQ(idle.back()->request(test::load_ids_request(), 60s).event_ids_size(), 1);
    }
    if (test::memory_figures_meaningful) {
        const auto memory = test::memory_of(pid_);
        EXPECT_LT(memory.rss, start_memory_.rss + 100 * test::mib_in_kb)
            << "resident memory " << memory.rss << " kB with ten idle clients";
    }
}

TEST_F(fault_hostile_clients_test, announced_frames_take_memory_only_as_their_bytes_arrive) {
    if (!test::raise_descriptor_limit(4096))
        GTEST_SKIP() << "cannot raise the descriptor limit to 4096";
    start(1);
    const auto connections = test::announce_large_frames(layout_, 1000);
    // Some of them go on with 1 to 3 MiB of body: more than the daemon lets all connections
    // hold together. PostD connections are held rather than closed, and wait in their sockets.
    test::send_frame_bodies(connections, 200, 2s);
    test::client_peer_t ordinary(layout_.client_socket);
    EXPECT_EQ(ordinary.request(test::load_ids_request(), 60s).event_ids_size(), 1);
    const auto memory = test::memory_of(pid_);
    if (test::memory_figures_meaningful) {
        EXPECT_LT(memory.peak_size, 1024 * test::mib_in_kb)
            << "peak virtual memory " << memory.peak_size << " kB";
        EXPECT_LT(memory.peak_rss, 512 * test::mib_in_kb)
            << "peak resident memory " << memory.peak_rss << " kB";
    }
    // Those holding the most went, each with a Warning.
    EXPECT_TRUE(keeld_.process().wait_for_log("bytes of unfinished input were the most", 30s))
        << keeld_.process().log();
    EXPECT_TRUE(keeld_.process().running());
}

TEST_F(fault_hostile_clients_test, a_slow_steady_subscriber_gets_everything_a_silent_one_not) {
    start();
    test::client_peer_t silent(layout_.client_socket);
    silent.subscribe();
    test::subscribers_t reader(layout_.client_socket, 1, 40 << 20);

    // About 150 MB of notifications at once, more than one client may be sent without taking
    // it, and four times what the reader takes per second.
    test::postd_peer_t postd(layout_.postd_socket);
    const std::size_t events = 150;
    for (std::size_t n = 0; n < events; ++n) {
        ty::MailEvent event = test::numbered_mail_event(n);
        event.set_incident_text(std::string(1 << 20, 'x'));
        postd.send(event);
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (reader.added(0) < events && !reader.closed(0) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reader.added(0), events);
    EXPECT_FALSE(reader.closed(0));

    // The silent one was closed once it held more than one client may; the reader goes on.
    postd.send(test::numbered_mail_event(events));
    const auto deadline_last = std::chrono::steady_clock::now() + 30s;
    while (reader.added(0) < events + 1 && std::chrono::steady_clock::now() < deadline_last)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reader.added(0), events + 1);
    EXPECT_TRUE(
        keeld_.process().wait_for_log("bytes of output wait for a client that takes far less"))
        << keeld_.process().log();
    // Closed by the daemon: the end of the stream waits behind what it had sent.
    pollfd hangup{silent.fd(), POLLRDHUP, 0};
    EXPECT_EQ(::poll(&hangup, 1, 10000), 1);
    EXPECT_NE(hangup.revents & (POLLHUP | POLLRDHUP), 0);
}

// Sixty clients of one local user each ask for a load of about 55 MB and never read. The
// replies and notifications of all clients share one budget: past it the requests wait in their
// sockets, and the clients that hold the most and take nothing are closed; one that takes its
// reply slowly but steadily keeps it. Requests go into the store by turns of the local users, so
// another user's request waits for one or two of the sixty, not for all of them.
TEST_F(fault_hostile_clients_test, silent_clients_of_large_loads_share_one_output_budget) {
    // Without root the sixty are the test's own user, whose requests go in first come first
    // served: the ordinary request is then answered once they have gone.
    const bool as_other_user = ::getuid() == 0;
    if (as_other_user) {
        // The silent clients' user reaches the socket.
        ASSERT_EQ(::chmod(root_.path().c_str(), 0711), 0);
    }
    start(550, 100000);
    if (test::memory_figures_meaningful) {
        ASSERT_TRUE(test::limit_address_space(pid_, rlim_t{4} << 30));
    }
    test::unix_client_t slow(layout_.client_socket);
    test::write_frame(slow.fd(), load_all(1));
    auto slow_reply = std::async(
        std::launch::async, [&] { return test::read_message_slowly(slow.fd(), 4 << 20, 300s); });

    std::optional<test::silent_clients_of_user_t> other_user;
    std::vector<std::unique_ptr<test::unix_client_t>> own_user;
    if (as_other_user) {
        other_user.emplace(65534, layout_.client_socket, 60, load_all(1));
        ASSERT_TRUE(other_user->ready());
    } else {
        own_user = test::silent_clients(layout_.client_socket, 60, load_all(1));
    }
    test::client_peer_t ordinary(layout_.client_socket);
    ty::ClientMessage ids = test::load_ids_request();
    ids.set_serial(1);
    const auto sent = std::chrono::steady_clock::now();
    test::write_frame(ordinary.fd(), ids);
    const auto read_answer = [&] {
        const auto answer = test::read_message<ty::ServerMessage>(ordinary.fd(), 120s);
        EXPECT_EQ(answer.serial(), 1u);
        EXPECT_EQ(answer.event_ids_size(), 550);
    };
    if (as_other_user) {
        read_answer();
        EXPECT_LT(test::seconds_since(sent), 15.0) << "while the sixty silent clients are open";
    }
    // Long enough for the budget to fill and for the first silent clients to be closed.
    EXPECT_TRUE(keeld_.process().wait_for_log(
        "bytes of replies and notifications wait for a client that took 0 bytes in", 60s))
        << keeld_.process().log();
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(keeld_.process().running()) << keeld_.process().log();
    const auto held = test::memory_of(pid_);

    other_user.reset();
    own_user.clear();
    const auto closed = std::chrono::steady_clock::now();
    if (!as_other_user) {
        read_answer();
        EXPECT_LT(test::seconds_since(closed), 10.0);
    }
    std::this_thread::sleep_until(closed + 3s);
    const auto after = test::memory_of(pid_);

    EXPECT_EQ(slow_reply.get().events_size(), 550);
    EXPECT_TRUE(keeld_.process().running()) << keeld_.process().log();
    if (test::memory_figures_meaningful) {
        EXPECT_LT(held.peak_rss, 600 * test::mib_in_kb)
            << "peak resident memory " << held.peak_rss << " kB";
        EXPECT_LT(after.rss, 300 * test::mib_in_kb)
            << "resident memory " << after.rss << " kB 3 s after the silent clients closed, "
            << start_memory_.rss << " kB at the start";
    }
}

// Thirty clients loop the heaviest report while PostD sends a burst. Only a few client requests
// are in the store's queue at a time, so the mail waits behind those few rather than behind
// thirty, and the clients are still answered in turn.
TEST_F(fault_hostile_clients_test, a_storm_of_heavy_reports_holds_up_mail_by_a_few_at_most) {
    const std::uint64_t stored = 10000;
    start(stored);
    test::client_peer_t timing(layout_.client_socket);
    // Timed the second time, with the store's pages and statements at hand as in the storm.
    ASSERT_FALSE(timing.request(test::heaviest_report(), 120s).has_error());
    const auto timed = std::chrono::steady_clock::now();
    ASSERT_FALSE(timing.request(test::heaviest_report(), 120s).has_error());
    const double alone = test::seconds_since(timed);
    test::subscribers_t subscriber(layout_.client_socket, 1);

    const int clients = 30;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::unique_ptr<std::atomic<int>[]> answers(new std::atomic<int>[clients]());
    std::vector<std::thread> storm;
    for (int i = 0; i < clients; ++i) {
        storm.emplace_back([&, i] {
            try {
                test::client_peer_t client(layout_.client_socket);
                while (!stop) {
                    if (client.request(test::heaviest_report(), 300s).has_error())
                        ++failures;
                    ++answers[i];
                }
            } catch (const std::exception&) {
                ++failures;
            }
        });
    }
    // Every storm client has a report in the daemon by then.
    std::this_thread::sleep_for(2s);

    const std::size_t burst = 500;
    const double bound = std::max(15.0, 6 * alone);
    const auto sent = std::chrono::steady_clock::now();
    test::postd_writer_t postd(layout_.postd_socket, stored, burst);
    while (subscriber.added(0) < burst && test::seconds_since(sent) < bound + 60)
        std::this_thread::sleep_for(20ms);
    const double announced = test::seconds_since(sent);
    EXPECT_EQ(subscriber.added(0), burst);
    EXPECT_LE(announced, bound) << "the burst took " << announced << " s, one report alone "
                                << alone << " s";

    // In turn: each storm client is answered before any is answered twice more.
    const auto all_answered = [&] {
        for (int i = 0; i < clients; ++i)
            if (answers[i] == 0)
                return false;
        return true;
    };
    const auto storm_end =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(2 * clients * alone + 60);
    while (!all_answered() && std::chrono::steady_clock::now() < storm_end)
        std::this_thread::sleep_for(100ms);
    stop = true;
    for (std::thread& client : storm)
        client.join();
    EXPECT_EQ(failures.load(), 0);
    int fewest = answers[0], most = answers[0];
    for (int i = 0; i < clients; ++i) {
        fewest = std::min(fewest, answers[i].load());
        most = std::max(most, answers[i].load());
    }
    EXPECT_GE(fewest, 1);
    EXPECT_LE(most - fewest, 2) << "answers per client from " << fewest << " to " << most;
}

}  // namespace
