#pragma once

// Handing files and directory trees to the user the daemon is about to run as. These run with
// the privileges of the starting user (normally root), before the user switch.
//
// Threads: any, but one call at a time per user object (`cf_user_gid` fills it in). Every change of
// owner is logged at Debug as "Ownership taken: " and the path.

#include <sys/types.h>

#include <boost/filesystem/path.hpp>

#include "framework/user.h"

// Creates `path` with `mode`, owned by the user. An existing file is left as it is (content, owner
// and mode). A failing change of owner of the new file is only logged at Debug. Throws
// boost::filesystem::filesystem_error "open" for any other failure to create the file, and the
// gid lookup's std::runtime_error (the file then stays created).
void cf_create_owned_file(cf_user_t& user, const boost::filesystem::path& path, mode_t mode);

// Gives `path` (following a symbolic link) to the user and the user's group. Throws
// boost::filesystem::filesystem_error "chown".
void cf_take_file_ownership(cf_user_t& user, const boost::filesystem::path& path);

// Gives the directory `dir`, and every directory and regular file below it, to the user and the
// user's group; entries that already belong to both are left untouched. Symbolic links, sockets,
// pipes and devices are left alone, and no symbolic link is ever followed: the tree may already
// belong to the (unprivileged) user, who could otherwise swap an entry or a whole subdirectory for
// a link while the walk runs. Each entry is therefore reached by a descriptor relative to its
// parent's descriptor, and its owner is read and changed through that same descriptor.
//
// Throws boost::filesystem::filesystem_error naming the step ("lstat", "opendir", "readdir",
// "chown") and the path; "take_ownership" with EC_NOT_A_DIRECTORY when `dir` itself is not a
// directory (a symbolic link included). Stops at the first failure; entries already changed stay
// changed.
void take_ownership(cf_user_t& user, const boost::filesystem::path& dir);
