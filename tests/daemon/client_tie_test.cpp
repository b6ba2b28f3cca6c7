/*
 * Checks, over real sockets, how client connections turn framed protobuf requests into work for
 * the event store and bring replies and notifications back. A typical test writes frames, reads
 * the replies and then looks at log lines, which begin with the connection's name, to see what was
 * taken in, sent or refused. Store and limits are touched through on_loop, since they belong to
 * the daemon's loop. Tests about queueing hold a lock on the store's database file with an insert
 * stuck behind it, so later requests pile up in a known order until the lock is released.
 */
#include "daemon/client_tie.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "event_report.pb.h"
#include "support/event_ids.h"
#include "support/event_store_support.h"
#include "support/sqlite_probe.h"
#include "support/tie_fixture.h"

namespace {

using namespace std::chrono_literals;
using test::load_ids_request;
using test::read_reply;
using test::request;
using test::stays_silent;
using test::write_frame;
using Tag = ty::ClientMessage;
using Reply = ty::ServerMessage;

// Takes the message by value, so the caller's copy stays as it was and calls can be nested.
// Setting serial 0 still marks the field as present, which is different from leaving it out; cases
// that need it missing call clear_serial().
ty::ClientMessage with_serial(ty::ClientMessage message, std::uint64_t serial) {
    message.set_serial(serial);
    return message;
}

// Appends to the ids already in the message and keeps the order given; an empty list leaves the
// message as it was.
ty::ClientMessage with_ids(ty::ClientMessage message, std::vector<std::uint64_t> ids) {
    for (auto id : ids)
        message.add_event_ids(id);
    return message;
}

// Asks for events by an empty filter. The limit is set even when it is 0, because a filter without
// a limit field is treated differently from one with limit 0, which means no limit.
ty::ClientMessage load_events_by_filter(std::uint64_t serial, std::uint64_t limit) {
    // Serial 0 is passed on like any other number, so the request counts as having a serial.
    ty::ClientMessage message = with_serial(request(Tag::LOAD_EVENTS_REQUEST), serial);
    // Calling the mutable accessor is enough to make the empty filter present; without it the
    // message would carry only a serial and a limit.
    message.mutable_filter();
    message.set_limit(limit);
    return message;
}

// A report is chosen by the extension set in its filter. A filter with no such extension is
// refused by the store, as the "report the store refuses" case shows.
ty::EventReportFilter mail_report_filter() {
    ty::EventReportFilter filter;
    filter.MutableExtension(ty::mail_report_filter)->set_load_total_stat(true);
    return filter;
}

std::vector<std::uint64_t> ids_of(const Reply& reply) {
    return test::id_list(reply.event_ids());
}

// Builds events with consecutive ids, such as 10, 11 and 12 for first_id 10 and count 3, without
// writing them to a store. They are meant for emit_added, so their ids need not exist in the
// database.
ty::store::event_store_t::events_t event_list(std::uint64_t first_id, int count,
                                              std::size_t text_size) {
    ty::store::event_store_t::events_t events;
    for (int i = 0; i < count; ++i)
        *events.Add() = test::stored_event(first_id + i, text_size);
    return events;
}

// Adds two ways of producing events: store_small_events puts them in the database, where requests
// can find them, while emit_added only notifies subscribers and leaves the database alone.
class client_tie_test : public test::tie_fixture_t {
protected:
    // Stores `count` small events and returns their ids in ascending order.
    std::vector<std::uint64_t> store_small_events(int count) {
        // The first argument differs for each event, 100, 101 and so on, so the stored events are
        // not copies of one another.
        std::vector<ty::MailEvent> events;
        for (int i = 0; i < count; ++i)
            events.push_back(test::incident_mail_event(100 + i, 10));
        insert_events(events);
        // The ids are given out by the store, so they are asked for over a connection of their
        // own, which ends with this method. It leaves log lines too, so tests must look only at
        // lines with their own client's name.
        auto client = connect_client();
        write_frame(client->fd(), load_ids_request(424242));
        std::vector<std::uint64_t> ids = ids_of(read_reply(*client));
        // Sorted here, so that callers may rely on ids[0] being the smallest and ids.back() the
        // largest.
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Raises the store's notification on the loop, with no insert behind it. It therefore works
    // while the database is locked, and reaches subscribers without waiting for the store's queue.
    void emit_added(const ty::store::event_store_t::events_t& events) {
        on_loop([&] { store().events_added(events); });
    }
};

// Runs a table of single messages, each on a fresh connection, and expects one of three outcomes:
// a reply with the request's serial, no reply with the connection still usable, or a close with
// one warning. Requests the store refuses are answered with an error; malformed ones close the
// connection.
TEST_F(client_tie_test, every_request_is_answered_by_serial_or_closes_with_its_warning) {
    const std::vector<std::uint64_t> ids = store_small_events(2);
    ASSERT_EQ(ids.size(), 2u);
    // Far above the largest id in use, so no stored event can have it.
    const std::uint64_t missing = ids.back() + 1000;

    // Has a filter but no limit, so the filter does not count and the ids decide. The answer is an
    // error about the missing id, not the list of both events.
    ty::ClientMessage by_ids_despite_filter =
        with_ids(request(Tag::LOAD_EVENTS_REQUEST), {missing});
    by_ids_despite_filter.set_serial(4);
    by_ids_despite_filter.mutable_filter();
    // Has filter, limit and ids, so the serial is the one thing lacking and must be the reason for
    // the close.
    ty::ClientMessage no_serial = with_ids(load_events_by_filter(0, 0), {ids[0]});
    no_serial.clear_serial();
    // Here neither way of choosing events is complete: the filter has no limit and there are no
    // ids to fall back on.
    ty::ClientMessage filter_without_limit = load_events_by_filter(6, 0);
    filter_without_limit.clear_limit();
    ty::ClientMessage report = with_serial(request(Tag::LOAD_EVENT_REPORT_REQUEST), 9);
    *report.mutable_report_filter() = mail_report_filter();
    // The filter is present, so the message passes the check on arrival and gets as far as the
    // store, which refuses it. That is why this case expects a reply with an error and not a
    // close.
    ty::ClientMessage unsupported_report = with_serial(request(Tag::LOAD_EVENT_REPORT_REQUEST), 10);
    unsupported_report.mutable_report_filter()->set_stat_limit(3);
    // load_ids_request(0) sets serial 0, which is valid, so the field has to be cleared to make
    // the request incomplete.
    ty::ClientMessage ids_without_serial = load_ids_request(0);
    ids_without_serial.clear_serial();
    ty::ClientMessage report_without_serial = report;
    report_without_serial.clear_serial();
    // One byte over 64 MiB: 0x4000000 is 67108864. Only these four length bytes are sent, in the
    // machine's byte order and with no body after them, so the connection has to be closed on the
    // length alone.
    const std::uint32_t over_limit = 0x4000001;

    enum class outcome_t { reply, silent, closed };
    // tag, serial and check matter only for the reply outcome, and warning only for the closed
    // one. The default tag merely fills the place in the other cases and is not compared there.
    struct case_t {
        const char* what;
        std::string bytes;
        outcome_t outcome;
        Reply::ServerMessageTag tag = Reply::EVENTS_ALARM;  // with its serial, for replies
        std::uint64_t serial = 0;
        // Called without a test for null, so a case with the reply outcome has to supply it; an
        // empty std::function would throw.
        std::function<void(const Reply&)> check = nullptr;
        std::string warning = "";  // for closed connections
    };
    // Gives the complete bytes to write, length included, so that well-formed messages and
    // deliberately broken frames fit into the same string field.
    const auto bytes = [](const ty::ClientMessage& m) {
        return test::frame(m.SerializeAsString());
    };
    // The request's tag name comes first and ends at the colon. The closed branch below cuts it
    // out again to look for the matching arrow line, so this layout must stay.
    const auto invalid = [](const char* word) {
        return std::string(word) + ": Invalid argument [ov.Error:60]";
    };
    const std::string bad_format = "Invalid IPC message format [ov.Error:8]";
    const std::string bad_size = "Invalid IPC message size";

    // The cases share the two events stored above and expect to find both, so a new case must not
    // add or remove any. Lambdas that compare ids capture them by reference, which is fine as the
    // table does not outlive the test.
    const std::vector<case_t> cases = {
        {"subscribe", bytes(request(Tag::SUBSCRIBE_TO_EVENTS)), outcome_t::silent},
        {"remove without ids", bytes(request(Tag::REMOVE_EVENTS)), outcome_t::silent},
        {"accept without ids", bytes(request(Tag::ACCEPT_EVENTS)), outcome_t::silent},
        {"load events by filter, serial 0, limit 0 = all", bytes(load_events_by_filter(0, 0)),
         outcome_t::reply, Reply::LOAD_EVENTS_RESPONSE, 0,
         [](const Reply& r) {
             EXPECT_FALSE(r.has_error());
             EXPECT_EQ(r.events_size(), 2);
         }},
        {"load events by filter ignores ids",
         bytes(with_ids(load_events_by_filter(2, 1), {missing})), outcome_t::reply,
         Reply::LOAD_EVENTS_RESPONSE, 2,
         [](const Reply& r) {
             EXPECT_FALSE(r.has_error());
             EXPECT_EQ(r.events_size(), 1);
         }},
        {"load events by ids",
         bytes(with_serial(with_ids(request(Tag::LOAD_EVENTS_REQUEST), {ids[1]}), 3)),
         outcome_t::reply, Reply::LOAD_EVENTS_RESPONSE, 3,
         [&](const Reply& r) {
             // ASSERT leaves only this lambda, but that is enough to keep events(0) from being
             // read in an empty list.
             ASSERT_EQ(r.events_size(), 1);
             EXPECT_EQ(r.events(0).event_id(), ids[1]);
         }},
        {"load events by a missing id, filter without limit", bytes(by_ids_despite_filter),
         outcome_t::reply, Reply::LOAD_EVENTS_RESPONSE, 4,
         [&](const Reply& r) {
             EXPECT_EQ(r.error().what(), "No such event: " + std::to_string(missing));
             EXPECT_EQ(r.events_size(), 0);
         }},
        {"load events without serial", bytes(no_serial), outcome_t::closed, Reply::EVENTS_ALARM, 0,
         nullptr, invalid("LOAD_EVENTS_REQUEST")},
        {"load events with filter, no limit, no ids", bytes(filter_without_limit),
         outcome_t::closed, Reply::EVENTS_ALARM, 0, nullptr, invalid("LOAD_EVENTS_REQUEST")},
        {"load events with serial only", bytes(with_serial(request(Tag::LOAD_EVENTS_REQUEST), 7)),
         outcome_t::closed, Reply::EVENTS_ALARM, 0, nullptr, invalid("LOAD_EVENTS_REQUEST")},
        {"load ids", bytes(load_ids_request(8)), outcome_t::reply, Reply::LOAD_EVENT_IDS_RESPONSE,
         8, [](const Reply& r) { EXPECT_EQ(r.event_ids_size(), 2); }},
        {"load ids without serial", bytes(ids_without_serial), outcome_t::closed,
         Reply::EVENTS_ALARM, 0, nullptr, invalid("LOAD_EVENT_IDS_REQUEST")},
        {"load ids without filter", bytes(with_serial(request(Tag::LOAD_EVENT_IDS_REQUEST), 8)),
         outcome_t::closed, Reply::EVENTS_ALARM, 0, nullptr, invalid("LOAD_EVENT_IDS_REQUEST")},
        {"report", bytes(report), outcome_t::reply, Reply::LOAD_EVENT_REPORT_RESPONSE, 9,
         [](const Reply& r) {
             EXPECT_FALSE(r.has_error()) << r.error().what();
             EXPECT_TRUE(r.has_report());
         }},
        {"report the store refuses", bytes(unsupported_report), outcome_t::reply,
         Reply::LOAD_EVENT_REPORT_RESPONSE, 10,
         [](const Reply& r) {
             EXPECT_EQ(r.error().what(), "Unsupported report type");
             EXPECT_FALSE(r.has_report());
         }},
        {"report without serial", bytes(report_without_serial), outcome_t::closed,
         Reply::EVENTS_ALARM, 0, nullptr, invalid("LOAD_EVENT_REPORT_REQUEST")},
        {"report without filter", bytes(with_serial(request(Tag::LOAD_EVENT_REPORT_REQUEST), 11)),
         outcome_t::closed, Reply::EVENTS_ALARM, 0, nullptr, invalid("LOAD_EVENT_REPORT_REQUEST")},
        {"undefined tag", test::frame(std::string("\x08\x04", 2)), outcome_t::closed,
         Reply::EVENTS_ALARM, 0, nullptr, bad_format},
        {"no tag", test::frame(std::string("\x10\x05", 2)), outcome_t::closed, Reply::EVENTS_ALARM,
         0, nullptr, bad_format},
        {"garbage", test::frame("\xff\xff\xff\xff"), outcome_t::closed, Reply::EVENTS_ALARM, 0,
         nullptr, bad_format},
        {"frame length 0", std::string(4, '\0'), outcome_t::closed, Reply::EVENTS_ALARM, 0, nullptr,
         bad_size},
        {"frame length over the limit",
         std::string(reinterpret_cast<const char*>(&over_limit), sizeof over_limit),
         outcome_t::closed, Reply::EVENTS_ALARM, 0, nullptr, bad_size},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name;
        // The name is the prefix of this connection's log lines, which keeps the counts below from
        // picking up lines of earlier cases.
        auto client = connect_client(&name);
        test::write_all(client->fd(), c.bytes.data(), c.bytes.size());
        switch (c.outcome) {
            case outcome_t::reply: {
                const Reply reply = read_reply(*client);
                EXPECT_EQ(reply.tag(), c.tag);
                // Checked apart from the value, because a missing serial also reads as 0 and would
                // pass for the case with serial 0.
                EXPECT_TRUE(reply.has_serial());
                EXPECT_EQ(reply.serial(), c.serial);
                c.check(reply);
                break;
            }
            case outcome_t::silent: {
                // Silence is shown by asking something else on the same connection: if the first
                // message to come back has serial 99, nothing was sent for the request before it,
                // and no time has to be spent waiting.
                write_frame(client->fd(), load_ids_request(99));
                const Reply probe = read_reply(*client);
                EXPECT_EQ(probe.serial(), 99u) << "no reply of its own, connection still open";
                EXPECT_EQ(probe.event_ids_size(), 2) << "nothing removed";
                break;
            }
            case outcome_t::closed:
                EXPECT_TRUE(test::wait_closed(client->fd())) << "closed without a reply";
                // The socket may be seen closed before the line is in the log, so the test first
                // waits for the warning and then counts it.
                EXPECT_TRUE(log().wait_for(cf_log_warning, name + ": " + c.warning));
                EXPECT_EQ(log().count(cf_log_warning, name + ": " + c.warning), 1);
                // Only messages whose tag was understood fail with this code. For them the
                // incoming arrow must be logged as well: from "LOAD_EVENTS_REQUEST: Invalid
                // argument ..." the word is "LOAD_EVENTS_REQUEST". Bad formats and sizes have no
                // tag to log.
                if (c.warning.find("[ov.Error:60]") != std::string::npos) {
                    const std::string word = c.warning.substr(0, c.warning.find(':'));
                    EXPECT_EQ(log().count(cf_log_debug, name + ": --> " + word), 1)
                        << "the arrow comes before the checks";
                }
                break;
        }
    }
}

// One client changes events and another, which subscribed, hears of it. The sender has no
// subscription, and gets neither a confirmation nor a notification for its changes.
TEST_F(client_tie_test, accept_and_remove_notify_subscribers_and_never_the_sender) {
    const std::vector<std::uint64_t> ids = store_small_events(3);
    ASSERT_EQ(ids.size(), 3u);
    auto subscriber = connect_client();
    subscribe(*subscriber);
    auto sender = connect_client();

    write_frame(sender->fd(), with_ids(request(Tag::ACCEPT_EVENTS), {ids[0], ids[1]}));
    Reply accepted = read_reply(*subscriber);
    EXPECT_EQ(accepted.tag(), Reply::EVENTS_ACCEPTED);
    // Notifications answer no request, so they carry no serial; that is how a client can tell them
    // from replies.
    EXPECT_FALSE(accepted.has_serial());
    EXPECT_EQ(ids_of(accepted), (std::vector<std::uint64_t>{ids[0], ids[1]}));

    write_frame(sender->fd(), with_ids(request(Tag::REMOVE_EVENTS), {ids[2]}));
    Reply removed = read_reply(*subscriber);
    EXPECT_EQ(removed.tag(), Reply::EVENTS_REMOVED);
    EXPECT_EQ(ids_of(removed), std::vector<std::uint64_t>{ids[2]});

    // Loading the removed event does two jobs: it shows that the event is gone, and, being the
    // first message the sender reads, that nothing was sent to it before.
    write_frame(sender->fd(),
                with_serial(with_ids(request(Tag::LOAD_EVENTS_REQUEST), {ids[2]}), 5));
    const Reply gone = read_reply(*sender);
    EXPECT_EQ(gone.serial(), 5u) << "the first message the sender sees is its own reply";
    EXPECT_EQ(gone.error().code(), ov::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(gone.error().what(), "No such event: " + std::to_string(ids[2]));
    EXPECT_EQ(gone.events_size(), 0);

    // The filter asks for accepted events only. Finding the first two proves that accepting them
    // was stored and not merely announced.
    ty::ClientMessage accepted_only = load_ids_request(6);
    accepted_only.mutable_filter()->set_is_accepted(true);
    write_frame(sender->fd(), accepted_only);
    std::vector<std::uint64_t> left = ids_of(read_reply(*sender));
    // The order in which the store lists the ids is not part of this test.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::uint64_t>{ids[0], ids[1]}));
}

// Empty lists of removed or accepted ids are not passed on, while an empty list of added events
// is. The three are raised in this order so that an unwanted notification for the first two would
// be read first and fail the tag check.
TEST_F(client_tie_test, empty_changes_notify_only_added) {
    auto subscriber = connect_client();
    subscribe(*subscriber);
    on_loop([&] {
        const ty::store::event_store_t::ids_t none;
        store().events_removed(none);
        store().events_accepted(none);
        store().events_added(ty::store::event_store_t::events_t());
    });
    const Reply next = read_reply(*subscriber);
    EXPECT_EQ(next.tag(), Reply::EVENTS_ADDED);
    EXPECT_EQ(next.events_size(), 0);
}

// Compares a connection's complete log, in order, with a fixed list. Adding, dropping or moving a
// debug line in the connection's code therefore needs a change here.
TEST_F(client_tie_test, debug_lines_trace_the_traffic_from_creation_to_destruction) {
    const std::vector<std::uint64_t> ids = store_small_events(1);
    ASSERT_EQ(ids.size(), 1u);
    std::string name;
    auto client = connect_client(&name);
    subscribe(*client);
    ty::ClientMessage report = with_serial(request(Tag::LOAD_EVENT_REPORT_REQUEST), 1);
    *report.mutable_report_filter() = mail_report_filter();
    write_frame(client->fd(), report);
    // Kept because the log also holds the report's contents; the expected line is built from the
    // reply that really came.
    const Reply report_reply = read_reply(*client);
    write_frame(client->fd(),
                with_serial(with_ids(request(Tag::LOAD_EVENTS_REQUEST), {ids[0]}), 2));
    EXPECT_EQ(read_reply(*client).serial(), 2u);

    // The four notifications are raised in one go on the loop, so nothing else can be logged among
    // them. The database error comes last because it ends the subscription.
    on_loop([&] {
        store().events_added(event_list(1, 1, 10));
        ty::store::event_store_t::ids_t changed;
        changed.Add(1);
        store().events_removed(changed);
        store().events_accepted(changed);
        store().database_error(std::make_exception_ptr(std::runtime_error("broken")));
    });
    for (auto tag :
         {Reply::EVENTS_ADDED, Reply::EVENTS_REMOVED, Reply::EVENTS_ACCEPTED, Reply::EVENTS_ALARM})
        EXPECT_EQ(read_reply(*client).tag(), tag);
    client->close();
    // The list below ends with "Destroyed", so the log must not be read before that line is there.
    ASSERT_TRUE(log().wait_for(cf_log_debug, name + ": Destroyed"));

    // The LOAD_EVENT_IDS pair after SUBSCRIBE_TO_EVENTS belongs to the fixture's subscribe(),
    // which this test calls but does not spell out. The report reply is logged twice, first with
    // its contents and then as the plain arrow that other replies get.
    const std::vector<std::string> expected = {
        "Created",
        "--> SUBSCRIBE_TO_EVENTS",
        "--> LOAD_EVENT_IDS_REQUEST",
        "<-- LOAD_EVENT_IDS_RESPONSE",
        "--> LOAD_EVENT_REPORT_REQUEST",
        "<-- LOAD_EVENT_REPORT_RESPONSE " + report_reply.ShortDebugString(),
        "<-- LOAD_EVENT_REPORT_RESPONSE",
        "--> LOAD_EVENTS_REQUEST",
        "<-- LOAD_EVENTS_RESPONSE",
        "<-- EVENTS_ADDED",
        "<-- EVENTS_REMOVED",
        "<-- EVENTS_ACCEPTED",
        "<-- EVENTS_ALARM",
        "Disconnected",
        "Destroyed",
    };
    std::vector<std::string> seen;
    for (const auto& r : log().starting_with(name + ": ")) {
        // Checks the level of each line too: even the database error must not make this connection
        // log a warning.
        EXPECT_EQ(r.level, cf_log_debug) << r.text;
        // Cuts off the name and the two characters ": " after it.
        seen.push_back(r.text.substr(name.size() + 2));
    }
    EXPECT_EQ(seen, expected);
}

// Sends four requests in a single write, so the connection finds several frames in its input at
// once and must lose none of them.
TEST_F(client_tie_test, back_to_back_requests_are_matched_by_serial) {
    store_small_events(2);
    auto client = connect_client();
    ty::ClientMessage report = with_serial(request(Tag::LOAD_EVENT_REPORT_REQUEST), 12);
    *report.mutable_report_filter() = mail_report_filter();
    std::string burst;
    for (const auto& m :
         {load_ids_request(11), report, load_events_by_filter(13, 0), load_ids_request(14)})
        burst += test::frame(m.SerializeAsString());
    test::write_all(client->fd(), burst.data(), burst.size());

    // Keyed by serial, so the order of the replies is left open. A reply sent twice under one
    // serial would take the place of another among the four reads, and the map would come out
    // short.
    std::map<std::uint64_t, Reply::ServerMessageTag> answered;
    for (int i = 0; i < 4; ++i) {
        const Reply reply = read_reply(*client);
        EXPECT_FALSE(reply.has_error()) << reply.error().what();
        answered[reply.serial()] = reply.tag();
    }
    EXPECT_EQ(answered, (std::map<std::uint64_t, Reply::ServerMessageTag>{
                            {11, Reply::LOAD_EVENT_IDS_RESPONSE},
                            {12, Reply::LOAD_EVENT_REPORT_RESPONSE},
                            {13, Reply::LOAD_EVENTS_RESPONSE},
                            {14, Reply::LOAD_EVENT_IDS_RESPONSE}}));
}

// The client hangs up while its report is still pending. The finished report must find no
// connection to write to: no response line, no warning, and one more closed connection in the
// count.
TEST_F(client_tie_test, client_gone_before_its_reply_is_counted_once_and_sent_nothing) {
    store_small_events(1);
    std::string name;
    auto client = connect_client(&name);
    // Earlier connections may have been counted already, so only the difference from here on is
    // compared.
    const int closed_before = client_closed_;
    ty::ClientMessage report = with_serial(request(Tag::LOAD_EVENT_REPORT_REQUEST), 1);
    *report.mutable_report_filter() = mail_report_filter();
    // A large insert ahead of the report keeps the store busy until the
    // disconnect has been seen.
    on_loop([&] { store().insert_event(test::incident_mail_event(1000, 8 << 20), nullptr); });
    write_frame(client->fd(), report);
    client->close();

    EXPECT_TRUE(log().wait_for(cf_log_debug, name + ": Destroyed"));
    // Queued behind the report, so its answer means the report is done.
    auto other = connect_client();
    write_frame(other->fd(), load_ids_request(2));
    EXPECT_EQ(read_reply(*other).serial(), 2u);
    EXPECT_TRUE(wait_until([&] { return client_closed_ - closed_before == 1; }));
    for (const auto& r : log().starting_with(name + ": "))
        EXPECT_LT(r.level, cf_log_warning) << r.text;
    // The arrow is logged for replies that are sent, so a count of zero shows that the late answer
    // was dropped.
    EXPECT_EQ(log().count(cf_log_debug, name + ": <-- LOAD_EVENT_REPORT_RESPONSE"), 0);
}

// The alarm carries the text of the exception and is the last message of a subscription. Both
// clients stay connected, but only the first subscribes again, so only it hears of event 2.
TEST_F(client_tie_test, database_error_alarms_each_subscriber_once_and_ends_the_subscription) {
    auto first = connect_client();
    auto second = connect_client();
    subscribe(*first, 1);
    subscribe(*second, 2);

    on_loop([&] {
        store().database_error(std::make_exception_ptr(std::runtime_error("disk on fire")));
    });
    for (auto* client : {first.get(), second.get()}) {
        const Reply alarm = read_reply(*client);
        EXPECT_EQ(alarm.tag(), Reply::EVENTS_ALARM);
        EXPECT_EQ(alarm.error().code(), ov::EC_UNEXPECTED_ERROR);
        EXPECT_EQ(alarm.error().what(), "disk on fire");
    }

    // Event 1 is raised while nobody is subscribed. It is not kept for later: after subscribing
    // again, the first client reads event 2 next.
    emit_added(event_list(1, 1, 10));
    EXPECT_TRUE(stays_silent(*first));
    subscribe(*first, 3);
    emit_added(event_list(2, 1, 10));
    EXPECT_EQ(read_reply(*first).events(0).event_id(), 2u);
    EXPECT_TRUE(stays_silent(*second));
}

// Replaces the store under a connected subscriber and a connected PostD. Both connections live on
// and use the new store, but the subscription belonged to the old one and has to be made again.
TEST_F(client_tie_test, replaced_store_takes_the_next_request_and_needs_a_new_subscription) {
    store_small_events(2);
    auto client = connect_client();
    subscribe(*client);
    auto postd = connect_postd();

    // Done on the loop, so that no request is being handled while the store is exchanged.
    on_loop([&] {
        inventory_->replace_event_store(
            std::make_unique<ty::store::event_store_t>(io(), dir_ / "other-store"));
    });
    // The subscriber is told that its subscription ended, without an error.
    const Reply alarm = read_reply(*client);
    EXPECT_EQ(alarm.tag(), Reply::EVENTS_ALARM);
    EXPECT_FALSE(alarm.has_error()) << alarm.ShortDebugString();
    write_frame(client->fd(), load_ids_request(1));
    EXPECT_EQ(read_reply(*client).event_ids_size(), 0) << "the new store is empty";

    // The same notification is sent twice, before and after the new subscription. Both copies are
    // stored, as the two ids at the end show, but only the second is announced to the client.
    const auto intake = test::postd_notification(test::incident_mail_event());
    write_frame(postd->fd(), intake);
    EXPECT_TRUE(stays_silent(*client, 1s)) << "the old subscription died with its store";

    subscribe(*client, 2);
    write_frame(postd->fd(), intake);
    const Reply added = read_reply(*client);
    EXPECT_EQ(added.tag(), Reply::EVENTS_ADDED);
    write_frame(client->fd(), load_ids_request(3));
    EXPECT_EQ(read_reply(*client).event_ids_size(), 2);
}

// Any local user may ask for more than one frame can carry.
TEST_F(client_tie_test, reply_over_the_frame_limit_becomes_a_size_error) {
    // Room for 1 GiB, so the store's own size limit plays no part with the 70 MiB inserted below.
    on_loop([&] { store().set_max_event_store_size(1ul << 30); });
    std::vector<ty::MailEvent> big;
    for (int i = 0; i < 5; ++i)
        big.push_back(test::incident_mail_event(100 + i, 14 << 20));
    insert_events(big);

    std::string name;
    auto asker = connect_client(&name);
    auto other = connect_client();
    // Limit 0 asks for all five events of 14 MiB each, 70 MiB together, which is more than the 64
    // MiB a frame may hold. The error reply keeps the tag and serial, so the client knows which
    // request failed.
    write_frame(asker->fd(), load_events_by_filter(5, 0));
    const Reply refused = read_reply(*asker);
    EXPECT_EQ(refused.tag(), Reply::LOAD_EVENTS_RESPONSE);
    EXPECT_EQ(refused.serial(), 5u);
    EXPECT_EQ(refused.error().code(), ov::EC_BAD_MESSAGE_SIZE);
    EXPECT_EQ(refused.error().what(), "Invalid IPC message size");
    EXPECT_EQ(refused.events_size(), 0);
    // The refusal is logged once, and the connection stays open: the next request goes over the
    // same socket.
    EXPECT_EQ(log().starting_with(name + ": LOAD_EVENTS_RESPONSE").size(), 1u);

    // Four events make 56 MiB, which is below the limit.
    write_frame(asker->fd(), load_events_by_filter(6, 4));
    const Reply large = read_reply(*asker);
    EXPECT_EQ(large.serial(), 6u);
    EXPECT_FALSE(large.has_error());
    EXPECT_EQ(large.events_size(), 4) << "a reply of nearly 64 MiB still goes out";
    write_frame(other->fd(), load_ids_request(7));
    EXPECT_EQ(read_reply(*other).event_ids_size(), 5);
}

// A notification has no request that could be answered with an error, so one that is too large is
// dropped with a warning for each client. The subscription goes on, and the small event after it
// arrives.
TEST_F(client_tie_test, notification_over_the_frame_limit_is_dropped_for_each_client) {
    std::string first_name, second_name;
    auto first = connect_client(&first_name);
    auto second = connect_client(&second_name);
    subscribe(*first, 1);
    subscribe(*second, 2);

    // Five events of 14 MiB, 70 MiB in all, in one notification.
    emit_added(event_list(1, 5, 14 << 20));
    emit_added(event_list(6, 1, 10));
    for (auto* client : {first.get(), second.get()}) {
        const Reply next = read_reply(*client);
        EXPECT_EQ(next.tag(), Reply::EVENTS_ADDED);
        // Stops before events(0) is read from an empty list.
        ASSERT_EQ(next.events_size(), 1);
        EXPECT_EQ(next.events(0).event_id(), 6u);
    }
    const std::string dropped =
        ": EVENTS_ADDED not sent: async_send_message: Invalid IPC message size [ov.Error:7]";
    EXPECT_EQ(log().count(cf_log_warning, first_name + dropped), 1);
    EXPECT_EQ(log().count(cf_log_warning, second_name + dropped), 1);
}

// A large reply takes a while to read, and notifications gather behind it meanwhile. The client
// must not be closed for that backlog, and must get the messages in the order they were queued.
TEST_F(client_tie_test, a_subscriber_reading_a_large_reply_is_not_taken_for_a_silent_one) {
    on_loop([&] { store().set_max_event_store_size(1ul << 30); });
    std::vector<ty::MailEvent> big;
    for (int i = 0; i < 4; ++i)
        big.push_back(test::incident_mail_event(100 + i, 14 << 20));
    insert_events(big);

    std::string name;
    auto client = connect_client(&name);
    subscribe(*client, 1);
    // Four events of 14 MiB, so the reply of 56 MiB just fits into a frame.
    write_frame(client->fd(), load_events_by_filter(5, 4));
    // The arrow shows that the reply has been handed over for sending. Without this wait the
    // notifications could get ahead of it, and the reads below would see them first.
    ASSERT_TRUE(log().wait_for(cf_log_debug, name + ": <-- LOAD_EVENTS_RESPONSE"));
    // Queued behind the reply while the client has not yet read it.
    for (int i = 0; i < 3; ++i)
        emit_added(event_list(10 + i, 1, 100 << 10));

    const Reply large = read_reply(*client);
    EXPECT_EQ(large.serial(), 5u);
    EXPECT_EQ(large.events_size(), 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(read_reply(*client).events(0).event_id(), 10u + i);
    // Looks for the line that is logged when a connection is closed for not taking its output.
    EXPECT_TRUE(log().starting_with(name + ": Closed: ").empty());
}

// Both clients get the same notifications, but only one reads them. The unread output grows until
// it passes the budget, and then the silent client alone is closed.
TEST_F(client_tie_test, client_that_stops_reading_is_closed_and_readers_go_on) {
    const std::uint64_t budget = 32 << 20;
    // 32 MiB, small enough to be passed by a handful of the 8 MiB events.
    on_loop([&] { limits().set_client_output_budget(budget); });
    std::string stuck_name;
    auto stuck = connect_client(&stuck_name);
    auto reader = connect_client();
    subscribe(*stuck, 1);
    subscribe(*reader, 2);

    const std::size_t event_size = 8 << 20;
    const std::string closed_prefix = stuck_name + ": Closed: ";
    // Counts events, not bytes, and also serves as the id of the last one. It lives outside the
    // lambda so that the second call goes on where the first stopped.
    std::uint64_t sent = 0;
    // Sends until the events sent so far add up to the given bytes. The first call, for 16 MiB,
    // sends events 1 and 2; the second, for 40 MiB, sends 3 to 5. The reader takes each event
    // before the next is sent, so only the stuck client builds up a backlog.
    const auto send_until = [&](std::uint64_t bytes) {
        while (sent * event_size < bytes) {
            ++sent;
            emit_added(event_list(sent, 1, event_size));
            const Reply added = read_reply(*reader);
            ASSERT_EQ(added.events_size(), 1);
            ASSERT_EQ(added.events(0).event_id(), sent);
        }
    };
    // Under the budget a client that takes nothing for longer than the stall time stays.
    send_until(budget / 2);
    // Waits longer than the grace time, so a client closed for its silence alone would be gone by
    // now.
    std::this_thread::sleep_for(ty::connection_limits_t::output_grace + 1s);
    EXPECT_TRUE(log().starting_with(closed_prefix).empty());
    // Over it, it goes, whether or not more is sent to it.
    send_until(budget + event_size);
    ASSERT_TRUE(wait_until([&] { return !log().starting_with(closed_prefix).empty(); }, 10s));
    EXPECT_EQ(log().starting_with(closed_prefix).size(), 1u);
    EXPECT_EQ(log().starting_with(closed_prefix)[0].level, cf_log_warning);
    // The client has read nothing at all, and the log line has to say so.
    EXPECT_NE(log().starting_with(closed_prefix)[0].text.find("took 0 bytes in"),
              std::string::npos);
    EXPECT_TRUE(test::wait_closed(stuck->fd()));

    // Both notifications and replies still reach the reader after the other client was closed.
    emit_added(event_list(100, 1, 10));
    EXPECT_EQ(read_reply(*reader).events(0).event_id(), 100u);
    write_frame(reader->fd(), load_ids_request(3));
    EXPECT_EQ(read_reply(*reader).serial(), 3u);
}

// A connection can put only a bounded amount of work ahead of the others: while one of its
// requests waits in the store, whatever kind it is, the next ones stay unread.
TEST_F(client_tie_test, one_request_of_a_connection_waits_in_the_store_at_a_time) {
    const std::vector<std::uint64_t> ids = store_small_events(2);
    std::string name;
    auto client = connect_client(&name);
    test::file_lock_t lock(dir_ / "store/events.db");
    // This insert gets stuck on the lock and holds up what is queued behind it. wait_for_writer()
    // makes sure that it has got that far before requests are sent.
    on_loop([&] { store().insert_event(test::incident_mail_event(), nullptr); });
    ASSERT_TRUE(lock.wait_for_writer());

    const auto bytes = [](const ty::ClientMessage& m) {
        return test::frame(m.SerializeAsString());
    };
    // Accept and remove send no reply, so it is not enough to hold back requests until the last
    // reply is out: these two must occupy the connection's place as well.
    const std::string burst =
        bytes(with_ids(request(Tag::ACCEPT_EVENTS), {ids[0]})) + bytes(load_ids_request(1)) +
        bytes(with_ids(request(Tag::REMOVE_EVENTS), {ids[0]})) + bytes(load_ids_request(2));
    test::write_all(client->fd(), burst.data(), burst.size());
    const std::string arrows = name + ": --> ";
    ASSERT_TRUE(wait_until([&] { return !log().starting_with(arrows).empty(); }));
    // Gives further requests time to appear; checking at once would pass even if they were about
    // to be taken in.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log().starting_with(arrows).size(), 1u) << "requests handed to a stalled store";

    lock.release();
    EXPECT_EQ(read_reply(*client).serial(), 1u);
    const Reply second = read_reply(*client);
    EXPECT_EQ(second.serial(), 2u);
    // Two events were stored and the held insert adds a third. The removal takes one away, so the
    // second load finds two.
    EXPECT_EQ(second.event_ids_size(), 2) << "the removal came after the first load";
    EXPECT_EQ(log().starting_with(arrows).size(), 4u);
}

// A request that lacks a field is refused when it arrives, not once a place in the store's queue
// would have been its turn: behind its own request, and behind other connections' requests.
TEST_F(client_tie_test, a_request_missing_a_field_is_refused_without_waiting_for_a_place) {
    store_small_events(1);
    test::file_lock_t lock(dir_ / "store/events.db");
    on_loop([&] { store().insert_event(test::incident_mail_event(), nullptr); });
    ASSERT_TRUE(lock.wait_for_writer());
    // Complete except for its serial, so it can be refused without asking the store.
    ty::ClientMessage no_serial = load_ids_request(0);
    no_serial.clear_serial();
    // Declared outside the loop so that these connections and their requests last until the lock
    // is released and their replies are read.
    std::vector<std::unique_ptr<test::unix_client_t>> holders;
    // The first round puts a valid request of the same connection ahead of the bad one; the second
    // fills the places with requests of other connections. The lock is held throughout both.
    for (const bool own_request_first : {true, false}) {
        SCOPED_TRACE(own_request_first ? "behind its own request" : "behind other connections'");
        std::string name;
        auto client = connect_client(&name);
        if (own_request_first) {
            write_frame(client->fd(), load_ids_request(2));
            // Ensures that the valid request is already waiting in the store when the incomplete
            // one is written.
            ASSERT_TRUE(log().wait_for(cf_log_debug, name + ": --> LOAD_EVENT_IDS_REQUEST"));
        } else {
            // Every place taken by requests stuck behind the held insert.
            while (holders.size() < ty::connection_limits_t::max_client_store_requests) {
                holders.push_back(connect_client());
                write_frame(holders.back()->fd(), load_ids_request(1));
            }
        }
        write_frame(client->fd(), no_serial);
        // The lock is still held, so no request ahead can have finished: the close cannot be the
        // result of a place becoming free.
        EXPECT_TRUE(test::wait_closed(client->fd(), 5s)) << "closed while the store is held";
        EXPECT_TRUE(log().wait_for(
            cf_log_warning, name + ": LOAD_EVENT_IDS_REQUEST: Invalid argument [ov.Error:60]"));
    }
    lock.release();
    for (const auto& holder : holders)
        EXPECT_EQ(read_reply(*holder).serial(), 1u);
}

// The store runs its queue in order, so the requests of all connections together are let in a
// few at a time; the others wait in their sockets and come in the order they began waiting,
// whatever the order of the connections.
TEST_F(client_tie_test, requests_enter_the_store_a_few_at_a_time_in_the_order_they_began_waiting) {
    store_small_events(1);
    const unsigned slots = ty::connection_limits_t::max_client_store_requests;
    std::vector<std::unique_ptr<test::unix_client_t>> clients;
    std::vector<std::string> names;
    // Four more clients than there are places, so that some have to wait.
    for (unsigned i = 0; i < slots + 4; ++i) {
        std::string name;
        clients.push_back(connect_client(&name));
        names.push_back(name);
    }
    test::file_lock_t lock(dir_ / "store/events.db");
    on_loop([&] { store().insert_event(test::incident_mail_event(), nullptr); });
    ASSERT_TRUE(lock.wait_for_writer());

    // Lists the connections whose requests were taken in, by the order of their arrow lines. The
    // fixture's other clients log the same kind of line, so names not collected above are left
    // out.
    const auto handled = [&] {
        std::vector<std::string> names_in_order;
        for (const auto& r : log().starting_with("Client 0x")) {
            const auto at = r.text.find(": --> LOAD_EVENT_IDS_REQUEST");
            if (at != std::string::npos &&
                std::count(names.begin(), names.end(), r.text.substr(0, at)) != 0)
                names_in_order.push_back(r.text.substr(0, at));
        }
        return names_in_order;
    };
    // The counters change on the loop, so they are read there as well.
    const auto waiting = [&] {
        return on_loop([&] { return limits().client_admission().waiting(); });
    };
    // The order in which the clients write, deliberately not the order in which they connected.
    // With four places, clients 0 to 3 go in at once and 6, 4, 7 and 5 wait, in that order.
    const std::vector<std::size_t> order = {0, 1, 2, 3, 6, 4, 7, 5};
    std::vector<std::string> expected;
    for (std::size_t k = 0; k < order.size(); ++k) {
        // One request is written at a time, and the loop must have noticed it before the next
        // follows. With four places, the sixth request (k = 5) is expected to bring the number
        // waiting to 2. Without these steps several sockets could become readable together and the
        // order would be left to chance.
        write_frame(clients[order[k]]->fd(), load_ids_request(k + 1));
        expected.push_back(names[order[k]]);
        // Read before the next one is written.
        if (k < slots)
            ASSERT_TRUE(wait_until([&] { return handled().size() == k + 1; }));
        else
            ASSERT_TRUE(wait_until([&] { return waiting() == k + 1 - slots; }));
    }
    // Time for a request beyond the limit to slip in, if it were going to.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(handled().size(), slots);
    EXPECT_EQ(on_loop([&] { return limits().client_admission().in_store(); }), slots);

    lock.release();
    for (std::size_t k = 0; k < order.size(); ++k) {
        const Reply reply = read_reply(*clients[order[k]]);
        EXPECT_EQ(reply.serial(), k + 1);
        // The event stored at the start and the one from the held insert, which ran before the
        // requests.
        EXPECT_EQ(reply.event_ids_size(), 2);
    }
    EXPECT_EQ(handled(), expected);
    // A reply can reach the client before its place is counted as free, so this waits for zero.
    EXPECT_TRUE(wait_until(
        [&] { return on_loop([&] { return limits().client_admission().in_store(); }) == 0; }));
}

// An insert waits behind the client requests ahead of it in the store's queue: while PostD's
// inserts wait there, one client request at a time goes in.
TEST_F(client_tie_test, while_postd_inserts_wait_one_client_request_goes_in_at_a_time) {
    std::vector<std::unique_ptr<test::unix_client_t>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(connect_client());
    auto postd = connect_postd();
    test::file_lock_t lock(dir_ / "store/events.db");
    on_loop([&] { store().insert_event(test::incident_mail_event(), nullptr); });
    ASSERT_TRUE(lock.wait_for_writer());
    write_frame(postd->fd(), test::postd_notification(test::incident_mail_event()));
    // The rule applies only while PostD's inserts are queued. If the clients wrote before this one
    // was counted, more than one of their requests could go in.
    ASSERT_TRUE(wait_until(
        [&] { return on_loop([&] { return limits().postd_intake().queued_insert_bytes; }) != 0; }));

    for (int i = 0; i < 3; ++i)
        write_frame(clients[i]->fd(), load_ids_request(i + 1));
    // Two waiting means that all three requests have been seen, so the count of one in the store
    // is final and not just an early look.
    ASSERT_TRUE(wait_until(
        [&] { return on_loop([&] { return limits().client_admission().waiting(); }) == 2; }));
    EXPECT_EQ(on_loop([&] { return limits().client_admission().in_store(); }), 1u);

    lock.release();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(read_reply(*clients[i]).serial(), static_cast<std::uint64_t>(i + 1));
}

// A subscription needs no store work: it takes effect when it arrives, also while the
// connection's request waits in the store; only its next store request waits.
TEST_F(client_tie_test, a_subscription_takes_effect_while_a_request_of_the_connection_waits) {
    std::string name;
    auto client = connect_client(&name);
    test::file_lock_t lock(dir_ / "store/events.db");
    on_loop([&] { store().insert_event(test::incident_mail_event(), nullptr); });
    ASSERT_TRUE(lock.wait_for_writer());

    // The subscription stands between two store requests. The first is stuck in the store, so the
    // subscription has to be read past it while the second request stays where it is.
    const std::string burst = test::frame(load_ids_request(1).SerializeAsString()) +
                              test::frame(request(Tag::SUBSCRIBE_TO_EVENTS).SerializeAsString()) +
                              test::frame(load_ids_request(2).SerializeAsString());
    test::write_all(client->fd(), burst.data(), burst.size());
    ASSERT_TRUE(log().wait_for(cf_log_debug, name + ": --> SUBSCRIBE_TO_EVENTS"));
    // Raised without going through the store's queue, so it can arrive before the first reply,
    // which the lock still holds back.
    emit_added(event_list(9, 1, 10));
    const Reply added = read_reply(*client);
    EXPECT_EQ(added.tag(), Reply::EVENTS_ADDED);
    ASSERT_EQ(added.events_size(), 1);
    EXPECT_EQ(added.events(0).event_id(), 9u);
    // Only the first load has been taken in; the second waits although the subscription ahead of
    // it is done.
    EXPECT_EQ(log().count(cf_log_debug, name + ": --> LOAD_EVENT_IDS_REQUEST"), 1);

    lock.release();
    std::vector<std::uint64_t> serials;
    // The held insert now completes, and the client is subscribed, so a notification may come
    // between the replies. Messages other than the two id lists are passed over.
    while (serials.size() < 2) {
        const Reply next = read_reply(*client);
        if (next.tag() == Reply::LOAD_EVENT_IDS_RESPONSE)
            serials.push_back(next.serial());
    }
    EXPECT_EQ(serials, (std::vector<std::uint64_t>{1, 2}));
}

// Past the budget for the output of all clients no request goes into the store; a client that
// holds the output and takes none of it is closed, and the others go on.
TEST_F(client_tie_test, over_the_output_budget_requests_wait_until_the_silent_holder_is_closed) {
    // The output budget is 1 MiB, while the store gets room for 1 GiB so that the large events
    // fit.
    on_loop([&] {
        store().set_max_event_store_size(1ul << 30);
        limits().set_client_output_budget(1 << 20);
    });
    std::vector<ty::MailEvent> large;
    for (int i = 0; i < 3; ++i)
        large.push_back(test::incident_mail_event(100 + i, 1 << 20));
    insert_events(large);

    std::string silent_name;
    auto silent = connect_client(&silent_name);
    const int small = 4096;
    ::setsockopt(silent->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The reply holds three events of 1 MiB, well over the budget, and the client never reads it.
    write_frame(silent->fd(), load_events_by_filter(1, 0));
    // From here on the unread reply counts as output, so the other client's request is sure to
    // meet a full budget.
    ASSERT_TRUE(log().wait_for(cf_log_debug, silent_name + ": <-- LOAD_EVENTS_RESPONSE"));

    std::string other_name;
    auto other = connect_client(&other_name);
    write_frame(other->fd(), load_ids_request(2));
    EXPECT_TRUE(stays_silent(*other, 2s));
    // No arrow means that the request was not handed to the store at all; it is not merely its
    // reply that is held back.
    EXPECT_EQ(log().count(cf_log_debug, other_name + ": --> LOAD_EVENT_IDS_REQUEST"), 0);

    // A longer wait than usual, because the request goes in only after the silent client has been
    // closed and its output is gone.
    const Reply reply = read_reply(*other, 20s);
    EXPECT_EQ(reply.serial(), 2u);
    EXPECT_EQ(reply.event_ids_size(), 3);
    const auto closed = log().starting_with(silent_name + ": Closed: ");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].level, cf_log_warning);
    EXPECT_NE(closed[0].text.find("took 0 bytes in"), std::string::npos) << closed[0].text;
    EXPECT_TRUE(test::wait_closed(silent->fd()));
}

}  // namespace
