#pragma once

// The try-out that scripts/run starts: the real daemon under the stand-in configuration daemon
// (tallyd-keeld-peer) on a folder that holds its store and both sockets. For the end-to-end
// tests, whose build names the two programs.

#include <string>

#include "support/daemon_process.h"

namespace test {

// The stand-in on `folder`, its stderr (the daemon's Debug log among it) in `stderr_path`.
inline daemon_process_t::options_t try_out_options(const std::string& folder,
                                                   const std::string& stderr_path) {
    daemon_process_t::options_t options;
    options.binary = TALLYD_KEELD_PEER;
    options.args = {TALLYD_BINARY, folder};
    options.stderr_path = stderr_path;
    options.with_monitor = false;
    return options;
}

// Once the stand-in's daemon has started both servers of `folder`.
inline bool try_out_ready(daemon_process_t& stand_in, const std::string& folder) {
    return stand_in.wait_for_log("Server on \"" + folder + "/postd.sock\" started");
}

}  // namespace test
