// Events at the frame limit: one that no message could carry back to a client is refused at
// intake, with a Warning and nothing announced; the largest that one frame still carries is
// stored, announced, and loads by id and by filter.

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "framework/ipc_frame.h"
#include "store/reply_size.h"
#include "support/client_peer.h"
#include "support/daemon_fixture.h"
#include "support/fault_probes.h"
#include "support/mail_events.h"
#include "support/postd_peer.h"

namespace {

using namespace std::chrono_literals;

class fault_frame_limit_test : public test::daemon_fixture_t {};

constexpr std::uint64_t largest_serial = std::numeric_limits<std::uint64_t>::max();

// A mail from PostD whose encoded size is `body_bytes`, told apart by its scan start.
ty::MailEvent mail_of_size(std::uint64_t scan_start, std::uint64_t body_bytes) {
    ty::MailEvent mail = test::bare_mail_event(scan_start);
    // The text's key and its length of four bytes (the size is in the megabytes).
    mail.set_incident_text(std::string(body_bytes - mail.ByteSizeLong() - 5, 'x'));
    return mail;
}

std::string refusal(std::uint64_t body_bytes) {
    return "Warning: Incident store: Event was not stored: Event takes " +
           std::to_string(body_bytes) + " bytes, at most " +
           std::to_string(ty::store::max_event_body_bytes()) + " fit into one message";
}

TEST_F(fault_frame_limit_test, only_events_that_a_reply_can_carry_are_stored) {
    auto config = test::make_config(layout_, ov::LOG_LEVEL_INFO);
    // Room for an event of 64 MiB: no event may take more than a quarter of the limit.
    config.set_max_event_store_size(512u << 20);
    launch_configured(config);
    test::client_peer_t client(layout_.client_socket);
    client.subscribe();
    test::postd_peer_t postd(layout_.postd_socket);

    const std::uint64_t edge = ty::store::max_event_body_bytes();
    // One byte past the edge, and the largest event PostD can send: its frame is exactly one
    // frame long.
    const ty::MailEvent past_edge = mail_of_size(1, edge + 1);
    ASSERT_EQ(past_edge.ByteSizeLong(), edge + 1);
    ty::MailEvent whole_frame = mail_of_size(2, edge + 10);
    whole_frame.mutable_incident_text()->append(
        cf_max_ipc_message_size - test::postd_notification(whole_frame).ByteSizeLong(), 'x');
    ASSERT_EQ(test::postd_notification(whole_frame).ByteSizeLong(), cf_max_ipc_message_size);
    postd.send(past_edge);
    EXPECT_TRUE(wait_for_log(refusal(past_edge.ByteSizeLong()), 60s));
    postd.send(whole_frame);
    EXPECT_TRUE(wait_for_log(refusal(whole_frame.ByteSizeLong()), 60s));

    const ty::MailEvent fits = mail_of_size(3, edge);
    ASSERT_EQ(fits.ByteSizeLong(), edge);
    postd.send(fits);
    // The first announcement is the event that fits: the refused ones were never stored.
    const auto added = client.notification(ty::ServerMessage::EVENTS_ADDED, 120s);
    ASSERT_EQ(added.events_size(), 1);
    const ty::Event& announced = added.events(0);
    EXPECT_EQ(announced.GetExtension(ty::mail_event).scan_start(), 3u);
    EXPECT_EQ(announced.GetExtension(ty::mail_event).ByteSizeLong(), edge);

    // Loaded with the largest serial, the reply is as large as a reply carrying it gets.
    const auto by_id = client.request(
        test::with_ids(ty::ClientMessage::LOAD_EVENTS_REQUEST, {announced.event_id()}),
        largest_serial);
    EXPECT_FALSE(by_id.has_error()) << by_id.error().ShortDebugString();
    ASSERT_EQ(by_id.events_size(), 1);
    EXPECT_EQ(by_id.events(0).GetExtension(ty::mail_event).incident_text().size(),
              fits.incident_text().size());
    const auto by_filter = client.request(test::load_by_filter(10), largest_serial);
    EXPECT_FALSE(by_filter.has_error()) << by_filter.error().ShortDebugString();
    ASSERT_EQ(by_filter.events_size(), 1);
    EXPECT_EQ(by_filter.events(0).event_id(), announced.event_id());
    EXPECT_EQ(test::count_of(log(), "Event was not stored"), 2u);
}

}  // namespace
