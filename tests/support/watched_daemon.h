#pragma once

// The daemon as the fault tests watch it: started with Warning logging under a KeelD stand-in,
// on a memory file system, with one client subscribed to its announcements.

#include <cstdint>
#include <string>

#include "support/client_peer.h"
#include "support/keeld_session.h"
#include "support/temp_dir.h"

namespace test {

struct watched_daemon_t {
    // `store_size` is the store's size limit in bytes; 0 leaves the usual one.
    explicit watched_daemon_t(std::uint64_t store_size = 0)
        : client(started(keeld, layout, store_size)) {
        client.subscribe();
    }

    memory_dir_t root;
    daemon_layout_t layout{root.path()};
    keeld_session_t keeld{layout};
    client_peer_t client;

private:
    static const std::string& started(keeld_session_t& keeld, const daemon_layout_t& layout,
                                      std::uint64_t store_size) {
        ov::TallyDConfig config = make_config(layout, ov::LOG_LEVEL_WARNING);
        if (store_size != 0)
            config.set_max_event_store_size(store_size);
        keeld.start(config);
        return layout.client_socket;
    }
};

}  // namespace test
