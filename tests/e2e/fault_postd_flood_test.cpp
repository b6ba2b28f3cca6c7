// PostD sends far faster than the store can write: the daemon must let PostD wait in its
// socket rather than queue the whole burst in memory, and still store every event.

#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/client_peer.h"
#include "support/keeld_session.h"
#include "support/mail_events.h"
#include "support/postd_peer.h"
#include "support/postd_writer.h"
#include "support/proc_status.h"
#include "support/watched_daemon.h"

namespace {

using namespace std::chrono_literals;

// Holds the write lock of a store file, so that the daemon's worker waits on its first insert.
class write_lock_t {
public:
    explicit write_lock_t(const std::string& file) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK)
            throw std::runtime_error("cannot open " + file);
        if (sqlite3_exec(db_, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot lock " + file);
    }
    ~write_lock_t() { release(); }
    void release() {
        if (db_) {
            sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
            sqlite3_close(db_);
            db_ = nullptr;
        }
    }

private:
    sqlite3* db_ = nullptr;
};

// Writes without blocking until the socket takes no more for `quiet`; returns the bytes taken.
std::size_t write_until_refused(int fd, const std::string& bytes, std::chrono::milliseconds quiet) {
    std::size_t taken = 0;
    auto last_progress = std::chrono::steady_clock::now();
    while (taken < bytes.size() && std::chrono::steady_clock::now() - last_progress < quiet) {
        const ssize_t n =
            ::send(fd, bytes.data() + taken, bytes.size() - taken, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            last_progress = std::chrono::steady_clock::now();
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            throw std::runtime_error("send failed");
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    return taken;
}

TEST(fault_postd_flood_test, stalled_store_makes_postd_wait_and_loses_nothing) {
    test::watched_daemon_t watched;

    const std::uint64_t count = 3000;
    std::string burst;
    for (std::uint64_t n = 0; n < count; ++n)
        burst += test::postd_frame(test::numbered_mail_event(n));

    write_lock_t lock(watched.layout.store_dir + "/events.db");
    const std::uint64_t rss_before = test::proc_status_kb(watched.keeld.process().pid(), "VmRSS");
    test::unix_client_t postd(watched.layout.postd_socket);
    // What the kernel holds for the daemon then does not depend on the machine's defaults.
    const int send_buffer = 64 * 1024;
    ::setsockopt(postd.fd(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    const std::size_t taken = write_until_refused(postd.fd(), burst, 2s);
    const std::uint64_t rss_held = test::proc_status_kb(watched.keeld.process().pid(), "VmRSS");

    // With the store stalled the daemon reads a bounded number of events (256 of about 300
    // bytes here) and then stops; the socket holds some more, the rest stays with PostD.
    EXPECT_LT(taken, burst.size() / 2) << "the daemon read " << taken << " of " << burst.size()
                                       << " bytes while its store was stalled";
    if (test::memory_figures_meaningful) {
        EXPECT_LT(rss_held, rss_before + 32 * 1024)
            << "resident memory grew from " << rss_before << " kB to " << rss_held << " kB";
    }

    lock.release();
    test::write_all(postd.fd(), burst.data() + taken, burst.size() - taken);
    ASSERT_TRUE(
        watched.client.read_until([&] { return watched.client.added().size() == count; }, 600s))
        << watched.client.added().size() << " of " << count << " events announced";

    const auto ids = watched.client.request(test::load_ids_request());
    EXPECT_EQ(ids.event_ids_size(), static_cast<int>(count));
    EXPECT_TRUE(watched.client.removed().empty());
    EXPECT_TRUE(watched.keeld.process().running());
}

// A subscription written right behind a load takes effect when it arrives, not once the load
// is answered: however fast PostD writes, every event that the load did not see is announced.
TEST(fault_postd_flood_test, subscription_behind_a_load_misses_no_later_event) {
    test::memory_dir_t root;
    test::daemon_layout_t layout(root.path());
    test::keeld_session_t keeld(layout);
    keeld.start(test::make_config(layout, ov::LOG_LEVEL_WARNING));
    test::postd_writer_t postd(layout.postd_socket, 0, 100000000);
    // A reply of about 2 MB, more than a connection may have waiting before its next request
    // is read: the subscription comes while the client still reads it.
    ty::ClientMessage newest = test::load_by_filter(2000);
    newest.set_serial(1);
    const std::string load_and_subscribe =
        test::frame(newest.SerializeAsString()) +
        test::frame(test::subscribe_request().SerializeAsString());
    test::client_peer_t first(layout.client_socket);
    std::uint64_t serial = 0;
    for (;;) {
        const auto stored = first.request(test::load_by_filter(1), ++serial);
        if (stored.events_size() != 0 && stored.events(0).event_id() >= 2000)
            break;
        std::this_thread::sleep_for(10ms);
    }

    for (int round = 0; round < 20; ++round) {
        test::client_peer_t client(layout.client_socket);
        client.send_raw(load_and_subscribe);
        const auto loaded = client.response(1);
        ASSERT_EQ(loaded.events_size(), 2000);
        const std::uint64_t seen = loaded.events(0).event_id();
        // Every event stored before this load ran is announced ahead of its reply.
        const auto later = client.request(test::load_by_filter(1), 2);
        ASSERT_EQ(later.events_size(), 1);
        const std::uint64_t last = later.events(0).event_id();
        std::set<std::uint64_t> announced;
        for (const auto& message : client.notifications)
            for (const auto& event : message.events())
                announced.insert(event.event_id());
        std::vector<std::uint64_t> missed;
        for (std::uint64_t id = seen + 1; id <= last; ++id)
            if (!announced.count(id))
                missed.push_back(id);
        ASSERT_TRUE(missed.empty())
            << "round " << round << ": " << missed.size() << " of the " << last - seen
            << " events after " << seen << " were not announced, the first " << missed.front();
    }
    EXPECT_TRUE(keeld.process().running());
}

}  // namespace
