#pragma once

// Probes for the fault-injection tests: how often a line occurs in the daemon's log, the files
// of a store folder and the events in one, and a store filled through the daemon.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/client_peer.h"
#include "support/mail_events.h"
#include "support/postd_peer.h"
#include "support/sqlite_probe.h"

namespace test {

// How often `what` occurs in `text` (in a daemon's log, say).
inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Store files of a store folder, by name.
inline std::vector<std::string> store_files(const std::string& store_dir) {
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(store_dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The ids of the events in a store file.
inline std::set<std::uint64_t> stored_event_ids(const std::string& file) {
    std::set<std::uint64_t> ids;
    for (const std::string& id : sqlite_rows(file, "SELECT event_id FROM event;"))
        ids.insert(std::stoull(id));
    return ids;
}

// Sends mails 0 to count - 1 through `postd`, mail n with a message id of `id_bytes(n)` bytes,
// and lets `client`, subscribed and told of nothing before, take their announcements after
// every 50, so that neither side holds many at once. False when they do not come within a
// minute.
template <typename IdBytes>
bool send_announced(postd_peer_t& postd, client_peer_t& client, std::uint64_t count,
                    IdBytes id_bytes) {
    for (std::uint64_t n = 0; n < count; ++n) {
        ty::MailEvent event = numbered_mail_event(n);
        event.set_message_id(std::string(id_bytes(n), static_cast<char>('a' + n % 26)));
        postd.send(event);
        if (n % 50 == 49 && !client.read_until([&] { return client.added().size() == n + 1; },
                                               std::chrono::seconds(60)))
            return false;
    }
    return true;
}

}  // namespace test
