// The configured daemon at work: mail events from PostD, terminations forwarded by KeelD, client
// requests and notifications, and peers that misbehave or leave early.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/client_peer.h"
#include "support/daemon_fixture.h"
#include "support/mail_events.h"
#include "support/postd_peer.h"

namespace {

using namespace std::chrono_literals;
using test::keeld_message_t;
using ty::ServerMessage;

// Each test starts a daemon through the fixture, connects scripted peers to its sockets, and
// judges it by the frames they receive, by closed connections and by its log. In the usual path a
// PostD peer or the KeelD session puts an event in, a subscribed client waits for EVENTS_ADDED,
// and load requests then read the store, so the wait makes the later counts dependable. Log checks
// name connections by number, so the order in which peers connect matters. A parameterized fixture
// runs one scenario over a table of bad frames.
class daemon_traffic_test : public test::daemon_fixture_t {};

// Built from constants alone, so a second call gives an identical record to compare with the
// stored one.
ty::UnexpectedAppTermination make_termination() {
    ty::UnexpectedAppTermination record;
    record.set_app(ov::APP_SCANNER);
    record.set_pid(4242);
    record.set_timestamp(1700000100);
    record.set_signo(11);
    record.set_version("2.1.0");
    return record;
}

// Only sends. Callers learn the outcome elsewhere, from a client notification or from the daemon's
// log.
void forward_termination(test::keeld_session_t& keeld) {
    ov::Keeld2TallyDMessage message;
    message.set_tag(ov::Keeld2TallyDMessage::UNEXPECTED_APP_TERMINATION);
    *message.mutable_unexpected_app_termination() = make_termination();
    keeld.send(message);
}

TEST_F(daemon_traffic_test, mail_event_reaches_every_subscriber) {
    launch_configured(test::make_config(layout_));
    test::client_peer_t first(layout_.client_socket);
    test::client_peer_t second(layout_.client_socket);
    // Connected like the other two but never subscribed, so its silence can be checked below.
    test::client_peer_t bystander(layout_.client_socket);
    first.subscribe();
    second.subscribe();

    test::postd_peer_t postd(layout_.postd_socket);
    const auto sent =
        test::addressed_mail_event("alice@example.org", "bob@example.net", 1700000000, 2048, true);
    postd.send(sent);

    for (auto* client : {&first, &second}) {
        const auto added = client->notification(ServerMessage::EVENTS_ADDED);
        // No request caused this message, so there is no serial to echo.
        EXPECT_FALSE(added.has_serial());
        // ASSERT, because events(0) below must not be read from an empty list.
        ASSERT_EQ(added.events_size(), 1);
        const auto& event = added.events(0);
        EXPECT_EQ(event.tag(), ty::EVENT_MAIL);
        // The daemon assigns the id, so the test can only require that it is not zero.
        EXPECT_GT(event.event_id(), 0u);
        EXPECT_EQ(event.timestamp(), 1700000000u);
        EXPECT_TRUE(event.is_incident());
        EXPECT_FALSE(event.is_accepted());
        // Comparing the serialized bytes covers the whole payload, including fields the test does
        // not name.
        EXPECT_EQ(event.GetExtension(ty::mail_event).SerializeAsString(), sent.SerializeAsString());
    }
    // Checked after both subscribers got theirs, so the daemon has already announced the event. A
    // passing run spends the full second here.
    EXPECT_FALSE(bystander.receive_within(1s)) << "a client that did not subscribe was notified";
    // PostD is never answered.
    std::string body;
    EXPECT_EQ(test::read_frame(postd.fd(), body, 1s), test::read_result_t::timeout);
    // Three clients connected earlier, yet this is PostD 0x1: the numbers run separately for each
    // kind of peer.
    EXPECT_TRUE(wait_for_log("PostD 0x1: --> EVENT_NOTIFICATION"));
}

TEST_F(daemon_traffic_test, forwarded_termination_is_stored_and_counted) {
    auto& keeld = launch_configured(test::make_config(layout_));
    test::client_peer_t client(layout_.client_socket);
    client.subscribe();

    forward_termination(keeld);
    // Waiting here also ensures that the event exists before the counts and the load below are
    // checked.
    const auto added = client.notification(ServerMessage::EVENTS_ADDED);
    ASSERT_EQ(added.events_size(), 1);
    EXPECT_EQ(added.events(0).tag(), ty::EVENT_UNEXPECTED_APP_TERMINATION);
    EXPECT_EQ(added.events(0).timestamp(), 1700000100u);
    EXPECT_EQ(added.events(0).GetExtension(ty::unexpected_app_termination).SerializeAsString(),
              make_termination().SerializeAsString());

    // Counted as one connection opened and one closed, while the one client stays open.
    bool counted = false;
    // The termination need not be in the first report that arrives, so up to ten are read,
    // stopping at the first whose out() is 1.
    for (int i = 0; i < 10 && !counted; ++i) {
        const auto stat = keeld.next_stat(10s);
        counted = stat.out() == 1;
        if (counted) {
            // The base of 1 is the subscribed client, still connected.
            EXPECT_EQ(stat.base(), 1u);
        }
    }
    EXPECT_TRUE(counted) << "no report counted the termination";
    // A single event in the store shows that the termination was kept once and that nothing else
    // was stored.
    const auto loaded = client.request(test::load_by_filter(10), 2);
    EXPECT_EQ(loaded.events_size(), 1);
}

TEST_F(daemon_traffic_test, termination_before_the_first_configuration_is_dropped) {
    auto& keeld = launch();
    // Taking the configuration request first proves that the daemon is running and still
    // unconfigured when the termination is sent.
    test::keeld_session_t::expect_tag(keeld.next(), keeld_message_t::GET_CONFIG_REQUEST);
    forward_termination(keeld);
    // Sent after the termination on the same session, so the daemon meets the two in that order.
    keeld.apply(test::make_config(layout_), 1);
    EXPECT_TRUE(wait_for_log("no store yet"));
    test::client_peer_t client(layout_.client_socket);
    // The store exists by now and is empty, so the early termination was not held back and stored
    // later.
    EXPECT_EQ(client.request(test::load_by_filter(10), 1).events_size(), 0);
}

TEST_F(daemon_traffic_test, client_loads_accepts_removes_and_reports) {
    launch_configured(test::make_config(layout_));
    test::client_peer_t watcher(layout_.client_socket);
    watcher.subscribe();
    test::postd_peer_t postd(layout_.postd_socket);
    std::vector<std::uint64_t> ids;
    // Senders s0, s1 and s2 get timestamps one second apart and 100 bytes each, and only s1 is an
    // incident. The expectations below follow from this: a limit of 2 returns s2 then s1, and the
    // incident filter finds s1.
    for (int i = 0; i < 3; ++i) {
        postd.send(test::addressed_mail_event("s" + std::to_string(i) + "@example.org",
                                              "r@example.net", 1700000000 + i, 100, i == 1));
        // Waiting after each send keeps one event per notification and makes ids[i] the id of mail
        // i.
        const auto added = watcher.notification(ServerMessage::EVENTS_ADDED);
        ASSERT_EQ(added.events_size(), 1);
        ids.push_back(added.events(0).event_id());
    }

    test::client_peer_t client(layout_.client_socket);
    // By filter: newest first, at most `limit`.
    auto reply = client.request(test::load_by_filter(2), 10);
    EXPECT_EQ(reply.tag(), ServerMessage::LOAD_EVENTS_RESPONSE);
    ASSERT_EQ(reply.events_size(), 2);
    EXPECT_EQ(reply.events(0).event_id(), ids[2]);
    EXPECT_EQ(reply.events(1).event_id(), ids[1]);

    // By ids.
    auto by_ids = test::with_ids(ty::ClientMessage::LOAD_EVENTS_REQUEST, {ids[0]});
    reply = client.request(by_ids, 11);
    ASSERT_EQ(reply.events_size(), 1);
    EXPECT_EQ(reply.events(0).GetExtension(ty::mail_event).mail_from(), "s0@example.org");

    // Ids of the incidents.
    ty::ClientMessage load_ids;
    load_ids.set_tag(ty::ClientMessage::LOAD_EVENT_IDS_REQUEST);
    // No limit is set here, though a load of whole events by filter needs one.
    load_ids.mutable_filter()->set_is_incident(true);
    reply = client.request(load_ids, 12);
    EXPECT_EQ(reply.tag(), ServerMessage::LOAD_EVENT_IDS_RESPONSE);
    ASSERT_EQ(reply.event_ids_size(), 1);
    EXPECT_EQ(reply.event_ids(0), ids[1]);

    // Accept and remove are announced to subscribers only.
    client.send(test::with_ids(ty::ClientMessage::ACCEPT_EVENTS, {ids[1]}));
    auto accepted = watcher.notification(ServerMessage::EVENTS_ACCEPTED);
    ASSERT_EQ(accepted.event_ids_size(), 1);
    EXPECT_EQ(accepted.event_ids(0), ids[1]);
    client.send(test::with_ids(ty::ClientMessage::REMOVE_EVENTS, {ids[0]}));
    auto removed = watcher.notification(ServerMessage::EVENTS_REMOVED);
    ASSERT_EQ(removed.event_ids_size(), 1);
    EXPECT_EQ(removed.event_ids(0), ids[0]);

    reply = client.request(test::load_by_filter(10), 13);
    // Removing ids[0] leaves ids[2] and ids[1], newest first, so index 1 is the event accepted
    // above.
    ASSERT_EQ(reply.events_size(), 2);
    EXPECT_TRUE(reply.events(1).is_accepted());
    EXPECT_TRUE(client.notifications.empty()) << "a client that did not subscribe was notified";

    // The report over everything stored.
    ty::ClientMessage report;
    report.set_tag(ty::ClientMessage::LOAD_EVENT_REPORT_REQUEST);
    report.mutable_report_filter()
        ->MutableExtension(ty::mail_report_filter)
        ->set_load_total_stat(true);
    reply = client.request(report, 14);
    EXPECT_EQ(reply.tag(), ServerMessage::LOAD_EVENT_REPORT_RESPONSE);
    ASSERT_TRUE(reply.has_report());
    const auto& totals = reply.report().GetExtension(ty::mail_report).total_stat();
    // Two mails of 100 bytes remain, hence 200; the removed one no longer counts. Both are in
    // accepted_messages although a client accepted only ids[1], so this total is separate from the
    // is_accepted flag.
    EXPECT_EQ(totals.accepted_messages(), 2u);
    EXPECT_EQ(totals.received_bytes(), 200u);

    // A request the store cannot serve is answered with an error and no data.
    ty::ClientMessage unsupported;
    unsupported.set_tag(ty::ClientMessage::LOAD_EVENT_REPORT_REQUEST);
    // Calling the mutable accessor marks the filter as present though empty. With no filter at all
    // the daemon would close the connection instead of replying, as the report_without_filter case
    // shows.
    unsupported.mutable_report_filter();
    reply = client.request(unsupported, 15);
    EXPECT_TRUE(reply.has_error());
    EXPECT_NE(reply.error().code(), 0);
    EXPECT_FALSE(reply.has_report());
}

struct malformed_case_t {
    const char* name;
    bool postd;  // else the client socket
    // A function, so the frame is built when the test body runs and not while the table is being
    // registered.
    std::function<std::string()> bytes;
    // The log text after the "Warning: " label and the connection name, which the test puts in
    // front.
    const char* warning;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name; otherwise
// it would dump the raw bytes of the struct.
void PrintTo(const malformed_case_t& c, std::ostream* out) {
    *out << c.name;
}

class daemon_traffic_malformed_frame_test : public test::daemon_fixture_t,
                                            public ::testing::WithParamInterface<malformed_case_t> {
};

TEST_P(daemon_traffic_malformed_frame_test, closes_only_that_connection) {
    const auto& c = GetParam();
    launch_configured(test::make_config(layout_));
    // This client and the good PostD connect before the bad peer and take number 0x1 of their
    // kinds, so the bad one is 0x2 in either branch.
    test::client_peer_t bystander(layout_.client_socket);
    bystander.subscribe();
    test::postd_peer_t good_postd(layout_.postd_socket);

    if (c.postd) {
        test::postd_peer_t bad(layout_.postd_socket);
        bad.send_raw(c.bytes());
        EXPECT_TRUE(bad.wait_closed());
    } else {
        test::client_peer_t bad(layout_.client_socket);
        bad.send_raw(c.bytes());
        EXPECT_TRUE(bad.wait_closed()) << "the connection stayed open (or was answered)";
    }
    // For client_garbage the expected text is "Warning: Client 0x2: Invalid IPC message format
    // [ov.Error:8]".
    EXPECT_TRUE(wait_for_log(std::string("Warning: ") + (c.postd ? "PostD 0x2: " : "Client 0x2: ") +
                             c.warning));

    // This mail travels over the older PostD connection to the older client, so its arrival proves
    // that both outlived the bad peer.
    good_postd.send(test::addressed_mail_event("a@example.org", "b@example.org", 1700000000));
    EXPECT_EQ(bystander.notification(ServerMessage::EVENTS_ADDED).events_size(), 1);
    // Exactly one event also means that nothing from the bad frame reached the store.
    EXPECT_EQ(bystander.request(test::load_by_filter(10), 2).events_size(), 1);
}

// Partial serialization skips protobuf's check for missing required fields, so a message without
// its tag can still be turned into bytes.
std::string client_frame(const ty::ClientMessage& message) {
    return test::frame(message.SerializePartialAsString());
}

// The cases fail at three successive stages: the size in the header, with no body sent at all;
// parsing of the body, logged with code 8; and the content of a parsed message, logged with its
// tag and code 60.
INSTANTIATE_TEST_SUITE_P(
    e2e, daemon_traffic_malformed_frame_test,
    ::testing::Values(
        malformed_case_t{"client_zero_length", false, [] { return test::frame_header(0); },
                         "Invalid IPC message size"},
        malformed_case_t{"client_oversize", false, [] { return test::frame_header(0x4000001); },
                         "Invalid IPC message size"},
        malformed_case_t{"client_garbage", false, [] { return test::frame("\xff\xff\xff"); },
                         "Invalid IPC message format [ov.Error:8]"},
        malformed_case_t{"client_without_tag", false,
                         [] {
                             ty::ClientMessage m;
                             m.set_serial(3);
                             return client_frame(m);
                         },
                         "Invalid IPC message format [ov.Error:8]"},
        malformed_case_t{"load_without_serial", false,
                         [] {
                             auto m = test::load_by_filter(5);
                             m.add_event_ids(1);
                             return client_frame(m);
                         },
                         "LOAD_EVENTS_REQUEST: Invalid argument [ov.Error:60]"},
        malformed_case_t{"load_without_limit_or_ids", false,
                         [] {
                             // Tag, serial and filter are all set, so the message parses and is
                             // refused only for having neither limit nor ids.
                             ty::ClientMessage m;
                             m.set_tag(ty::ClientMessage::LOAD_EVENTS_REQUEST);
                             m.set_serial(4);
                             m.mutable_filter();
                             return client_frame(m);
                         },
                         "LOAD_EVENTS_REQUEST: Invalid argument [ov.Error:60]"},
        malformed_case_t{"ids_without_filter", false,
                         [] {
                             ty::ClientMessage m;
                             m.set_tag(ty::ClientMessage::LOAD_EVENT_IDS_REQUEST);
                             m.set_serial(5);
                             return client_frame(m);
                         },
                         "LOAD_EVENT_IDS_REQUEST: Invalid argument [ov.Error:60]"},
        malformed_case_t{"report_without_filter", false,
                         [] {
                             ty::ClientMessage m;
                             m.set_tag(ty::ClientMessage::LOAD_EVENT_REPORT_REQUEST);
                             m.set_serial(6);
                             return client_frame(m);
                         },
                         "LOAD_EVENT_REPORT_REQUEST: Invalid argument [ov.Error:60]"},
        malformed_case_t{"postd_zero_length", true, [] { return test::frame_header(0); },
                         "Invalid IPC message size"},
        malformed_case_t{"postd_oversize", true, [] { return test::frame_header(0x4000001); },
                         "Invalid IPC message size"},
        malformed_case_t{"postd_garbage", true, [] { return test::frame("\x08\x07"); },
                         "Invalid IPC message format [ov.Error:8]"},
        malformed_case_t{"postd_without_event", true,
                         [] {
                             // The message parses without its event, so the refusal comes from the
                             // later content check, with code 60.
                             ty::PostD2TallyDMessage m;
                             m.set_tag(ty::PostD2TallyDMessage::EVENT_NOTIFICATION);
                             return test::frame(m.SerializeAsString());
                         },
                         "EVENT_NOTIFICATION: Invalid argument [ov.Error:60]"},
        malformed_case_t{"postd_incomplete_event", true,
                         [] {
                             // Here the event is present but holds only a sender, so parsing
                             // itself fails, with code 8 and no tag in the warning.
                             ty::PostD2TallyDMessage m;
                             m.set_tag(ty::PostD2TallyDMessage::EVENT_NOTIFICATION);
                             m.mutable_event()->set_mail_from("x@example.org");
                             return test::frame(m.SerializePartialAsString());
                         },
                         "Invalid IPC message format [ov.Error:8]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(daemon_traffic_test, peers_that_leave_before_their_replies) {
    launch_configured(test::make_config(layout_));
    {
        // The inner scope ends the peer right after the send, so the daemon may still have the
        // event to read when PostD is gone.
        test::postd_peer_t postd(layout_.postd_socket);
        postd.send(test::addressed_mail_event("gone@example.org", "b@example.org", 1700000000));
    }
    // Each round connects a new client that queues two requests and leaves without reading, which
    // uses up Client 0x1 to 0x3.
    for (int serial = 1; serial <= 3; ++serial) {
        test::client_peer_t client(layout_.client_socket);
        ty::ClientMessage report;
        report.set_tag(ty::ClientMessage::LOAD_EVENT_REPORT_REQUEST);
        report.set_serial(serial);
        report.mutable_report_filter()
            ->MutableExtension(ty::mail_report_filter)
            ->set_load_total_stat(true);
        client.send(report);
        auto load = test::load_by_filter(10);
        // Keeps the two serials of one connection apart: round 1 uses 1 and 101, round 3 uses 3
        // and 103.
        load.set_serial(serial + 100);
        client.send(load);
    }
    // The event of the PostD that left is stored all the same, and the daemon serves on.
    test::client_peer_t client(layout_.client_socket);
    int stored = 0;
    // Nobody was subscribed when the mail came in, so the store is polled, with a new serial each
    // time: at most 99 tries 100 ms apart, about ten seconds of sleep.
    for (int serial = 1; serial < 100 && stored == 0; ++serial) {
        stored = client.request(test::load_by_filter(10), serial).events_size();
        if (stored == 0)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(stored, 1);
    EXPECT_TRUE(wait_for_log("PostD 0x1: Destroyed"));
    // 0x3 is the last client that left early; the polling client came after it and is still
    // connected.
    EXPECT_TRUE(wait_for_log("Client 0x3: Destroyed"));
    // A reply may still be written when the daemon has not yet seen the client go; that write
    // then fails on that connection alone (a Warning), never as an error of the daemon.
    EXPECT_EQ(log().find("Error"), std::string::npos) << log();
}

}  // namespace
