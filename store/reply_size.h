#pragma once

// The bound of one reply frame on the loads of the store: the loaded events travel in one
// reply, so a load stops as soon as their encoded size passes what one frame carries. The same
// bound decides which events are stored at all: one that no message could carry back to a
// client is refused at intake.

#include <cstdint>
#include <exception>

#include "event.pb.h"
#include "framework/ipc_frame.h"

namespace ty::store {

// The encoded size of the loaded events of one load may not pass this.
constexpr std::uint64_t max_loaded_events_bytes = cf_max_ipc_message_size;

// What `event` adds to the encoded size of a reply's list of events: key, length and body.
std::uint64_t listed_event_size(const ty::Event& event);

// The encoded size of the largest message that carries one event alone, when the event's body
// (its mail event or termination, as received) takes `body_bytes`: a load's reply with the
// largest serial, holding the event with the largest id and timestamp and both flags. The
// notification of the same event is smaller.
std::uint64_t single_event_reply_bytes(std::uint64_t body_bytes);

// The largest body for which single_event_reply_bytes stays within one frame.
std::uint64_t max_event_body_bytes();

// The failure of a load whose events would pass `max_loaded_events_bytes`: a
// boost::system::system_error with EC_BAD_MESSAGE_SIZE, as a reply too large to send.
[[noreturn]] void throw_reply_too_large();

}  // namespace ty::store
