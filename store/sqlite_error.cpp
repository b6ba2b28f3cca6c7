/*
 * Sorts a failed SQLite call into one of five exception types by its result code; the caller's
 * text goes along, except for a full database, whose message is fixed.
 */
#include "store/sqlite_error.h"

#include <sqlite3.h>

namespace ty::store {

const char* database_full_error_t::what() const noexcept {
    return "Database size limit has been reached";
}

sqlite_unavailable_error_t::sqlite_unavailable_error_t(const std::string& what, int code,
                                                       int system_errno)
    : std::runtime_error(what), code_(code), system_errno_(system_errno) {}

void throw_sorted_sqlite_failure(const std::string& text, int code, int system_errno) {
    // Compared whole, before the mask below: 8458 & 0xff is 10, plain SQLITE_IOERR, which would
    // end in the default as unavailable.
    if (code == SQLITE_IOERR_CORRUPTFS) {
        throw sqlite_error_t(text);
    }
    // The low byte is the primary code: SQLITE_CONSTRAINT_UNIQUE, 2067, gives 19,
    // SQLITE_CONSTRAINT.
    switch (code & 0xff) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            throw sqlite_error_t(text);
        case SQLITE_FULL:
            throw database_full_error_t();
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
        case SQLITE_RANGE:
        case SQLITE_TOOBIG:
            throw std::runtime_error(text);
        case SQLITE_ERROR:
        // A schema that keeps changing under the statement is the same question as a table
        // that is gone.
        case SQLITE_SCHEMA:
            throw sqlite_statement_error_t(text);
        default:
            throw sqlite_unavailable_error_t(text, code, system_errno);
    }
}

}  // namespace ty::store
