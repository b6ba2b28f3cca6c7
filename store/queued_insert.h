#pragma once

#include <exception>
#include <functional>
#include <variant>

#include "event.pb.h"
#include "store/event_shape.h"

namespace ty::store {

// The completion of an insert: null once the event is stored, else the failure. May be empty.
using insert_callback_t = std::function<void(const std::exception_ptr&)>;

// An event handed over for storing and not stored yet; it may move to another file.
struct queued_insert_t {
    std::variant<ty::MailEvent, ty::UnexpectedAppTermination> event;
    insert_callback_t callback;
    event_shape_t shape;
    // Damaged files this event met; it is tried on one more file only.
    unsigned damaged_files = 0;
};

}  // namespace ty::store
