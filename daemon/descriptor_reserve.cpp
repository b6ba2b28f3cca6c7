#include "daemon/descriptor_reserve.h"

#include <dirent.h>
#include <sys/resource.h>

#include <limits>
#include <string>

#include "framework/log.h"

namespace ty {

namespace {

std::uint64_t soft_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::uint64_t>::max();
    return limit.rlim_cur;
}

}  // namespace

bool descriptor_reserve_t::room_for_connection() {
    if (allowance_ == 0) {
        const std::uint64_t limit = soft_limit();
        const std::uint64_t open = count_open_descriptors();
        const std::uint64_t free = limit > open ? limit - open : 0;
        allowance_ = free > reserve_ ? free - reserve_ : 0;
        if (allowance_ == 0)
            return false;
    }
    --allowance_;
    return true;
}

std::uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return soft_limit();
    if (limit.rlim_cur != limit.rlim_max) {
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) == 0)
            CF_LOG(cf_log_debug, "Descriptor limit raised from " + std::to_string(before) + " to " +
                                     std::to_string(limit.rlim_cur));
    }
    return soft_limit();
}

std::uint64_t count_open_descriptors() {
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr)
        return 0;
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(directory);
    // The listing's own descriptor is among the entries.
    return count > 0 ? count - 1 : 0;
}

}  // namespace ty
