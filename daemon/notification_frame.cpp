/*
 * Builds a notification frame once per store emission and hands the same bytes to whoever asks
 * again while it is held. get and events_added differ only in how they serialize; both go through
 * current_frame, which remembers one tag with either a weak reference to its frame or the
 * exception that building it raised. Slots put at the front of four store signals call forget, so
 * nothing is remembered when the subscribers of the next emission ask. Frames count in live_bytes_
 * until their last holder lets go.
 */
#include "daemon/notification_frame.h"

#include <algorithm>
#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <boost/signals2/connection.hpp>
#include <boost/system/system_error.hpp>

#include "store/event_store.h"
#include "store/reply_size.h"

namespace ty {

namespace {

// A frame that counts its bytes as live while it is held.
class counted_frame_t {
public:
    counted_frame_t(std::shared_ptr<const cf_shared_frame_t> frame,
                    std::shared_ptr<std::uint64_t> live)
        : frame_(std::move(frame)), live_(std::move(live)) {
        *live_ += frame_->size();
    }
    // Runs while frame_ is still held, so its size can be read; the counter is held too and may by
    // now have no other owner.
    ~counted_frame_t() { *live_ -= frame_->size(); }
    counted_frame_t(const counted_frame_t&) = delete;
    counted_frame_t& operator=(const counted_frame_t&) = delete;

    const cf_shared_frame_t* get() const noexcept { return frame_.get(); }

private:
    std::shared_ptr<const cf_shared_frame_t> frame_;
    std::shared_ptr<std::uint64_t> live_;
};

}  // namespace

std::shared_ptr<const cf_shared_frame_t> notification_frame_t::counted(
    std::shared_ptr<const cf_shared_frame_t> frame) {
    const auto holder = std::make_shared<counted_frame_t>(std::move(frame), live_bytes_);
    // Points at the frame but shares ownership of the holder, so the last release destroys the
    // holder, which lowers the count and then lets go of the frame.
    return std::shared_ptr<const cf_shared_frame_t>(holder, holder->get());
}

template <typename Make>
std::shared_ptr<const cf_shared_frame_t> notification_frame_t::current_frame(
    ServerMessage::ServerMessageTag tag, Make&& make) {
    if (built_ && tag_ == tag) {
        if (failure_)
            std::rethrow_exception(failure_);
        if (auto frame = frame_.lock())
            return frame;
    }
    std::shared_ptr<const cf_shared_frame_t> frame;
    try {
        frame = counted(make());
    } catch (const boost::system::system_error&) {
        // Only a system_error is remembered; anything else, such as bad_alloc, leaves the state as
        // it was and the next call builds again.
        built_ = true;
        tag_ = tag;
        frame_.reset();
        failure_ = std::current_exception();
        throw;
    }
    built_ = true;
    tag_ = tag;
    frame_ = frame;
    failure_ = nullptr;
    return frame;
}

void notification_frame_t::attach(store::event_store_t& store) {
    // The address alone is not enough, because a new store may be placed where a destroyed one
    // was; the probe then reads as disconnected and the slots are connected again.
    if (attached_store_ == &store && attached_probe_.connected())
        return;
    // The slots of stores that have gone.
    slots_.erase(std::remove_if(slots_.begin(), slots_.end(),
                                [](const boost::signals2::scoped_connection& slot) {
                                    return !slot.connected();
                                }),
                 slots_.end());
    slots_.emplace_back(store.database_error.connect(
        [this](const std::exception_ptr&) { forget(); }, boost::signals2::at_front));
    slots_.emplace_back(store.events_added.connect(
        [this](const store::event_store_t::events_t&) { forget(); }, boost::signals2::at_front));
    slots_.emplace_back(store.events_removed.connect(
        [this](const store::event_store_t::ids_t&) { forget(); }, boost::signals2::at_front));
    attached_probe_ = store.events_accepted.connect(
        [this](const store::event_store_t::ids_t&) { forget(); }, boost::signals2::at_front);
    // Held twice: the plain connection is for testing, this scoped one disconnects the slot when
    // this object goes.
    slots_.emplace_back(attached_probe_);
    attached_store_ = &store;
}

std::shared_ptr<const cf_shared_frame_t> notification_frame_t::get(
    ServerMessage::ServerMessageTag tag, const std::function<void(ServerMessage&)>& fill) {
    return current_frame(tag, [tag, &fill] {
        ServerMessage notification;
        notification.set_tag(tag);
        fill(notification);
        return cf_shared_frame_t::make(notification);
    });
}

std::shared_ptr<const cf_shared_frame_t> notification_frame_t::events_added(
    const google::protobuf::RepeatedPtrField<Event>& events) {
    return current_frame(ServerMessage::EVENTS_ADDED, [&events] {
        using google::protobuf::internal::WireFormatLite;
        ServerMessage head;
        head.set_tag(ServerMessage::EVENTS_ADDED);
        // The sizes of the events are cached here for the writing below; the fields follow
        // the tag in field order, as the message's own serializer puts them.
        std::uint64_t body_size = head.ByteSizeLong();
        for (const Event& event : events)
            body_size += store::listed_event_size(event);
        return cf_shared_frame_t::make_written(body_size, [&](std::uint8_t* out) {
            out = head.SerializeWithCachedSizesToArray(out);
            for (const Event& event : events) {
                out =
                    WireFormatLite::WriteTagToArray(ServerMessage::kEventsFieldNumber,
                                                    WireFormatLite::WIRETYPE_LENGTH_DELIMITED, out);
                // An event of 200 bytes gets the length 200 as two varint bytes, then its own 200.
                // The length is the one cached by the sizing loop, so the events must not change
                // in between.
                out = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(
                    static_cast<std::uint32_t>(event.GetCachedSize()), out);
                out = event.SerializeWithCachedSizesToArray(out);
            }
        });
    });
}

void notification_frame_t::forget() noexcept {
    built_ = false;
    // A placeholder: while built_ is false the tag is not looked at.
    tag_ = ServerMessage::EVENTS_ALARM;
    frame_.reset();
    failure_ = nullptr;
}

}  // namespace ty
