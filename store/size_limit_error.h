#pragma once

#include <stdexcept>

namespace ty::store {

// An event that could be stored only by deleting the last remaining event, or that is larger
// than the whole size limit. The insert fails with this error; the events already stored stay.
class event_cannot_fit_error_t : public std::runtime_error {
public:
    event_cannot_fit_error_t()
        : std::runtime_error("Event does not fit into the database size limit") {}
};

}  // namespace ty::store
