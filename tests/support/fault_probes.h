#pragma once

// Probes for the fault-injection tests: how often a line occurs in the daemon's log, and the
// files of a store folder.

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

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

}  // namespace test
