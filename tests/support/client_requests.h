#pragma once

// Client requests as the tests, the benchmarks and the try-out client send them, without their
// serial: the peer that sends one sets it.

#include <cstdint>
#include <vector>

#include "tallyd_client_ipc.pb.h"

namespace test {

// The newest `limit` events that `filter` selects (0: all of them).
inline ty::ClientMessage load_by_filter(std::uint64_t limit, ty::EventFilter filter = {}) {
    ty::ClientMessage message;
    message.set_tag(ty::ClientMessage::LOAD_EVENTS_REQUEST);
    *message.mutable_filter() = filter;
    message.set_limit(limit);
    return message;
}

inline ty::ClientMessage with_ids(ty::ClientMessage::ClientMessageTag tag,
                                  const std::vector<std::uint64_t>& ids) {
    ty::ClientMessage message;
    message.set_tag(tag);
    for (auto id : ids)
        message.add_event_ids(id);
    return message;
}

inline ty::ClientMessage load_by_ids_request(const std::vector<std::uint64_t>& ids) {
    return with_ids(ty::ClientMessage::LOAD_EVENTS_REQUEST, ids);
}

// The ids of the events `filter` selects, newest first; an empty filter selects all of them.
inline ty::ClientMessage load_ids_request(ty::EventFilter filter = {}) {
    ty::ClientMessage message;
    message.set_tag(ty::ClientMessage::LOAD_EVENT_IDS_REQUEST);
    *message.mutable_filter() = filter;
    return message;
}

inline ty::ClientMessage subscribe_request() {
    ty::ClientMessage message;
    message.set_tag(ty::ClientMessage::SUBSCRIBE_TO_EVENTS);
    return message;
}

}  // namespace test
