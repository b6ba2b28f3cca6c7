#include "daemon/descriptor_reserve.h"

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "framework/log.h"

namespace ty {

namespace {

std::uint64_t soft_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::uint64_t>::max();
    return limit.rlim_cur;
}

// New descriptors take the lowest free numbers, so with fewer than this many open all are
// below it; a higher limit is not probed beyond.
constexpr std::uint64_t max_probed_descriptors = 1 << 20;

// Descriptors open below the soft limit, found by polling every number: a closed one reports
// POLLNVAL.
std::uint64_t probe_open_descriptors(boost::system::error_code& ec) {
    const std::uint64_t limit = std::min(soft_limit(), max_probed_descriptors);
    constexpr std::uint64_t batch = 1024;
    std::vector<pollfd> probes(static_cast<std::size_t>(std::min(batch, limit)));
    std::uint64_t count = 0;
    for (std::uint64_t first = 0; first < limit; first += batch) {
        const std::uint64_t n = std::min(batch, limit - first);
        for (std::uint64_t i = 0; i < n; ++i)
            probes[i] = {static_cast<int>(first + i), 0, 0};
        int result;
        do {
            result = ::poll(probes.data(), static_cast<nfds_t>(n), 0);
        } while (result < 0 && errno == EINTR);
        if (result < 0) {
            ec.assign(errno, boost::system::system_category());
            return 0;
        }
        for (std::uint64_t i = 0; i < n; ++i)
            count += (probes[i].revents & POLLNVAL) == 0;
    }
    return count;
}

}  // namespace

descriptor_reserve_t::descriptor_reserve_t() : descriptor_reserve_t(count_descriptors) {}

descriptor_reserve_t::descriptor_reserve_t(counter_t counter) : counter_(std::move(counter)) {}

bool descriptor_reserve_t::room_for_connection(std::uint64_t reserve) {
    if (!counted_ || free_descriptors() <= reserve)
        count();
    return counted_ && free_descriptors() > reserve;
}

std::uint64_t descriptor_reserve_t::free_descriptors() const {
    const std::uint64_t taken = others_ + connections_;
    return limit_ > taken ? limit_ - taken : 0;
}

void descriptor_reserve_t::count() {
    boost::system::error_code ec;
    const descriptor_count_t count = counter_(ec);
    if (ec) {
        // Nothing counted is not nothing open: no connection is taken until a count succeeds.
        if (!count_failed_)
            CF_LOG(cf_log_warning, "Cannot count open descriptors: " + ec.message());
        count_failed_ = true;
        counted_ = false;
        return;
    }
    count_failed_ = false;
    counted_ = true;
    limit_ = count.limit;
    // Connections closed but not yet gone still count as connections here; a few descriptors
    // too many then seem free until they go.
    others_ = count.open > connections_ ? count.open - connections_ : 0;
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

std::uint64_t count_open_descriptors(boost::system::error_code& ec, const char* listing) {
    ec.clear();
    DIR* directory = ::opendir(listing);
    if (directory == nullptr)
        return probe_open_descriptors(ec);
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(directory);
    // The listing's own descriptor is among the entries.
    return count > 0 ? count - 1 : 0;
}

descriptor_count_t count_descriptors(boost::system::error_code& ec) {
    descriptor_count_t count;
    count.limit = soft_limit();
    count.open = count_open_descriptors(ec);
    return count;
}

}  // namespace ty
