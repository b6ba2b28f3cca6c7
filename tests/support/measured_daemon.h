#pragma once

// A fixture for end-to-end tests that bound what the daemon holds: the daemon on a memory file
// system, started with Warning logging unless a test asks for more, and its memory as it was
// right after the start, for a test to compare with later.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

#include "support/hostile_peers.h"
#include "support/keeld_session.h"
#include "support/temp_dir.h"

namespace test {

class measured_daemon_test_t : public ::testing::Test {
protected:
    // `stored_events` numbered mails with `padding` bytes each are in the store before it starts.
    // Debug logging names every connection and what it asked for.
    void start(std::uint64_t stored_events = 0, std::size_t padding = 0,
               ov::LogLevel level = ov::LOG_LEVEL_WARNING) {
        if (stored_events != 0)
            write_store(layout_.store_dir, stored_events, padding);
        keeld_.start(make_config(layout_, level));
        pid_ = keeld_.process().pid();
        start_memory_ = memory_of(pid_);
    }

    memory_dir_t root_;
    daemon_layout_t layout_{root_.path()};
    keeld_session_t keeld_{layout_};
    pid_t pid_ = 0;
    memory_t start_memory_;
};

}  // namespace test
