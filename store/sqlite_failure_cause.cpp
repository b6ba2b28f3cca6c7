/*
 * Asks the file system what lies behind a failed SQLite call. One check filters by result code and
 * errno first, then probes the file and its folder; the other accepts a saved ENOSPC before it
 * measures free space.
 */
#include "store/sqlite_failure_cause.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <boost/filesystem/path.hpp>

namespace ty::store {

namespace {

bool regular_file(const std::string& file) {
    struct stat status {};
    return ::stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Whether the process may create files in the folder of `file`, by its effective ids.
bool folder_takes_files(const std::string& file) {
    boost::filesystem::path folder = boost::filesystem::path(file).parent_path();
    if (folder.empty()) {
        // A bare name such as "a.db" has an empty parent path, on which faccessat would fail.
        folder = ".";
    }
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// No write SQLite makes is larger than its largest page.
constexpr std::uint64_t full_disk_bytes = 65536;

bool refuses_writing(const std::string& file) {
    if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0) {
        return false;
    }
    // Other errors, such as EROFS or ENOENT, are no refusal by the file's mode or owner.
    return errno == EACCES || errno == EPERM;
}

}  // namespace

bool file_refuses_process(const std::string& file, int code, int system_errno, bool opening) {
    switch (code & 0xff) {
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
            if (!opening || (system_errno != EACCES && system_errno != EPERM)) {
                return false;
            }
            break;
        case SQLITE_READONLY:
            // The journal's folder, not the file.
            if (code == SQLITE_READONLY_DIRECTORY) {
                return false;
            }
            if (!opening && !refuses_writing(file)) {
                return false;
            }
            break;
        default:
            return false;
    }
    return regular_file(file) && folder_takes_files(file);
}

bool disk_full(const std::string& file, int step_errno) {
    if (step_errno == ENOSPC) {
        return true;
    }
    struct statvfs status {};
    // Without an answer from the file system the result is false, and throw_failure then reports
    // the page limit.
    if (file.empty() || ::statvfs(file.c_str(), &status) != 0) {
        return false;
    }
    // With 4096-byte fragments, 15 available give 61440 and count as full; 16 give 65536 and do
    // not.
    return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize < full_disk_bytes;
}

}  // namespace ty::store
