// Signals under load: SIGHUP and then SIGTERM arrive while PostD streams events and a client
// keeps asking. The daemon re-requests its configuration on each SIGHUP, ends with status 107
// on SIGTERM, and every event it announced is in the store at the next start.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/client_peer.h"
#include "support/keeld_session.h"
#include "support/postd_writer.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(fault_signals_test, sighup_and_sigterm_under_load_lose_nothing_announced) {
    test::memory_dir_t root;
    test::daemon_layout_t layout(root.path());
    const ov::TallyDConfig config = test::make_config(layout, ov::LOG_LEVEL_NOTICE);
    std::map<std::uint64_t, ty::Event> announced;
    {
        test::keeld_session_t keeld(layout);
        keeld.start(config);
        test::client_peer_t subscriber(layout.client_socket);
        subscriber.subscribe();

        // A client that keeps loading while the signals arrive.
        std::atomic<bool> stop{false};
        std::atomic<int> answered{0};
        std::thread asker([&] {
            try {
                test::client_peer_t client(layout.client_socket);
                ty::ClientMessage request = test::load_ids_request();
                while (!stop) {
                    const auto reply = client.request(request, 30s);
                    if (!reply.has_error())
                        ++answered;
                }
            } catch (const std::exception&) {
                // The daemon went away at SIGTERM.
            }
        });
        test::postd_writer_t postd(layout.postd_socket, 0, 1000000);

        ASSERT_TRUE(subscriber.read_until([&] { return !subscriber.added().empty(); }, 60s));
        std::uint32_t revision = 1;
        for (int i = 0; i < 3; ++i) {
            subscriber.read_until([] { return false; }, 300ms);
            keeld.process().signal(SIGHUP);
            test::keeld_session_t::expect_tag(keeld.next(),
                                              test::keeld_message_t::GET_CONFIG_REQUEST);
            keeld.apply(config, ++revision);
        }
        subscriber.read_until([] { return false; }, 300ms);
        keeld.process().signal(SIGTERM);
        EXPECT_EQ(keeld.process().wait_exit(), 107);
        subscriber.read_until([] { return false; }, 2s);
        stop = true;
        asker.join();
        postd.stop();

        EXPECT_GT(answered.load(), 0);
        EXPECT_GT(subscriber.added().size(), 0u);
        EXPECT_EQ(subscriber.alarms(), 0);
        EXPECT_NE(keeld.process().log().find("Termination signal received, exiting..."),
                  std::string::npos);
        announced = subscriber.added();
    }

    test::keeld_session_t keeld(layout);
    keeld.start(config);
    test::client_peer_t client(layout.client_socket);
    const auto ids = client.request(test::load_ids_request());
    std::set<std::uint64_t> stored(ids.event_ids().begin(), ids.event_ids().end());
    for (const auto& entry : announced)
        EXPECT_TRUE(stored.count(entry.first)) << "announced event " << entry.first << " is lost";
}

}  // namespace
