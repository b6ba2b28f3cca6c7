#include "store/sqlite_failure_cause.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
        folder = ".";
    }
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool refuses_writing(const std::string& file) {
    if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0) {
        return false;
    }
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

}  // namespace ty::store
