// Corruption during operation: the store file's header is overwritten while the daemon runs.
// The next read finds the file broken; the store moves to the next version, subscribed clients
// get EVENTS_ALARM, and intake goes on in the new file.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/client_requests.h"
#include "support/fault_probes.h"
#include "support/keeld_session.h"
#include "support/postd_writer.h"
#include "support/watched_daemon.h"

namespace {

using namespace std::chrono_literals;

// Overwrites the first `size` bytes of a file, as a stray write would.
void overwrite_header(const std::string& file, std::size_t size) {
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << file;
    const std::string garbage(size, '\x5a');
    ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), 0), static_cast<ssize_t>(size));
    ::close(fd);
}

TEST(fault_corruption_test, overwritten_header_moves_the_store_to_the_next_version) {
    test::watched_daemon_t watched;
    {
        test::postd_writer_t postd(watched.layout.postd_socket, 0, 5);
        ASSERT_TRUE(
            watched.client.read_until([&] { return watched.client.added().size() == 5; }, 60s));
    }

    overwrite_header(watched.layout.store_dir + "/events.db", 100);
    ty::ClientMessage load;
    load.set_tag(ty::ClientMessage::LOAD_EVENTS_REQUEST);
    load.mutable_filter();
    load.set_limit(10);
    const auto reply = watched.client.request(load);
    EXPECT_TRUE(reply.has_error()) << "a load from the overwritten file succeeded";
    ASSERT_TRUE(watched.client.read_until([&] { return watched.client.alarms() > 0; }, 30s))
        << "no EVENTS_ALARM";
    EXPECT_EQ(test::store_files(watched.layout.store_dir),
              (std::vector<std::string>{"events.db", "events_1.db"}));
    // The log says where the five events went (once: checked at the end).
    const std::string set_aside = "Error: Incident store: Database \"" + watched.layout.store_dir +
                                  "/events.db\" is set aside as a broken store, its events are no "
                                  "longer served; new events go to \"" +
                                  watched.layout.store_dir + "/events_1.db\"\n";
    EXPECT_TRUE(watched.keeld.process().wait_for_log(set_aside)) << watched.keeld.process().log();

    // Intake goes on, into the new file; an alarm ends the subscription.
    watched.client.subscribe();
    {
        test::postd_writer_t postd(watched.layout.postd_socket, 100, 3);
        ASSERT_TRUE(
            watched.client.read_until([&] { return watched.client.added_count() == 8; }, 60s))
            << watched.client.added_count() << " events announced; the daemon's log:\n"
            << watched.keeld.process().log();
    }
    const auto ids = watched.client.request(test::load_ids_request());
    EXPECT_EQ(ids.event_ids_size(), 3);
    EXPECT_EQ(watched.client.alarms(), 1);
    EXPECT_EQ(test::count_of(watched.keeld.process().log(), set_aside), 1u);
    EXPECT_TRUE(watched.keeld.process().running());
}

}  // namespace
