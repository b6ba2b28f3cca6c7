#pragma once

// The daemon as the fault tests watch it: started with Warning logging under a KeelD stand-in,
// on a memory file system, with one client subscribed to its announcements.

#include <string>

#include "support/client_peer.h"
#include "support/keeld_session.h"
#include "support/temp_dir.h"

namespace test {

struct watched_daemon_t {
    watched_daemon_t() { client.subscribe(); }

    memory_dir_t root;
    daemon_layout_t layout{root.path()};
    keeld_session_t keeld{layout};
    client_peer_t client{started(keeld, layout)};

private:
    static const std::string& started(keeld_session_t& keeld, const daemon_layout_t& layout) {
        keeld.start(make_config(layout, ov::LOG_LEVEL_WARNING));
        return layout.client_socket;
    }
};

}  // namespace test
