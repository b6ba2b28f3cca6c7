#include "framework/ownership.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <boost/filesystem/exception.hpp>

#include "framework/c_string.h"
#include "framework/error.h"
#include "framework/fd_guard.h"
#include "framework/log.h"
#include "framework/path_text.h"

namespace fs = boost::filesystem;

namespace {

// Takes errno before anything can allocate and change it.
[[noreturn]] void throw_last_error(const char* what, const fs::path& path) {
    const boost::system::error_code error(errno, boost::system::system_category());
    throw fs::filesystem_error(what, path, error);
}

// A path holding a NUL would reach the system cut short and name another file.
void check_c_path(const char* what, const fs::path& path) {
    if (!cf_is_c_string(path.native()))
        throw fs::filesystem_error(
            what, path, boost::system::error_code(EINVAL, boost::system::system_category()));
}

void log_ownership_taken(const fs::path& path) {
    CF_LOG(cf_log_debug, "Ownership taken: " + cf_path_text(path));
}

// One entry of the tree, held by an O_PATH descriptor of the entry itself: a symbolic link is
// held as the link, and what the descriptor names cannot be swapped between inspection and change.
struct entry_t {
    cf_fd_guard_t fd;
    struct stat status {};
};

entry_t open_entry(int parent_fd, const char* name, const fs::path& path) {
    entry_t entry;
    entry.fd.reset(::openat(parent_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.fd.get() < 0 || ::fstat(entry.fd.get(), &entry.status) != 0)
        throw_last_error("lstat", path);
    return entry;
}

void give_entry(const entry_t& entry, const fs::path& path, uid_t uid, gid_t gid) {
    if (entry.status.st_uid == uid && entry.status.st_gid == gid)
        return;
    if (::fchownat(entry.fd.get(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
        throw_last_error("chown", path);
    log_ownership_taken(path);
}

struct dir_closer_t {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using dir_ptr_t = std::unique_ptr<DIR, dir_closer_t>;

// A listing of the directory held by `dir_fd`; "." relative to it cannot be redirected. Named
// "opendir" in errors, the step a listing fails in.
dir_ptr_t open_listing(int dir_fd, const fs::path& path) {
    cf_fd_guard_t fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        throw_last_error("opendir", path);
    dir_ptr_t dir(::fdopendir(fd.get()));
    if (!dir)
        throw_last_error("opendir", path);
    fd.release();  // the listing owns it now
    return dir;
}

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Pre-order walk below `top`, with an explicit stack so that a deep tree ends in an error (out of
// descriptors) rather than in a stack overflow.
void give_tree_below(const entry_t& top, const fs::path& top_path, uid_t uid, gid_t gid) {
    struct level_t {
        dir_ptr_t listing;
        fs::path path;
    };
    std::vector<level_t> levels;
    levels.push_back({open_listing(top.fd.get(), top_path), top_path});

    while (!levels.empty()) {
        DIR* listing = levels.back().listing.get();
        errno = 0;
        const dirent* item = ::readdir(listing);
        if (!item) {
            if (errno != 0)
                throw_last_error("readdir", levels.back().path);
            levels.pop_back();
            continue;
        }
        if (is_dot_or_dot_dot(item->d_name))
            continue;

        fs::path path = levels.back().path / item->d_name;
        const entry_t entry = open_entry(::dirfd(listing), item->d_name, path);
        if (S_ISREG(entry.status.st_mode)) {
            give_entry(entry, path, uid, gid);
        } else if (S_ISDIR(entry.status.st_mode)) {
            give_entry(entry, path, uid, gid);
            dir_ptr_t below = open_listing(entry.fd.get(), path);
            levels.push_back({std::move(below), std::move(path)});
        }
    }
}

}  // namespace

void cf_create_owned_file(cf_user_t& user, const fs::path& path, mode_t mode) {
    check_c_path("open", path);
    cf_fd_guard_t fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        if (errno == EEXIST)
            return;
        throw_last_error("open", path);
    }
    // The file is there and usable by root either way; only the log tells of the failure.
    if (::fchown(fd.get(), user.uid, cf_user_gid(user)) != 0) {
        const int saved_errno = errno;
        CF_LOG(cf_log_debug,
               std::string("fchown: ") + std::strerror(saved_errno) + ": " + cf_path_text(path));
    }
}

void cf_take_file_ownership(cf_user_t& user, const fs::path& path) {
    check_c_path("chown", path);
    if (::chown(path.c_str(), user.uid, cf_user_gid(user)) != 0)
        throw_last_error("chown", path);
    log_ownership_taken(path);
}

void take_ownership(cf_user_t& user, const fs::path& dir) {
    check_c_path("lstat", dir);
    const entry_t top = open_entry(AT_FDCWD, dir.c_str(), dir);
    if (!S_ISDIR(top.status.st_mode))
        throw fs::filesystem_error("take_ownership", dir, make_error_code(ov::EC_NOT_A_DIRECTORY));

    const uid_t uid = user.uid;
    const gid_t gid = cf_user_gid(user);
    give_tree_below(top, dir, uid, gid);
    // The top last, with its status from before the walk.
    give_entry(top, dir, uid, gid);
}
