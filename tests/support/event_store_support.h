#pragma once

// Helpers for tests of the event database front and the event store: running the io_context
// until something happened, and the termination records they store. Store files are looked at
// from outside with support/sqlite_probe.h.

#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/io_context.hpp>

#include "event.pb.h"

namespace test {

// Runs handlers until `done` holds; false when the (generous) timeout passed first.
inline bool run_until(boost::asio::io_context& io_context, const std::function<bool()>& done,
                      std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        if (io_context.stopped()) {
            io_context.restart();
        }
        io_context.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Runs the handlers that are ready now.
inline void run_ready(boost::asio::io_context& io_context) {
    io_context.restart();
    io_context.poll();
}

inline ty::UnexpectedAppTermination make_termination(std::uint64_t timestamp) {
    ty::UnexpectedAppTermination termination;
    termination.set_app(ov::APP_SCANNER);
    termination.set_pid(4321);
    termination.set_timestamp(timestamp);
    termination.set_signo(9);
    return termination;
}

}  // namespace test
