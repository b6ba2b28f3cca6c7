#include "daemon/notification_frame.h"

#include <boost/signals2/connection.hpp>
#include <boost/system/system_error.hpp>

#include "store/event_store.h"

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
    if (!current.built || current.tag != tag) {
        ServerMessage notification;
        notification.set_tag(tag);
        fill(notification);
        current_t next;
        next.built = true;
        next.tag = tag;
        try {
            next.frame = cf_shared_frame_t::make(notification);
        } catch (const boost::system::system_error&) {
            next.failure = std::current_exception();
        }
        current = std::move(next);
    }
    if (current.failure)
        std::rethrow_exception(current.failure);
    return current.frame;
}

void notification_frame_t::forget() noexcept {
    current = current_t();
}

}  // namespace ty
