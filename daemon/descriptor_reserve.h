#pragma once

#include <cstdint>

namespace ty {

// Descriptors kept free for the store. SQLite opens its journal and temporary files as it goes;
// connections that took every descriptor would make those opens fail, and with them every
// insert. The listeners stop accepting while fewer than `reserve` descriptors are free.
//
// Event-loop thread only; the listeners that share one instance share its allowance.
class descriptor_reserve_t {
public:
    explicit descriptor_reserve_t(std::uint64_t reserve) : reserve_(reserve) {}

    // Whether one more connection leaves the reserve free. The open descriptors are counted
    // only when the allowance of the last count is used up, so a busy listener does not count
    // them for every connection.
    bool room_for_connection();

    std::uint64_t reserve() const { return reserve_; }

private:
    const std::uint64_t reserve_;
    std::uint64_t allowance_ = 0;
};

// Raises the soft limit of open descriptors to the hard limit, so that the daemon can hold as
// many connections as the system lets it. Returns the soft limit in force afterwards.
std::uint64_t raise_descriptor_limit();

// Descriptors the process has open, counted in /proc/self/fd; 0 when that cannot be read.
std::uint64_t count_open_descriptors();

}  // namespace ty
