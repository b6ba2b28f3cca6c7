#pragma once

#include <stdexcept>
#include <string>

namespace ty::store {

// An event that could be stored only by deleting the last remaining event, or that is larger
// than the whole size limit. The insert fails with this error; the events already stored stay.
class event_cannot_fit_error_t : public std::runtime_error {
public:
    event_cannot_fit_error_t()
        : std::runtime_error("Event does not fit into the database size limit") {}
};

// The configured size limit could not be applied (the events it deleted are announced all the
// same); it is tried again before a later insert, or with the next configuration revision.
class size_limit_not_applied_error_t : public std::runtime_error {
public:
    explicit size_limit_not_applied_error_t(const std::string& reason)
        : std::runtime_error("Size limit was not applied: " + reason) {}
};

}  // namespace ty::store
