#include "store/repack_room.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <sqlite3.h>
#include <boost/system/system_error.hpp>

namespace ty::store {

namespace {

// Each journal record is a page with its number and checksum.
constexpr std::uint64_t journal_record_extra = 8;
// A journal's header fills a sector (at most 64 KiB); a few pages more cover what the
// measurement found beyond the pages counted.
constexpr std::uint64_t journal_header_bytes = 64 * 1024;
constexpr std::uint64_t slack_pages = 16;

std::uint64_t journal_bytes(std::uint64_t pages, std::uint64_t page_size) {
    if (pages == 0) {
        return 0;
    }
    return (pages + slack_pages) * (page_size + journal_record_extra) + journal_header_bytes;
}

bool usable_directory(const char* path) {
    struct stat status {};
    return path != nullptr && ::stat(path, &status) == 0 && S_ISDIR(status.st_mode) &&
           ::access(path, W_OK | X_OK) == 0;
}

}  // namespace

file_system_room_t probe_room(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        throw boost::system::system_error(errno, boost::system::system_category(), "stat");
    }
    struct statvfs room {};
    if (::statvfs(path.c_str(), &room) != 0) {
        throw boost::system::system_error(errno, boost::system::system_category(), "statvfs");
    }
    file_system_room_t result;
    result.device = static_cast<std::uint64_t>(status.st_dev);
    result.available_bytes =
        static_cast<std::uint64_t>(room.f_bavail) * static_cast<std::uint64_t>(room.f_frsize);
    return result;
}

std::string sqlite_temp_directory() {
    // Nothing in the daemon sets sqlite3_temp_directory; it is read as SQLite reads it.
    const char* const candidates[] = {sqlite3_temp_directory,
                                      std::getenv("SQLITE_TMPDIR"),
                                      std::getenv("TMPDIR"),
                                      "/var/tmp",
                                      "/usr/tmp",
                                      "/tmp",
                                      "."};
    for (const char* candidate : candidates) {
        if (usable_directory(candidate)) {
            return candidate;
        }
    }
    return {};
}

repack_room_t repack_room(std::uint64_t used_pages, std::uint64_t limit_pages,
                          std::uint64_t page_size) {
    // The retry deletes down to the limit before it copies, so the copy is at most the limit.
    const std::uint64_t copied = std::min(used_pages, limit_pages);
    repack_room_t room;
    room.reduction_journal =
        journal_bytes(used_pages > limit_pages ? used_pages - limit_pages : 0, page_size);
    room.copy = (copied + slack_pages) * page_size;
    room.repack_journal = journal_bytes(copied, page_size);
    return room;
}

bool has_repack_room(const std::string& file, const std::string& temp_directory,
                     const repack_room_t& room, const room_probe_t& probe) {
    if (temp_directory.empty()) {
        return false;
    }
    const file_system_room_t beside_file = probe(file);
    const file_system_room_t in_temp = probe(temp_directory);
    if (beside_file.device == in_temp.device) {
        return beside_file.available_bytes >=
               std::max(room.reduction_journal, room.copy + room.repack_journal);
    }
    return beside_file.available_bytes >= std::max(room.reduction_journal, room.repack_journal) &&
           in_temp.available_bytes >= room.copy;
}

}  // namespace ty::store
