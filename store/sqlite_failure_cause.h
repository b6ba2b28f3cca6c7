#pragma once

#include <string>

namespace ty::store {

// What SQLite's result code cannot say alone: whether a failure lies with the database file
// itself or with its surroundings. Looks at the file system as it is now, on the thread that
// met the failure.

// Whether SQLite could not open or write the database `file` because the file itself refuses
// this process (its mode or owner), so that a new file beside it would do. The file must be
// there as a regular file, and the process must be allowed to search and write its folder;
// besides:
// - while `opening` it: SQLite was refused opening it (SQLITE_CANTOPEN or SQLITE_PERM with
//   EACCES or EPERM), or could open it for reading only (SQLITE_READONLY);
// - later: SQLITE_READONLY, and the file refuses writing now. A connection opened for reading
//   only in a folder that took no files then (a read-only file system, say) proves nothing
//   about the file once the folder takes files again.
// A folder the process may not write, a read-only file system, and a lack of descriptors,
// memory or disk space all answer no: they would refuse a new file as well.
bool file_refuses_process(const std::string& file, int code, int system_errno, bool opening);

// Whether SQLITE_FULL came from a full disk rather than from the page limit of the database
// `file`: the step that failed left ENOSPC in errno (`step_errno`; SQLite does not keep it), or
// the file system that holds the file has less than a page of the largest size left.
bool disk_full(const std::string& file, int step_errno);

}  // namespace ty::store
