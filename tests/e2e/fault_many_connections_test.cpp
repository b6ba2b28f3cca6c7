// Many connections: a thousand clients connected at once, a few hundred of them subscribed
// and never reading, while PostD streams events. The daemon must keep answering the clients
// that do read, and its memory must not grow with what the silent ones fail to take.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fault_peers.h"
#include "support/hostile_peers.h"
#include "support/keeld_session.h"

namespace {

using namespace std::chrono_literals;

TEST(fault_many_connections_test, silent_clients_do_not_stall_or_bloat_the_daemon) {
    if (!test::raise_descriptor_limit(4096))
        GTEST_SKIP() << "cannot raise the descriptor limit to 4096";
    test::memory_dir_t root;
    test::daemon_layout_t layout(root.path());
    test::keeld_session_t keeld(layout);
    keeld.start(test::make_config(layout, ov::LOG_LEVEL_WARNING));
    const pid_t pid = keeld.process().pid();

    const int connections = 1000;
    const int silent_subscribers = 300;
    std::vector<std::unique_ptr<test::announcement_client_t>> clients;
    for (int i = 0; i < connections; ++i) {
        clients.push_back(std::make_unique<test::announcement_client_t>(layout.client_socket));
        if (i < silent_subscribers) {
            ty::ClientMessage subscribe;
            subscribe.set_tag(ty::ClientMessage::SUBSCRIBE_TO_EVENTS);
            test::write_frame(clients.back()->fd(), subscribe);
        }
    }
    test::announcement_client_t reader(layout.client_socket);
    reader.subscribe();
    // Every connection is in place once the last one answers.
    clients.back()->request(test::load_ids_request());
    const std::uint64_t rss_start = test::proc_status_kb(pid, "VmRSS");

    const std::uint64_t events = 3000;
    test::postd_writer_t postd(layout.postd_socket, 0, events);
    std::uint64_t peak = rss_start;
    int answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (reader.added().size() < events && std::chrono::steady_clock::now() < deadline) {
        // Connected clients other than the silent ones are answered throughout.
        auto& asker = *clients[silent_subscribers + answered % (connections - silent_subscribers)];
        const auto reply = asker.request(test::load_ids_request(), 60s);
        EXPECT_FALSE(reply.has_error());
        ++answered;
        reader.read_until([] { return false; }, 20ms);
        peak = std::max(peak, test::proc_status_kb(pid, "VmRSS"));
    }
    EXPECT_EQ(reader.added().size(), events);
    EXPECT_GT(answered, 0);
    // What the silent subscribers did not take (events x subscribers, about 100 MB here) must
    // not pile up in the daemon.
    if (test::memory_figures_meaningful) {
        EXPECT_LT(peak, rss_start + 64 * 1024)
            << "resident memory grew from " << rss_start << " kB to " << peak << " kB";
    }
    EXPECT_TRUE(keeld.process().running());
}

}  // namespace
