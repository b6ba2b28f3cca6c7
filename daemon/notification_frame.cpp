#include "daemon/notification_frame.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <boost/signals2/connection.hpp>
#include <boost/system/system_error.hpp>

#include "store/event_store.h"
#include "store/reply_size.h"

namespace ty {

namespace {

struct current_t {
    bool built = false;
    ServerMessage::ServerMessageTag tag = ServerMessage::EVENTS_ALARM;
    std::shared_ptr<const cf_shared_frame_t> frame;
    std::exception_ptr failure;
};

current_t current;

// The store whose signals forget the frame, with one of those connections: when that one reads
// as disconnected the store has gone. Stores replaced earlier keep their own slots until they
// go.
const store::event_store_t* attached_store = nullptr;
boost::signals2::connection attached_probe;

// The frame of the current emission with `tag`, made by `make` on first use.
template <typename Make>
std::shared_ptr<const cf_shared_frame_t> current_frame(ServerMessage::ServerMessageTag tag,
                                                       Make&& make) {
    if (!current.built || current.tag != tag) {
        current_t next;
        next.built = true;
        next.tag = tag;
        try {
            next.frame = make();
        } catch (const boost::system::system_error&) {
            next.failure = std::current_exception();
        }
        current = std::move(next);
    }
    if (current.failure)
        std::rethrow_exception(current.failure);
    return current.frame;
}

}  // namespace

void notification_frame_t::attach(store::event_store_t& store) {
    if (attached_store == &store && attached_probe.connected())
        return;
    store.database_error.connect([](const std::exception_ptr&) { forget(); },
                                 boost::signals2::at_front);
    store.events_added.connect([](const store::event_store_t::events_t&) { forget(); },
                               boost::signals2::at_front);
    store.events_removed.connect([](const store::event_store_t::ids_t&) { forget(); },
                                 boost::signals2::at_front);
    attached_probe = store.events_accepted.connect(
        [](const store::event_store_t::ids_t&) { forget(); }, boost::signals2::at_front);
    attached_store = &store;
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
                out = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(
                    static_cast<std::uint32_t>(event.GetCachedSize()), out);
                out = event.SerializeWithCachedSizesToArray(out);
            }
        });
    });
}

void notification_frame_t::forget() noexcept {
    current = current_t();
}

}  // namespace ty
