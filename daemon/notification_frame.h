#pragma once

#include <exception>
#include <functional>
#include <memory>

#include <google/protobuf/repeated_field.h>

#include "framework/ipc_frame.h"
#include "tallyd_client_ipc.pb.h"

namespace ty {

namespace store {
class event_store_t;
}

// The frame of the notification that a store signal is announcing, serialized by the first
// subscriber that sends it and shared by all the others: one change costs one serialization
// and one copy of its bytes, whatever the number of subscribers.
//
// Event-loop thread only. The frame is forgotten at the start of every emission of a store
// signal, by slots that `attach` connects ahead of the subscribers' own.
class notification_frame_t {
public:
    // Makes every signal of `store` forget the previous frame before its subscribers run. Call
    // before connecting a subscriber; repeated calls for the same store add nothing.
    static void attach(store::event_store_t& store);

    // The frame of this emission's notification with `tag`, filled by `fill` on first use.
    // Throws boost::system::system_error (EC_BAD_MESSAGE_SIZE) for a notification larger than a
    // frame, at every call of the emission.
    static std::shared_ptr<const cf_shared_frame_t> get(
        ServerMessage::ServerMessageTag tag, const std::function<void(ServerMessage&)>& fill);
    // The same for EVENTS_ADDED with `events`, serialized from them where they are: the same
    // bytes as a notification holding a copy of them, without the copy.
    static std::shared_ptr<const cf_shared_frame_t> events_added(
        const google::protobuf::RepeatedPtrField<Event>& events);

    // Forgets the frame; what the attached slots do.
    static void forget() noexcept;
};

}  // namespace ty
