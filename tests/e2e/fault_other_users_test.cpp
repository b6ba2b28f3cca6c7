// Clients of two local users: whatever one user's connections make the daemon hold, or hold
// back, must not keep out or close another user's requests. Connecting as a second user takes
// root.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/client_peer.h"
#include "support/client_requests.h"
#include "support/frame_io.h"
#include "support/hostile_peers.h"
#include "support/mail_events.h"
#include "support/measured_daemon.h"
#include "support/postd_peer.h"
#include "support/reply_readers.h"
#include "support/user_process.h"

namespace {

using namespace std::chrono_literals;
using connections_t = std::vector<std::unique_ptr<test::unix_client_t>>;
using clock_type = std::chrono::steady_clock;

// The user whose connections misbehave; the test's own (root) is the other one. It needs no
// entry in the user database.
constexpr uid_t crowding_user = 65533;

class fault_other_users_test : public test::measured_daemon_test_t {
protected:
    void SetUp() override {
        if (::getuid() != 0)
            GTEST_SKIP() << "connecting as a second local user takes root";
        // The other user reaches the sockets.
        ASSERT_EQ(::chmod(root_.path().c_str(), 0711), 0);
    }
};

// The lines of `log` that contain `text`.
std::vector<std::string> lines_with(const std::string& log, const std::string& text) {
    std::vector<std::string> found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    return found;
}

// Six clients of one user each ask for a reply of about 60 MB and take it at about 100 kB/s:
// together more than the output budget, and so slowly that the budget stays exceeded for
// minutes. The user's own requests wait meanwhile; another user's request goes into the store
// at once, and the readers, neither silent nor closed, get their replies in full.
TEST_F(fault_other_users_test, slow_readers_of_one_user_do_not_keep_out_another_users_request) {
    start();
    // Sixty times one event of about 1 MB: a reply of nearly the largest frame.
    test::postd_peer_t postd(layout_.postd_socket);
    ty::MailEvent large = test::numbered_mail_event(1);
    large.set_incident_text(std::string(1000000, 'x'));
    postd.send(large);
    test::client_peer_t other(layout_.client_socket);
    std::uint64_t id = 0;
    for (const auto until = clock_type::now() + 30s; id == 0 && clock_type::now() < until;) {
        const auto ids = other.request(test::load_ids_request());
        if (ids.event_ids_size() != 0)
            id = ids.event_ids(0);
        else
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(id, 0u) << "the event was not stored";

    const connections_t readers = test::connect_as_user(crowding_user, layout_.client_socket, 6);
    ty::ClientMessage load = test::load_by_ids_request(std::vector<std::uint64_t>(60, id));
    load.set_serial(1);
    for (const auto& reader : readers)
        test::write_frame(reader->fd(), load);
    const auto asked = clock_type::now();
    test::reply_readers_t reading(readers, 256 << 10, 2s, asked + 50s);

    // By then the replies built hold more than the budget, and the readers have taken little.
    std::this_thread::sleep_until(asked + 8s);
    const auto sent = clock_type::now();
    std::optional<ty::ServerMessage> answer;
    try {
        answer = other.request(test::load_ids_request(), 20s);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    const double waited = test::seconds_since(sent);
    std::cout << "another user's request answered in " << waited << " s, while the readers had "
              << reading.taken_slowly() << " bytes of their replies" << std::endl;
    EXPECT_LT(waited, 5.0);
    if (answer) {
        EXPECT_EQ(answer->event_ids_size(), 1);
    }

    reading.finish();
    for (std::size_t i = 0; i < readers.size(); ++i) {
        const auto reply = reading.reply(i);
        ASSERT_TRUE(reply) << "reader " << i << (reading.closed(i) ? " was closed" : " is short")
                           << "\n"
                           << keeld_.process().log();
        EXPECT_EQ(reply->serial(), 1u);
        EXPECT_FALSE(reply->has_error()) << reply->error().ShortDebugString();
        EXPECT_EQ(reply->events_size(), 60);
    }
    if (test::memory_figures_meaningful) {
        // The budget's worst case for two users: 256 MiB x (1 + 1/2) and a reply of each.
        const auto memory = test::memory_of(pid_);
        std::cout << "peak resident memory " << memory.peak_rss / test::mib_in_kb << " MiB, "
                  << start_memory_.rss / test::mib_in_kb << " MiB at the start" << std::endl;
        EXPECT_LT(memory.peak_rss, start_memory_.rss + (384 + 2 * 64) * test::mib_in_kb)
            << "peak resident memory " << memory.peak_rss << " kB, " << start_memory_.rss
            << " kB at the start";
    }
    EXPECT_TRUE(keeld_.process().running());
}

// One user's connections each hold most of a frame of 200 kB, until client input passes its
// cap. Another user's load by 25,000 ids and removal of about 300 kB arrive then, on one
// connection that holds more than any one of the first user's: they are carried out, that
// connection stays open, and it is the first user's connections that are closed, until their
// unfinished frames no longer crowd the input.
TEST_F(fault_other_users_test, one_users_unfinished_frames_do_not_close_another_users_request) {
    if (!test::raise_descriptor_limit(4096))
        GTEST_SKIP() << "cannot raise the descriptor limit to 4096";
    // Debug logging names the connection of each request.
    start(1, 0, ov::LOG_LEVEL_DEBUG);
    test::client_peer_t other(layout_.client_socket);
    other.subscribe();

    // 190,000 bytes of a frame of 200,000 on each: 1,500 of them would hold about 290 MiB.
    const std::uint32_t length = 200000;
    const connections_t crowd =
        test::unfinished_frames_of_user(crowding_user, layout_.client_socket, 1500, length, 190000);
    const auto crowded = clock_type::now();
    const std::string cap_closure = "bytes of unfinished input were the most";
    ASSERT_TRUE(keeld_.process().wait_for_log(cap_closure, 30s)) << "the cap was not reached";

    // The removal takes a larger read buffer than any one of the crowd's frames: the largest
    // connection of all is the other user's.
    ty::ClientMessage load = test::load_of_first_ids(25000);
    load.set_serial(1);
    const std::string removal_frame =
        test::frame(test::removal_among_unknown_ids(1, 75000).SerializeAsString());
    ASSERT_GT(removal_frame.size(), length + 4);
    const auto sent = clock_type::now();
    try {
        other.send_raw(test::frame(load.SerializeAsString()) + removal_frame);
        EXPECT_EQ(other.response(1, 30s).tag(), ty::ServerMessage::LOAD_EVENTS_RESPONSE);
        std::cout << "the other user's load answered in " << test::seconds_since(sent) << " s"
                  << std::endl;
        const auto removal = other.notification(ty::ServerMessage::EVENTS_REMOVED, 30s);
        ASSERT_GT(removal.event_ids_size(), 0);
        EXPECT_EQ(removal.event_ids(0), 1u);
        // Still open, and the event gone.
        EXPECT_EQ(other.request(test::load_ids_request(), 30s).event_ids_size(), 0);
    } catch (const std::exception& e) {
        FAIL() << "the other user's connection: " << e.what() << " after "
               << test::seconds_since(sent) << " s";
    }

    // Unfinished frames that stopped arriving are closed by the frame rule, until what is left
    // of them holds no more than half the cap.
    const std::uint64_t half_cap_frames = (128 << 20) / (length + 4);
    while (crowd.size() - test::hung_up(crowd) > half_cap_frames &&
           test::seconds_since(crowded) < 30)
        std::this_thread::sleep_for(100ms);
    const std::size_t closed = test::hung_up(crowd);
    EXPECT_LE(crowd.size() - closed, half_cap_frames);

    // The other user's connection is named in the log by its requests, and in no Warning: every
    // connection closed with one was the crowding user's.
    const std::string log = keeld_.process().log();
    const auto requests = lines_with(log, "--> REMOVE_EVENTS");
    ASSERT_EQ(requests.size(), 1u) << log;
    const std::size_t named = requests[0].find("Client 0x");
    ASSERT_NE(named, std::string::npos) << requests[0];
    const std::string name = requests[0].substr(named, requests[0].find(':', named) - named + 1);
    for (const std::string& warning : lines_with(log, "Warning: "))
        EXPECT_EQ(warning.find(name), std::string::npos) << warning;
    const std::size_t by_cap = lines_with(log, cap_closure).size();
    const std::size_t by_rule = lines_with(log, "while client input neared its cap").size();
    std::cout << "of 1500 connections of the crowding user, " << closed << " were closed after "
              << test::seconds_since(crowded) << " s: " << by_cap << " by the cap, " << by_rule
              << " by the frame rule" << std::endl;
    EXPECT_TRUE(keeld_.process().running());
}

}  // namespace
