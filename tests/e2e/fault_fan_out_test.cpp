// One request that every subscriber hears of, and many PostD connections with large events:
// what the daemon holds must not grow with the number of subscribers or of PostD connections.

#include <atomic>
#include <chrono>
#include <memory>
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
#include "support/proc_status.h"

namespace {

using namespace std::chrono_literals;

class fault_fan_out_test : public test::measured_daemon_test_t {};

TEST_F(fault_fan_out_test, one_large_removal_is_announced_from_one_copy) {
    if (!test::raise_descriptor_limit(4096))
        GTEST_SKIP() << "cannot raise the descriptor limit to 4096";
    start();
    // Ids that match nothing are announced all the same: about 4 MB for each subscriber.
    const std::size_t count = 1000000;
    std::vector<std::uint64_t> ids(count);
    for (std::size_t i = 0; i < count; ++i)
        ids[i] = 100000 + i;
    test::client_peer_t remover(layout_.client_socket);
    test::client_peer_t ordinary(layout_.client_socket);
    // A request queued behind a removal waits for the removal; with nobody subscribed, for
    // nothing else.
    auto remove_and_ask = [&] {
        const auto sent = std::chrono::steady_clock::now();
        remover.send(test::with_ids(ty::ClientMessage::REMOVE_EVENTS, ids));
        EXPECT_FALSE(ordinary.request(test::load_ids_request(), 120s).has_error());
        return test::seconds_since(sent);
    };
    const double alone = remove_and_ask();

    test::subscribers_t readers(layout_.client_socket, 200);
    std::vector<std::unique_ptr<test::client_peer_t>> silent;
    for (int i = 0; i < 100; ++i) {
        silent.push_back(std::make_unique<test::client_peer_t>(layout_.client_socket));
        silent.back()->subscribe();
    }
    const double announced = remove_and_ask();
    // Two seconds of margin for a loaded or sanitized build; a copy per subscriber took
    // gigabytes and seconds more.
    EXPECT_LT(announced, alone + 2.0) << "answered after " << announced << " s with 300 "
                                      << "subscribers, after " << alone << " s without";

    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (readers.removed_at_least(count) < 200 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(readers.removed_at_least(count), 200u);
    EXPECT_TRUE(keeld_.process().running());
    if (test::memory_figures_meaningful) {
        const auto memory = test::memory_of(pid_);
        EXPECT_LT(memory.peak_rss, start_memory_.rss + 300 * test::mib_in_kb)
            << "peak resident memory " << memory.peak_rss << " kB";
    }
}

TEST_F(fault_fan_out_test, postd_connections_with_large_events_wait_in_their_sockets) {
    start();
    const std::size_t connections = 60;
    const std::size_t per_connection = 3;
    std::vector<std::thread> writers;
    std::atomic<std::size_t> written{0};
    std::atomic<int> closed{0};
    for (std::size_t c = 0; c < connections; ++c) {
        writers.emplace_back([&, c] {
            try {
                test::postd_peer_t postd(layout_.postd_socket);
                for (std::size_t n = 0; n < per_connection; ++n) {
                    ty::MailEvent event = test::numbered_mail_event(c * per_connection + n);
                    event.set_incident_text(std::string(5 << 20, static_cast<char>('a' + n)));
                    postd.send(event);
                    ++written;
                }
                // Open until the daemon has read everything: a close would show then.
                if (postd.wait_closed(1s))
                    ++closed;
            } catch (const std::exception&) {
                ++closed;
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    const std::size_t total = connections * per_connection;
    EXPECT_EQ(written.load(), total);
    EXPECT_EQ(closed.load(), 0);

    // Every event was stored: ids are never reused, so the newest one counts them, whatever
    // the size limit has removed since.
    test::client_peer_t client(layout_.client_socket);
    std::uint64_t newest = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (newest < total && std::chrono::steady_clock::now() < deadline) {
        const auto ids = client.request(test::load_ids_request(), 60s);
        newest = ids.event_ids_size() ? ids.event_ids(0) : 0;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(newest, total);
    EXPECT_EQ(keeld_.process().log().find("Warning: "), std::string::npos)
        << keeld_.process().log();
    if (test::memory_figures_meaningful) {
        const auto memory = test::memory_of(pid_);
        EXPECT_LT(memory.peak_rss, start_memory_.rss + 400 * test::mib_in_kb)
            << "peak resident memory " << memory.peak_rss << " kB";
    }
}

}  // namespace
