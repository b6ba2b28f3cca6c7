#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace ty::store {

// The database file is damaged (a corrupt page, not a database, its schema gone or changed), or
// this process may not read or write it (its mode or owner): the store gives the file up and
// moves to a new one.
class sqlite_error_t : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The page limit of the database was reached: the oldest events are deleted and the insert is
// tried again.
class database_full_error_t : public std::exception {
public:
    const char* what() const noexcept override;
};

// SQLite could not do the work for a reason that says nothing about the file: no descriptor,
// memory or disk space left, no permission, a lock, a failed read or write. The request fails;
// the file stays in use and the next request may well succeed.
class sqlite_unavailable_error_t : public std::runtime_error {
public:
    sqlite_unavailable_error_t(const std::string& what, int code, int system_errno);

    // SQLite's extended result code.
    int code() const noexcept { return code_; }
    // The errno of the system call that failed behind it, 0 when there was none.
    int system_errno() const noexcept { return system_errno_; }

private:
    int code_;
    int system_errno_;
};

// A statement failed with SQLite's generic error. Its cause is either the request's data (an
// integer overflow in a SUM) or the schema that the statement names (a table gone from under the
// connection); only a look at the schema tells them apart (sqlite_database_t::schema_intact).
class sqlite_statement_error_t : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws what a failed SQLite call stands for: `text` (the operation and SQLite's message) in
// the exception that sorts the failure, by SQLite's extended result code `code`:
// - sqlite_error_t: the file is damaged (SQLITE_CORRUPT, SQLITE_NOTADB, a corrupt file system);
// - database_full_error_t: SQLITE_FULL;
// - std::runtime_error: the request's data broke a rule (constraint, type, range, size);
// - sqlite_statement_error_t: SQLite's generic error;
// - sqlite_unavailable_error_t: everything else (descriptors, memory, locks, I/O, permissions).
[[noreturn]] void throw_sorted_sqlite_failure(const std::string& text, int code, int system_errno);

}  // namespace ty::store
