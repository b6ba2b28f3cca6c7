#pragma once

// A process's memory as /proc shows it, for the tests and benchmarks that bound the daemon's.

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace test {

// Resident memory says little under AddressSanitizer, which keeps freed blocks in quarantine
// and pads every allocation; memory bounds are checked in the plain build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool memory_figures_meaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool memory_figures_meaningful = false;
#else
constexpr bool memory_figures_meaningful = true;
#endif
#else
constexpr bool memory_figures_meaningful = true;
#endif

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); 0 when unreadable.
inline std::uint64_t proc_status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

}  // namespace test
