#pragma once

#include <cstdint>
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
// Event-loop thread only, and so are the frames it makes: they must be released there. The frame
// is forgotten at the start of every emission of a store signal, by slots that `attach` connects
// ahead of the subscribers' own; they are disconnected when this object goes, so a store may
// outlive it. Only the queues that send a frame hold it: it goes once every queue has sent it,
// not at the next emission.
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

    // Bytes of the frames made here that are still held, by queues or by anyone else.
    std::uint64_t live_bytes() const noexcept { return *live_bytes_; }

private:
    // The frame of the current emission with `tag`, made by `make` on first use.
    template <typename Make>
    std::shared_ptr<const cf_shared_frame_t> current_frame(ServerMessage::ServerMessageTag tag,
                                                           Make&& make);

    // `frame` counted in live_bytes_ while it is held.
    std::shared_ptr<const cf_shared_frame_t> counted(
        std::shared_ptr<const cf_shared_frame_t> frame);

    bool built_ = false;
    ServerMessage::ServerMessageTag tag_ = ServerMessage::EVENTS_ALARM;
    // Expired once every holder has let go; made again, the same bytes, if asked for after that.
    std::weak_ptr<const cf_shared_frame_t> frame_;
    std::exception_ptr failure_;
    // Shared with the frames, which may outlive this object.
    std::shared_ptr<std::uint64_t> live_bytes_ = std::make_shared<std::uint64_t>(0);

    // The store whose signals forget the frame, with one of those connections: when that one
    // reads as disconnected the store has gone. Stores replaced earlier keep their own slots
    // until they go.
    const store::event_store_t* attached_store_ = nullptr;
    boost::signals2::connection attached_probe_;
    std::vector<boost::signals2::scoped_connection> slots_;
};

}  // namespace ty
