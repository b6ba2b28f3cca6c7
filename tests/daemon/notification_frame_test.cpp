/*
 * Checks that notification_frame_t serializes a store emission once and shares the resulting frame
 * among the subscribers. The tests connect slots to the store's signals and emit those signals
 * directly; each slot asks for the frame during the emission and keeps the shared pointer.
 * Afterwards they compare pointers to prove sharing, bytes to prove content, and live_bytes() to
 * prove that frames are freed.
 */
#include "daemon/notification_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "framework/error.h"
#include "store/event_store.h"
#include "support/event_store_support.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"

namespace {

using ids_t = ty::store::event_store_t::ids_t;

// What each subscriber's slot got in one emission.
struct received_t {
    // Holds one entry for each successful slot call; equal pointers mean that the frame was
    // shared.
    std::vector<std::shared_ptr<const cf_shared_frame_t>> frames;
    // Counts the slot calls in which asking for the frame threw because it was too large.
    int failures = 0;
};

// A store whose emissions the notification frames follow.
class notification_frame_test : public ::testing::Test {
protected:
    // Attached before a test connects its slots, so the frames already follow the store at the
    // first emission.
    notification_frame_test() { frames.attach(store); }

    std::shared_ptr<test::recording_log_t> log = test::recording_log_t::install();
    test::temp_dir_t dir;
    boost::asio::io_context io;
    ty::notification_frame_t frames;
    // Declared last because it uses io and dir, which must outlive it. It is also destroyed before
    // frames, which is attached to it.
    ty::store::event_store_t store{io, dir / "store"};
};

TEST_F(notification_frame_test, one_frame_per_emission_whatever_the_number_of_subscribers) {
    int fills = 0;
    received_t received;
    const auto slot = [&](const ids_t& ids) {
        try {
            received.frames.push_back(
                frames.get(ty::ServerMessage::EVENTS_REMOVED, [&](ty::ServerMessage& notification) {
                    ++fills;
                    *notification.mutable_event_ids() = ids;
                }));
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), ov::EC_BAD_MESSAGE_SIZE);
            ++received.failures;
        }
    };
    // Connects the same callable three times, which stands for three subscribers: every emission
    // runs it three times.
    for (int i = 0; i < 3; ++i)
        store.events_removed.connect(slot);

    struct emission_t {
        std::vector<unsigned long> ids;
        std::size_t repeat = 1;  // the ids this many times over
    };
    // The largest id takes ten bytes as a varint, so 7000000 of them need at least 70000000 bytes,
    // more than the 67108864 of 64 MiB.
    const emission_t emissions[] = {
        {{1, 2, 3}},
        {{4}},
        {{1, 2, 3}},                      // the same content again is announced again
        {{0xffffffffffffffff}, 7000000},  // over one frame: each subscriber is told
    };
    for (const emission_t& emission : emissions) {
        ids_t ids;
        for (std::size_t r = 0; r < emission.repeat; ++r)
            for (unsigned long id : emission.ids)
                ids.Add(id);
        // Resetting both keeps the counts separate for each emission and lets go of the frames of
        // the previous one.
        fills = 0;
        received = received_t();
        store.events_removed(ids);
        // Holds for the oversized emission too: the failure is remembered, so the second and third
        // subscriber get the exception without another fill.
        EXPECT_EQ(fills, 1);
        if (emission.repeat > 1) {
            EXPECT_EQ(received.failures, 3);
            continue;
        }
        ASSERT_EQ(received.frames.size(), 3u);
        // Compares the pointers, not the contents: all three subscribers must hold the same frame
        // object.
        EXPECT_EQ(received.frames[0], received.frames[1]);
        EXPECT_EQ(received.frames[0], received.frames[2]);
        ty::ServerMessage parsed;
        const auto& frame = *received.frames[0];
        // A frame starts with its header, which is not part of the message and has to be skipped
        // for parsing.
        ASSERT_TRUE(parsed.ParseFromArray(frame.data() + cf_ipc_header_size,
                                          static_cast<int>(frame.size() - cf_ipc_header_size)));
        EXPECT_EQ(parsed.tag(), ty::ServerMessage::EVENTS_REMOVED);
        EXPECT_EQ(std::vector<unsigned long>(parsed.event_ids().begin(), parsed.event_ids().end()),
                  emission.ids);
    }
}

using events_t = ty::store::event_store_t::events_t;

// The padding controls the encoded length of the event. The scan report inside a MIME part adds
// nested messages, each with a length of its own.
ty::Event mail(std::uint64_t id, std::size_t padding) {
    ty::Event event;
    event.set_tag(ty::EVENT_MAIL);
    event.set_event_id(id);
    event.set_timestamp(1000 + id);
    event.set_is_incident(id % 2 == 0);
    event.set_is_accepted(false);
    ty::MailEvent* m = event.MutableExtension(ty::mail_event);
    *m = test::padded_mail_event(id, padding);
    // Added after the assignment above, which replaces the whole mail event and would discard a
    // part added earlier.
    ty::MailEvent::MimePart* part = m->add_mime_part();
    part->set_path("1");
    part->set_content_type("application/zip");
    ov::ScanReport* report = part->mutable_scan_report();
    report->set_object("/spool/1");
    report->add_item()->set_object("/spool/1/inner");
    return event;
}

// Uses another extension than mail(), so that one emission can mix kinds of events.
ty::Event termination_event(std::uint64_t id) {
    ty::Event event;
    event.set_tag(ty::EVENT_UNEXPECTED_APP_TERMINATION);
    event.set_event_id(id);
    event.set_timestamp(2000 + id);
    event.set_is_incident(true);
    event.set_is_accepted(true);
    *event.MutableExtension(ty::unexpected_app_termination) = test::make_termination(2000 + id);
    return event;
}

// The added events are written from where they are: the bytes must be those of a notification
// holding a copy of them, whatever the lengths' encodings, and too large a frame still fails.
TEST_F(notification_frame_test, events_added_frame_is_the_notification_of_the_events) {
    received_t received;
    for (int i = 0; i < 2; ++i) {
        store.events_added.connect([&](const events_t& events) {
            try {
                received.frames.push_back(frames.events_added(events));
            } catch (const boost::system::system_error& e) {
                EXPECT_EQ(e.code(), ov::EC_BAD_MESSAGE_SIZE);
                ++received.failures;
            }
        });
    }

    struct emission_t {
        const char* name;
        std::vector<ty::Event> events;
        bool fits = true;
    };
    // Lengths up to 127 take one varint byte, up to 16383 two and up to 2097151 three, hence the
    // paddings of 200 and 70000. In the last case each event would fit alone, but together they
    // exceed 80000000 bytes.
    const emission_t emissions[] = {
        {"none", {}},
        {"one small", {mail(1, 0)}},
        {"a length of two bytes", {mail(2, 200)}},
        {"a length of three bytes, between others",
         {termination_event(3), mail(4, 70000), mail(5, 0)}},
        {"over one frame", {mail(6, 40000000), mail(7, 40000000)}, false},
    };
    for (const emission_t& emission : emissions) {
        SCOPED_TRACE(emission.name);
        events_t events;
        for (const ty::Event& event : emission.events)
            *events.Add() = event;
        received = received_t();
        store.events_added(events);
        if (!emission.fits) {
            EXPECT_EQ(received.failures, 2);
            EXPECT_TRUE(received.frames.empty());
            continue;
        }
        ASSERT_EQ(received.frames.size(), 2u);
        EXPECT_EQ(received.frames[0], received.frames[1]);

        // The reference frame is built the plain way, by copying the events into a message and
        // serializing it. The comparison covers the entire frame, header included.
        ty::ServerMessage copied;
        copied.set_tag(ty::ServerMessage::EVENTS_ADDED);
        *copied.mutable_events() = events;
        const auto expected = cf_shared_frame_t::make(copied);
        const auto& frame = *received.frames[0];
        EXPECT_EQ(std::string(frame.data(), frame.size()),
                  std::string(expected->data(), expected->size()));
        // Parsing shows in addition that the events come back in order and unchanged; for the
        // empty emission it must yield no events.
        ty::ServerMessage parsed;
        ASSERT_TRUE(parsed.ParseFromArray(frame.data() + cf_ipc_header_size,
                                          static_cast<int>(frame.size() - cf_ipc_header_size)));
        ASSERT_EQ(parsed.events_size(), static_cast<int>(emission.events.size()));
        for (std::size_t i = 0; i < emission.events.size(); ++i)
            EXPECT_EQ(parsed.events(static_cast<int>(i)).SerializeAsString(),
                      emission.events[i].SerializeAsString());
    }
}

// A frame is held by those who send it, not by the cache: the last one to let go frees it, and
// its bytes count as live until then. Asked for after that, before the next emission, it is
// made again, the same bytes.
TEST_F(notification_frame_test, a_frame_goes_with_its_last_holder_not_at_the_next_emission) {
    std::vector<std::shared_ptr<const cf_shared_frame_t>> held;
    int fills = 0;
    const auto fill = [&fills](ty::ServerMessage& notification) {
        ++fills;
        notification.add_event_ids(7);
    };
    // Asks twice within one emission. The first frame is still held by then, so the second call
    // returns it again and fill runs once.
    store.events_removed.connect([&](const ids_t&) {
        held.push_back(frames.get(ty::ServerMessage::EVENTS_REMOVED, fill));
        held.push_back(frames.get(ty::ServerMessage::EVENTS_REMOVED, fill));
    });
    ids_t ids;
    ids.Add(7);
    store.events_removed(ids);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(fills, 1);
    // Two pointers refer to the frame, yet its bytes count only once.
    const std::uint64_t size = held[0]->size();
    EXPECT_EQ(frames.live_bytes(), size);

    // A weak pointer does not keep the frame alive, so it shows whether anything besides held
    // does. The bytes are copied now because the frame is gone after the clear.
    const std::weak_ptr<const cf_shared_frame_t> sent = held[0];
    const std::string bytes(held[0]->data(), held[0]->size());
    held.clear();
    EXPECT_TRUE(sent.expired()) << "kept until the next emission";
    EXPECT_EQ(frames.live_bytes(), 0u);

    // Asked for again before the next emission, after all holders let go.
    const auto again = frames.get(ty::ServerMessage::EVENTS_REMOVED, fill);
    // The fill has to run a second time since nobody kept the first frame. Only the new frame
    // counts as live, so the total is back at size, not twice that.
    EXPECT_EQ(fills, 2);
    EXPECT_EQ(std::string(again->data(), again->size()), bytes);
    EXPECT_EQ(frames.live_bytes(), size);
}

}  // namespace
