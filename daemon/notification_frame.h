#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include <google/protobuf/repeated_field.h>
#include <boost/signals2/connection.hpp>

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
// signal, by slots that `attach` connects ahead of the subscribers' own; they are disconnected
// when this object goes, so a store may outlive it.
class notification_frame_t {
public:
    notification_frame_t() = default;
    notification_frame_t(const notification_frame_t&) = delete;
    notification_frame_t& operator=(const notification_frame_t&) = delete;

    // Makes every signal of `store` forget the previous frame before its subscribers run. Call
    // before connecting a subscriber; repeated calls for the same store add nothing.
    void attach(store::event_store_t& store);

    // The frame of this emission's notification with `tag`, filled by `fill` on first use.
    // Throws boost::system::system_error (EC_BAD_MESSAGE_SIZE) for a notification larger than a
    // frame, at every call of the emission.
    std::shared_ptr<const cf_shared_frame_t> get(ServerMessage::ServerMessageTag tag,
                                                 const std::function<void(ServerMessage&)>& fill);
    // The same for EVENTS_ADDED with `events`, serialized from them where they are: the same
    // bytes as a notification holding a copy of them, without the copy.
    std::shared_ptr<const cf_shared_frame_t> events_added(
        const google::protobuf::RepeatedPtrField<Event>& events);

    // Forgets the frame; what the attached slots do.
    void forget() noexcept;

private:
    // The frame of the current emission with `tag`, made by `make` on first use.
    template <typename Make>
    std::shared_ptr<const cf_shared_frame_t> current_frame(ServerMessage::ServerMessageTag tag,
                                                           Make&& make);

    bool built_ = false;
    ServerMessage::ServerMessageTag tag_ = ServerMessage::EVENTS_ALARM;
    std::shared_ptr<const cf_shared_frame_t> frame_;
    std::exception_ptr failure_;

    // The store whose signals forget the frame, with one of those connections: when that one
    // reads as disconnected the store has gone. Stores replaced earlier keep their own slots
    // until they go.
    const store::event_store_t* attached_store_ = nullptr;
    boost::signals2::connection attached_probe_;
    std::vector<boost::signals2::scoped_connection> slots_;
};

}  // namespace ty
