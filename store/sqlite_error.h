#pragma once

#include <exception>
#include <stdexcept>

namespace ty::store {

// The database file is broken (or SQLite failed in a way no request caused): the store gives the
// file up and moves to a new one.
class sqlite_error_t : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The page limit of the database was reached: the oldest events are deleted and the insert is
// tried again.
class database_full_error_t : public std::exception {
public:
    const char* what() const noexcept override;
};

}  // namespace ty::store
