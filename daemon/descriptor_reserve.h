#pragma once

#include <cstdint>
#include <functional>

#include <boost/system/error_code.hpp>

namespace ty {

// The descriptor limit of the process and how many descriptors are open.
struct descriptor_count_t {
    std::uint64_t limit = 0;
    std::uint64_t open = 0;
};

// Descriptors kept free. SQLite opens its journal and temporary files as it goes; connections
// that took every descriptor would make those opens fail, and with them every insert. Each
// listener stops accepting while no more than its reserve is free; the listeners that share one
// instance share its count.
//
// Event-loop thread only.
class descriptor_reserve_t {
public:
    // Counts the limit and the open descriptors; sets its argument when they cannot be counted.
    using counter_t = std::function<descriptor_count_t(boost::system::error_code&)>;

    descriptor_reserve_t();
    explicit descriptor_reserve_t(counter_t counter);

    // Whether one more connection leaves `reserve` descriptors free. The open descriptors are
    // counted only when the estimate says no (or was never made), so a busy listener does not
    // count them for every connection.
    bool room_for_connection(std::uint64_t reserve);

    // Free descriptors by the estimate: the last count, less the connections made since and
    // plus those that went.
    std::uint64_t free_descriptors() const;

    // Kept by the connections of every listener that shares the instance.
    void connection_opened() { ++connections_; }
    void connection_closed() { --connections_; }

private:
    void count();

    counter_t counter_;
    bool counted_ = false;
    bool count_failed_ = false;
    std::uint64_t limit_ = 0;
    // Descriptors open at the last count other than connections.
    std::uint64_t others_ = 0;
    std::uint64_t connections_ = 0;
};

// Raises the soft limit of open descriptors to the hard limit, so that the daemon can hold as
// many connections as the system lets it. Returns the soft limit in force afterwards.
std::uint64_t raise_descriptor_limit();

// Descriptors the process has open, as `listing` (normally /proc/self/fd) lists them; when it
// cannot be read, every descriptor number below the soft limit is probed instead. Sets `ec`
// when neither works.
std::uint64_t count_open_descriptors(boost::system::error_code& ec,
                                     const char* listing = "/proc/self/fd");

// The soft limit and count_open_descriptors.
descriptor_count_t count_descriptors(boost::system::error_code& ec);

}  // namespace ty
