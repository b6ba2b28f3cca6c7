// Hostile clients on the client and PostD sockets, which every local user may open: single
// connections must neither take memory without bound nor hold up the other connections.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fault_peers.h"
#include "support/hostile_peers.h"
#include "support/keeld_session.h"
#include "support/measured_daemon.h"
#include "support/socket_peers.h"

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
    test::announcement_client_t client(layout_.client_socket);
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
    test::announcement_client_t ordinary(layout_.client_socket);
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
    test::announcement_client_t ordinary(layout_.client_socket);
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

    std::vector<std::unique_ptr<test::announcement_client_t>> idle;
    for (int i = 0; i < 10; ++i) {
        idle.push_back(std::make_unique<test::announcement_client_t>(layout_.client_socket));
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
    test::announcement_client_t ordinary(layout_.client_socket);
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
    test::announcement_client_t silent(layout_.client_socket);
    silent.subscribe();
    test::subscribers_t reader(layout_.client_socket, 1, 10 << 20);

    // About 60 MB of notifications at once, far more than the budget for clients that do not
    // read, and six times what the reader takes per second.
    test::postd_peer_t postd(layout_.postd_socket);
    const auto burst = std::chrono::steady_clock::now();
    const std::size_t events = 60;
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

    // The silent one has taken nothing for seconds (five are allowed): the next notification
    // closes it.
    std::this_thread::sleep_until(burst + 6s);
    postd.send(test::numbered_mail_event(events));
    const auto deadline_last = std::chrono::steady_clock::now() + 30s;
    while (reader.added(0) < events + 1 && std::chrono::steady_clock::now() < deadline_last)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reader.added(0), events + 1);
    EXPECT_TRUE(keeld_.process().wait_for_log(
        "bytes of notifications wait for a client that has taken none for"))
        << keeld_.process().log();
    // Closed by the daemon: the end of the stream waits behind what it had sent.
    pollfd hangup{silent.fd(), POLLRDHUP, 0};
    EXPECT_EQ(::poll(&hangup, 1, 10000), 1);
    EXPECT_NE(hangup.revents & (POLLHUP | POLLRDHUP), 0);
}

}  // namespace
