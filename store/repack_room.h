#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ty::store {

// Whether a repack (VACUUM) of a database file can find the disk space it writes, asked before
// one is tried again: on a full disk a repack only fails, after writing until the disk is full.
//
// What VACUUM writes, measured with SQLite 3.40 on a file of 20138 pages of which 6068 were in
// use: first a copy of the pages in use (6042 pages) into a temporary database in SQLite's
// temporary directory, then that copy over the file through its rollback journal, which takes
// the original of every page overwritten (6042 pages of 8 bytes more each, and its header); the
// pages cut off the end are not journalled, and the file itself only shrinks. The copy and the
// journal are both there until the end, so on one file system they need their sum.
//
// A repack tried again comes after deletions: inserts since the failed attempt took free pages,
// which the retry deletes again down to the limit first, in transactions whose journals take up
// to the pages above the limit and are gone before the copy begins.
//
// With temporary databases kept in memory (a build or setting the daemon does not use) the check
// asks for more room than needed, and only holds the repack back until there is that much.

// The free space of the file system that holds a path, and which file system that is.
struct file_system_room_t {
    std::uint64_t device = 0;
    std::uint64_t available_bytes = 0;
};

// Asked on the database worker. May throw boost::system::system_error.
using room_probe_t = std::function<file_system_room_t(const std::string& path)>;

// stat and statvfs: the bytes an unprivileged writer may still take. Throws
// boost::system::system_error ("stat" or "statvfs").
file_system_room_t probe_room(const std::string& path);

// The folder where SQLite's unix layer puts temporary databases, found as it finds it: the first
// writable folder of sqlite3_temp_directory, $SQLITE_TMPDIR, $TMPDIR, /var/tmp, /usr/tmp, /tmp
// and ".". Empty when none is usable; SQLite then cannot make the copy either.
std::string sqlite_temp_directory();

// The bytes a repack tried again writes besides the file, in the order it writes them.
struct repack_room_t {
    // Journals of the deletions down to the limit, beside the file.
    std::uint64_t reduction_journal = 0;
    // The copy, in the temporary directory.
    std::uint64_t copy = 0;
    // The journal of writing the copy over the file, beside the file.
    std::uint64_t repack_journal = 0;
};

// For a file with `used_pages` pages in use (page_count less freelist_count) of `page_size`
// bytes, to be brought down to `limit_pages`.
repack_room_t repack_room(std::uint64_t used_pages, std::uint64_t limit_pages,
                          std::uint64_t page_size);

// Whether the file system of `file` and that of `temp_directory` have `room`.
bool has_repack_room(const std::string& file, const std::string& temp_directory,
                     const repack_room_t& room, const room_probe_t& probe);

}  // namespace ty::store
