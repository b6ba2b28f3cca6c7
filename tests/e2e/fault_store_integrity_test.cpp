// What must never cost the history: descriptors running out, a file emptied or stripped of a
// table under the daemon, one absurd event, a reduction interrupted by a crash, and a stop in
// the middle of a burst.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/client_peer.h"
#include "support/fault_probes.h"
#include "support/keeld_session.h"
#include "support/mail_events.h"
#include "support/postd_peer.h"
#include "support/postd_writer.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"
#include "support/watched_daemon.h"

namespace {

using namespace std::chrono_literals;

void send_events(test::postd_peer_t& postd, std::uint64_t first, std::uint64_t count) {
    for (std::uint64_t n = first; n < first + count; ++n)
        postd.send(test::numbered_mail_event(n));
}

// Connects without waiting; false once the daemon's backlog takes no more.
bool connect_without_waiting(const std::string& path, std::vector<int>& held) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    held.push_back(fd);
    return true;
}

// Connections that take every descriptor the daemon may have must not starve its store: the
// intact file is kept, events go on being stored, and nothing needs a restart.
TEST(fault_store_integrity_test, connections_cannot_starve_the_store_of_descriptors) {
    test::memory_dir_t root;
    test::daemon_layout_t layout(root.path());
    test::keeld_options_t options;
    options.descriptor_limit = 256;
    test::keeld_session_t keeld(layout, options);
    keeld.start(test::make_config(layout, ov::LOG_LEVEL_WARNING));

    test::client_peer_t client(layout.client_socket);
    client.subscribe();
    test::postd_peer_t postd(layout.postd_socket);
    send_events(postd, 0, 50);
    ASSERT_TRUE(client.read_until([&] { return client.added().size() == 50; }, 60s));

    // Connections until the daemon takes no more: the accepted ones hold descriptors, the rest
    // wait in the backlog until it is full.
    const std::string stopped = "descriptors are free, accepting again when more are";
    std::vector<int> flood;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (connect_without_waiting(layout.client_socket, flood))
            continue;
        if (keeld.process().log().find(stopped) != std::string::npos)
            break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(keeld.process().log().find(stopped), std::string::npos) << keeld.process().log();
    ASSERT_GT(flood.size(), 200u);

    // Events arriving meanwhile are stored, in the same file, and the old ones still load.
    send_events(postd, 50, 20);
    ASSERT_TRUE(client.read_until([&] { return client.added().size() == 70; }, 60s))
        << keeld.process().log();
    EXPECT_EQ(client.request(test::load_ids_request()).event_ids_size(), 70);

    for (int fd : flood)
        ::close(fd);
    {
        test::postd_writer_t late(layout.postd_socket, 70, 10);
        ASSERT_TRUE(client.read_until([&] { return client.added().size() == 80; }, 60s))
            << keeld.process().log();
    }
    EXPECT_EQ(test::store_files(layout.store_dir), std::vector<std::string>{"events.db"});
    const std::string log = keeld.process().log();
    EXPECT_EQ(log.find("Database error"), std::string::npos) << log;
    EXPECT_EQ(log.find("not stored"), std::string::npos) << log;
    EXPECT_EQ(keeld.stop(SIGTERM), std::optional<int>(107));
}

// A file emptied under the daemon, or stripped of a table by another connection, is a damaged
// store even though SQLite only reports a missing table: the daemon moves to a new file, tells
// its subscribers, and stores the next events there.
TEST(fault_store_integrity_test, a_store_emptied_or_stripped_under_the_daemon_is_replaced) {
    struct case_t {
        const char* name;
        void (*damage)(const std::string& file);
    };
    const case_t cases[] = {
        {"truncated to nothing",
         [](const std::string& file) { ASSERT_EQ(::truncate(file.c_str(), 0), 0); }},
        {"table dropped",
         [](const std::string& file) { test::sqlite_rows(file, "DROP TABLE rcpt_to;"); }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        test::watched_daemon_t watched;
        test::postd_peer_t postd(watched.layout.postd_socket);
        send_events(postd, 0, 5);
        ASSERT_TRUE(
            watched.client.read_until([&] { return watched.client.added().size() == 5; }, 60s));

        c.damage(watched.layout.store_dir + "/events.db");
        send_events(postd, 5, 1);
        ASSERT_TRUE(watched.client.read_until([&] { return watched.client.alarms() == 1; }, 30s))
            << "no EVENTS_ALARM\n"
            << watched.keeld.process().log();
        watched.client.subscribe();
        send_events(postd, 6, 3);
        ASSERT_TRUE(
            watched.client.read_until([&] { return watched.client.added_count() >= 8; }, 30s))
            << watched.keeld.process().log();
        // The event that met the damage was stored in the new file too.
        EXPECT_EQ(watched.client.request(test::load_ids_request()).event_ids_size(), 4);
        EXPECT_EQ(test::store_files(watched.layout.store_dir),
                  (std::vector<std::string>{"events.db", "events_1.db"}));
        EXPECT_NE(watched.keeld.process().log().find("Error: Incident store: Database error: "),
                  std::string::npos);
        EXPECT_EQ(watched.keeld.stop(SIGTERM), std::optional<int>(107));
    }
}

// One event with millions of rows is refused before anything is deleted for it, and the next
// event is not held up behind it.
TEST(fault_store_integrity_test, one_event_cannot_wipe_the_history) {
    test::memory_dir_t root;
    test::daemon_layout_t layout(root.path());
    test::keeld_session_t keeld(layout);
    ov::TallyDConfig config = test::make_config(layout, ov::LOG_LEVEL_WARNING);
    config.set_max_event_store_size(0);
    keeld.start(config);
    test::client_peer_t client(layout.client_socket);
    client.subscribe();
    test::postd_peer_t postd(layout.postd_socket);
    send_events(postd, 0, 500);
    ASSERT_TRUE(client.read_until([&] { return client.added().size() == 500; }, 120s));

    ty::MailEvent huge = test::numbered_mail_event(1000);
    for (int i = 0; i < 3000000; ++i)
        huge.add_rcpt_to("");
    const std::string bytes = test::postd_frame(huge);
    ASSERT_GT(bytes.size(), 6000000u);
    postd.send_raw(bytes);
    const auto sent = std::chrono::steady_clock::now();
    send_events(postd, 1001, 1);
    ASSERT_TRUE(client.read_until([&] { return client.added().size() == 501; }, 60s));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 15s);

    EXPECT_TRUE(client.removed().empty());
    EXPECT_EQ(client.request(test::load_ids_request()).event_ids_size(), 501);
    EXPECT_NE(keeld.process().log().find("Warning: Incident store: Event was not stored: Event "
                                         "would take 3000012 rows, at most 100000 are stored"),
              std::string::npos)
        << keeld.process().log();
    EXPECT_EQ(keeld.stop(SIGTERM), std::optional<int>(107));
}

// The deletions of a size reduction reach the subscribers in one notice before the file is
// repacked: a crash during the repack leaves no deleted event unannounced.
TEST(fault_store_integrity_test, deletions_are_announced_before_the_repack) {
    test::memory_dir_t root;
    test::daemon_layout_t layout(root.path());
    test::keeld_session_t keeld(layout);
    ov::TallyDConfig config = test::make_config(layout);
    config.set_max_event_store_size(200 << 20);
    keeld.start(config);
    test::client_peer_t client(layout.client_socket);
    client.subscribe();
    {
        // In batches that the subscriber takes as they come. The oldest events are small, so
        // that the reduction, which steps by the average event, takes several steps.
        test::postd_peer_t postd(layout.postd_socket);
        ASSERT_TRUE(test::send_announced(postd, client, 700,
                                         [](std::uint64_t n) { return n < 350 ? 1000 : 200000; }));
    }
    const std::string file = layout.store_dir + "/events.db";
    const std::set<std::uint64_t> before = test::stored_event_ids(file);

    // The smallest limit (52 MB with 4 kB pages) is below the 70 MB the file holds.
    config.set_max_event_store_size(0);
    keeld.send_config(2, config);
    ASSERT_TRUE(keeld.process().wait_for_log("Incident database: Repack database file", 60s));
    keeld.process().signal(SIGKILL);
    keeld.process().wait_exit();
    ASSERT_NE(keeld.process().log().find("Incident database: Database size reducing [2]: remove"),
              std::string::npos);

    client.read_until([] { return false; }, 2s);
    std::set<std::uint64_t> announced(client.removed().begin(), client.removed().end());
    const std::set<std::uint64_t> after = test::stored_event_ids(file);
    std::vector<std::uint64_t> deleted;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                        std::back_inserter(deleted));
    ASSERT_FALSE(deleted.empty());
    std::vector<std::uint64_t> unannounced;
    std::copy_if(deleted.begin(), deleted.end(), std::back_inserter(unannounced),
                 [&](std::uint64_t id) { return announced.count(id) == 0; });
    EXPECT_TRUE(unannounced.empty())
        << unannounced.size() << " of " << deleted.size() << " deleted events were not announced";
    EXPECT_EQ(client.removal_notices(), 1);
}

// A stop in the middle of a PostD burst stores every event the daemon read before it exits.
TEST(fault_store_integrity_test, a_stop_stores_every_event_read) {
    test::temp_dir_t root;  // on disk, so that inserts queue up behind their syncs
    test::daemon_layout_t layout(root.path());
    const ov::TallyDConfig config = test::make_config(layout);
    std::size_t read = 0;
    {
        test::keeld_session_t keeld(layout);
        keeld.start(config);
        test::postd_writer_t postd(layout.postd_socket, 0, 5000);
        ASSERT_TRUE(keeld.process().wait_for_log("Incident store: Mail event was inserted", 60s));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(keeld.stop(SIGTERM), std::optional<int>(107));
        const std::string log = keeld.process().log();
        EXPECT_EQ(log.find("not stored"), std::string::npos) << log;
        read = test::count_of(log, ": --> EVENT_NOTIFICATION");
        const std::size_t inserted = test::count_of(log, "Mail event was inserted");
        // Queued events were left when the signal came; they are stored all the same.
        EXPECT_LT(inserted, read);
    }
    ASSERT_GT(read, 0u);
    test::keeld_session_t keeld(layout);
    keeld.start(config);
    test::client_peer_t client(layout.client_socket);
    EXPECT_EQ(static_cast<std::size_t>(client.request(test::load_ids_request()).event_ids_size()),
              read);
    EXPECT_EQ(keeld.stop(SIGTERM), std::optional<int>(107));
}

}  // namespace
