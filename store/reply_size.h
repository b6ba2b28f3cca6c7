#pragma once

// The bound of one reply frame on the loads of the store: the loaded events travel in one
// reply, so a load stops as soon as their encoded size passes what one frame carries.

#include <cstdint>
#include <exception>

#include "event.pb.h"
#include "framework/ipc_frame.h"

namespace ty::store {

// The encoded size of the loaded events of one load may not pass this.
constexpr std::uint64_t max_loaded_events_bytes = cf_max_ipc_message_size;

// What `event` adds to the encoded size of a reply's list of events: key, length and body.
std::uint64_t listed_event_size(const ty::Event& event);

// The failure of a load whose events would pass `max_loaded_events_bytes`: a
// boost::system::system_error with EC_BAD_MESSAGE_SIZE, as a reply too large to send.
[[noreturn]] void throw_reply_too_large();

}  // namespace ty::store
