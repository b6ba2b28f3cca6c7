// Many connections: a thousand clients connected at once, a few hundred of them subscribed
// and never reading, while PostD streams events. The daemon must keep answering the clients
// that do read, and its memory must not grow with what the silent ones fail to take. Under a
// low descriptor limit, client connections must not keep PostD's out, nor may one local user
// take a socket's connections for itself. Under a high one, each socket holds no more than its
// cap, and idle connections cost little memory.

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/connection_limits.h"

#include "support/client_peer.h"
#include "support/fault_probes.h"
#include "support/hostile_peers.h"
#include "support/keeld_session.h"
#include "support/mail_events.h"
#include "support/postd_peer.h"
#include "support/postd_writer.h"
#include "support/proc_status.h"
#include "support/temp_dir.h"
#include "support/user_process.h"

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
    std::vector<std::unique_ptr<test::client_peer_t>> clients;
    for (int i = 0; i < connections; ++i) {
        clients.push_back(std::make_unique<test::client_peer_t>(layout.client_socket));
        if (i < silent_subscribers)
            clients.back()->send(test::subscribe_request());
    }
    test::client_peer_t reader(layout.client_socket);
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

// Clients that fill the daemon up to its descriptor limit must leave room for PostD's
// connections: the client socket stops accepting earlier than the PostD socket.
TEST(fault_many_connections_test, client_connections_leave_room_for_new_postd_connections) {
    if (!test::raise_descriptor_limit(1024))
        GTEST_SKIP() << "cannot raise the descriptor limit to 1024";
    test::memory_dir_t root;
    test::daemon_layout_t layout(root.path());
    test::keeld_options_t options;
    options.descriptor_limit = 256;
    test::keeld_session_t keeld(layout, options);
    keeld.start(test::make_config(layout, ov::LOG_LEVEL_WARNING));
    test::client_peer_t reader(layout.client_socket);
    reader.subscribe();

    // More than the daemon can take; those it does not accept wait in the backlog, or are
    // closed when their user holds its share.
    std::vector<std::unique_ptr<test::unix_client_t>> clients;
    for (int i = 0; i < 250; ++i)
        clients.push_back(std::make_unique<test::unix_client_t>(layout.client_socket));
    // Root has no share of connections: the client socket's reserve stops it.
    const bool as_root = ::getuid() == 0;
    ASSERT_TRUE(keeld.process().wait_for_log(as_root ? "descriptors are free" : "its share"))
        << keeld.process().log();

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<test::postd_writer_t>> postd;
    for (int c = 0; c < 3; ++c)
        postd.push_back(std::make_unique<test::postd_writer_t>(layout.postd_socket, c * 20, 20));
    EXPECT_TRUE(reader.read_until([&] { return reader.added().size() == 60; }, 30s))
        << reader.added().size() << " of 60 events announced";
    EXPECT_LT(test::seconds_since(start), 20.0);
    if (as_root) {
        EXPECT_EQ(test::count_of(keeld.process().log(), "fewer than 64 descriptors are free"), 1u)
            << keeld.process().log();
    }
    EXPECT_EQ(test::count_of(keeld.process().log(), "fewer than 32 descriptors are free"), 0u)
        << keeld.process().log();
    EXPECT_TRUE(keeld.process().running());
}

// One local user may take no more than half of what a socket's connections may have: the PostD
// socket stays open to another user.
TEST(fault_many_connections_test, one_user_holds_at_most_half_of_a_sockets_connections) {
    if (::getuid() != 0)
        GTEST_SKIP() << "connecting as two users needs root";
    test::memory_dir_t root;
    // The peers' users reach the sockets.
    ::chmod(root.path().c_str(), 0711);
    test::daemon_layout_t layout(root.path());
    test::keeld_options_t options;
    options.descriptor_limit = 256;
    test::keeld_session_t keeld(layout, options);
    keeld.start(test::make_config(layout, ov::LOG_LEVEL_WARNING));
    test::client_peer_t reader(layout.client_socket);
    reader.subscribe();

    const int count = 150;
    test::user_peer_t greedy(65534, layout.postd_socket, count);
    const int closed = greedy.closed();
    ASSERT_GE(closed, 0) << "the first user could not connect";
    const int held = count - closed;
    // About (256 - its own descriptors - 32) / 2.
    EXPECT_GT(held, 64);
    EXPECT_LE(held, 128);
    EXPECT_TRUE(keeld.process().wait_for_log("user 65534 holds " + std::to_string(held) +
                                             " connections, its share"))
        << keeld.process().log();

    // Another user's connections are taken, and their events stored.
    test::user_peer_t other(65533, layout.postd_socket, 5,
                            test::postd_frame(test::numbered_mail_event(1)));
    EXPECT_EQ(other.closed(), 0);
    EXPECT_TRUE(reader.read_until([&] { return reader.added_count() == 5; }, 20s))
        << reader.added_count() << " of 5 events announced";
    EXPECT_TRUE(keeld.process().running());
}

// Both sockets filled to their caps under a descriptor limit far above them: one user takes
// half of what the cap leaves to users other than root, a second half of the rest, and a third
// still finds room; root gets in, PostD's connection first, until the cap, beyond which its
// connections are closed too. Idle connections at both caps stay within the memory the cap is
// chosen for, and PostD's events are still stored.
TEST(fault_many_connections_test, each_socket_holds_at_most_its_cap_and_root_still_gets_in) {
    if (::getuid() != 0)
        GTEST_SKIP() << "filling a socket to its cap takes connections of several users: root";
    using limits_t = ty::connection_limits_t;
    const int cap = static_cast<int>(limits_t::max_socket_connections);
    const int room = cap - static_cast<int>(limits_t::root_connections);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < static_cast<rlim_t>(2 * cap + 1024))
        GTEST_SKIP() << "the hard descriptor limit " << limit.rlim_max
                     << " leaves no room for both sockets at their caps";
    // Each peer process holds a share and some; the daemon raises its own limit to the hard one.
    ASSERT_TRUE(test::raise_descriptor_limit(static_cast<rlim_t>(cap)));
    test::memory_dir_t root;
    ::chmod(root.path().c_str(), 0711);
    test::daemon_layout_t layout(root.path());
    test::keeld_session_t keeld(layout);
    keeld.start(test::make_config(layout, ov::LOG_LEVEL_WARNING));
    const pid_t pid = keeld.process().pid();
    test::client_peer_t reader(layout.client_socket);
    reader.subscribe();
    const test::memory_t start = test::memory_of(pid);

    // Each user asks for more than half of the room: the first gets half of it, the second half
    // of what the first leaves, and the third's few all get in.
    const int beyond = 100;
    const int asked = room / 2 + beyond;
    const int latecomers = 10;
    test::socket_crowd_t crowd(layout.postd_socket, layout.client_socket, asked, latecomers);
    ASSERT_TRUE(crowd.connected()) << "a peer could not connect";
    const auto two_users_take = [](int others, int room) {
        const int first = (room - others) / 2;
        return first + (room - others - first) / 2;
    };
    EXPECT_EQ(crowd.users_closed().postd, 2 * asked - two_users_take(0, room));
    // The reader is root's, and counts among the others.
    EXPECT_EQ(crowd.users_closed().clients, 2 * asked - two_users_take(1, room));
    EXPECT_EQ(crowd.latecomers_closed().postd, 0);
    EXPECT_EQ(crowd.latecomers_closed().clients, 0);

    // Root's PostD gets in; root's connections then fill each socket to its cap, and no more.
    test::postd_peer_t postd(layout.postd_socket);
    const int postd_left = cap - crowd.held().postd - 1;
    const int clients_left = cap - crowd.held().clients - 1;
    const auto root_closed = crowd.fill_with_root(postd_left + beyond, clients_left + beyond);
    EXPECT_EQ(root_closed.postd, beyond);
    EXPECT_EQ(root_closed.clients, beyond);

    // Every idle connection at both caps within 2 kB, about twice what one takes.
    const test::memory_t full = test::memory_of(pid);
    const std::uint64_t bound_kb = 2 * static_cast<std::uint64_t>(2 * cap);
    if (test::memory_figures_meaningful) {
        EXPECT_LT(full.rss, start.rss + bound_kb)
            << "resident memory grew from " << start.rss << " kB to " << full.rss << " kB for "
            << 2 * cap << " connections: " << (full.rss - start.rss) * 1024 / (2 * cap)
            << " bytes each";
    }

    const int events = 20;
    for (int n = 0; n < events; ++n)
        postd.send(test::numbered_mail_event(static_cast<std::uint64_t>(n)));
    EXPECT_TRUE(reader.read_until([&] { return reader.added_count() == events; }, 30s))
        << reader.added_count() << " of " << events << " events announced";

    const std::string log = keeld.process().log();
    for (const std::string* path : {&layout.postd_socket, &layout.client_socket}) {
        const std::string server = "Server on \"" + *path + "\": ";
        EXPECT_NE(log.find(server + "user 6553"), std::string::npos) << log;
        EXPECT_NE(log.find(server + std::to_string(cap) + " connections, its cap;"),
                  std::string::npos)
            << log;
    }
    EXPECT_TRUE(keeld.process().running());
}

}  // namespace
