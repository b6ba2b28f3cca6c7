// The size of the largest message that carries one event, against messages built and measured by
// protobuf itself: small bodies across the lengths where a size takes one more byte, and the
// largest event that one frame still carries.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "event.pb.h"
#include "framework/ipc_frame.h"
#include "store/reply_size.h"
#include "support/mail_events.h"
#include "tallyd_client_ipc.pb.h"

namespace {

constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();

// A mail event whose incident text makes it exactly `body_bytes` long (at least 10 bytes).
ty::MailEvent mail_of_size(std::uint64_t body_bytes) {
    ty::MailEvent mail = test::bare_mail_event(1000);
    mail.set_incident_text("");
    std::size_t text = body_bytes - mail.ByteSizeLong();
    mail.set_incident_text(std::string(text, 'x'));
    // The text's length prefix may take a byte more or less than before.
    while (mail.ByteSizeLong() > body_bytes)
        mail.set_incident_text(std::string(--text, 'x'));
    while (mail.ByteSizeLong() < body_bytes)
        mail.set_incident_text(std::string(++text, 'x'));
    return mail;
}

// The event as it was stored and as the worst load would carry it.
ty::Event stored(const ty::MailEvent& mail) {
    ty::Event event;
    event.set_tag(ty::EVENT_MAIL);
    event.set_event_id(largest);
    event.set_timestamp(largest);
    event.set_is_incident(true);
    event.set_is_accepted(true);
    *event.MutableExtension(ty::mail_event) = mail;
    return event;
}

ty::ServerMessage load_reply(const ty::Event& event) {
    ty::ServerMessage reply;
    reply.set_tag(ty::ServerMessage::LOAD_EVENTS_RESPONSE);
    reply.set_serial(largest);
    *reply.add_events() = event;
    return reply;
}

ty::ServerMessage notification(const ty::Event& event) {
    ty::ServerMessage added;
    added.set_tag(ty::ServerMessage::EVENTS_ADDED);
    *added.add_events() = event;
    return added;
}

TEST(reply_size_test, single_event_reply_is_the_size_of_the_message_built) {
    // Around 128, 16384 and 2097152 the body's and then the event's length take a byte more.
    const std::uint64_t bodies[] = {40,      100,     110,     127,    128,   140,
                                    16340,   16360,   16383,   16384,  16400, 2097100,
                                    2097130, 2097151, 2097152, 2097200};
    for (std::uint64_t body : bodies) {
        SCOPED_TRACE(body);
        const ty::MailEvent mail = mail_of_size(body);
        ASSERT_EQ(mail.ByteSizeLong(), body);
        const ty::Event event = stored(mail);
        EXPECT_EQ(ty::store::single_event_reply_bytes(body), load_reply(event).ByteSizeLong());
        EXPECT_LT(notification(event).ByteSizeLong(), load_reply(event).ByteSizeLong());
    }
}

TEST(reply_size_test, the_largest_body_is_the_last_that_one_frame_carries) {
    const std::uint64_t edge = ty::store::max_event_body_bytes();
    ASSERT_LT(edge, cf_max_ipc_message_size);
    {
        const ty::Event event = stored(mail_of_size(edge));
        EXPECT_LE(load_reply(event).ByteSizeLong(), cf_max_ipc_message_size);
        EXPECT_LE(notification(event).ByteSizeLong(), cf_max_ipc_message_size);
    }
    const ty::Event event = stored(mail_of_size(edge + 1));
    EXPECT_GT(load_reply(event).ByteSizeLong(), cf_max_ipc_message_size);
}

}  // namespace
