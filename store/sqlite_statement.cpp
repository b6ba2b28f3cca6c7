#include "store/sqlite_statement.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/system/error_code.hpp>

#include "framework/log.h"
#include "store/sqlite_error.h"
#include "store/sqlite_failure_cause.h"

namespace ty::store {

namespace {

const int busy_timeout_ms = 100;
const int busy_retry_sleep_ms = 100;

bool is_busy(int result) {
    return (result & 0xff) == SQLITE_BUSY;
}

void log_sqlite_diagnostic(void*, int code, const char* message) {
    CF_LOG(cf_log_debug, "SQLite (" + std::to_string(code) + "): " + (message ? message : ""));
}

// SQLite accepts its log hook only before it initialises itself, so this runs before the first
// connection opens.
void route_sqlite_diagnostics() {
    static std::once_flag once;
    std::call_once(once,
                   [] { sqlite3_config(SQLITE_CONFIG_LOG, &log_sqlite_diagnostic, nullptr); });
}

// A handle that does not close has a statement of ours left open on it: a fault to be found in
// the log. It is closed once that statement is finalized, instead of never.
void close_handle(sqlite3* handle) noexcept {
    const int result = sqlite3_close(handle);
    if (result == SQLITE_OK) {
        return;
    }
    try {
        std::string text = "Incident database: Cannot close database connection: " +
                           std::string(sqlite3_errmsg(handle));
        if (sqlite3_stmt* left = sqlite3_next_stmt(handle, nullptr)) {
            const char* sql = sqlite3_sql(left);
            text += std::string(" (statement left open: ") + (sql ? sql : "") + ")";
        }
        CF_LOG(cf_log_error, text);
    } catch (...) {
        cf_log_out_of_memory();
    }
    sqlite3_close_v2(handle);
}

// A setting the connection cannot run without: it is closed, and the failure thrown as an open
// failure.
void check_setting(sqlite3* handle, int result) {
    if (result != SQLITE_OK) {
        close_handle(handle);
        throw_sorted_sqlite_failure(
            "Cannot open database connection: " + std::string(sqlite3_errstr(result)), result, 0);
    }
}

}  // namespace

// ---- connection ----

sqlite_connection_t::~sqlite_connection_t() {
    close();
}

void sqlite_connection_t::open(const std::string& path) {
    close();
    route_sqlite_diagnostics();
    sqlite3* handle = nullptr;
    // Only one thread at a time ever uses a connection (the database worker, or its owner
    // while the worker is not running), so SQLite's own lock around every call is dropped.
    int result =
        sqlite3_open_v2(path.c_str(), &handle,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (result != SQLITE_OK) {
        // SQLite hands back a handle even on failure (unless it ran out of memory); it carries
        // the message and must still be closed.
        const std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(result);
        const int code = handle ? sqlite3_extended_errcode(handle) : result;
        const int system_errno = handle ? sqlite3_system_errno(handle) : 0;
        close_handle(handle);
        const std::string text = "Cannot open database connection: " + message;
        if (file_refuses_process(path, code, system_errno, true)) {
            // A file this process may not use is as good as a damaged one.
            throw sqlite_error_t(text + ": " +
                                 boost::system::generic_category().message(system_errno));
        }
        throw_sorted_sqlite_failure(text, code, system_errno);
    }
    // SQLite falls back to reading a file that it may not write. The store could never keep an
    // event in it; on a read-only file system, though, it still serves what is stored.
    if (sqlite3_db_readonly(handle, "main") == 1 &&
        file_refuses_process(path, SQLITE_READONLY, 0, true)) {
        close_handle(handle);
        throw sqlite_error_t("Cannot open database connection: " +
                             std::string(sqlite3_errstr(SQLITE_READONLY)));
    }
    // Failures are sorted by the extended codes: a corrupt file system is an I/O error that
    // tells about the file, the others do not.
    check_setting(handle, sqlite3_extended_result_codes(handle, 1));
    check_setting(handle, sqlite3_busy_timeout(handle, busy_timeout_ms));
    handle_ = handle;
}

void sqlite_connection_t::close() noexcept {
    if (handle_) {
        close_handle(handle_);
        handle_ = nullptr;
    }
}

std::string sqlite_connection_t::error_message() const {
    const char* message = sqlite3_errmsg(handle_);
    return message ? message : "";
}

void sqlite_connection_t::throw_failure(const std::string& what, int step_errno) const {
    const int code = sqlite3_extended_errcode(handle_);
    const int system_errno = sqlite3_system_errno(handle_);
    const std::string text = what + error_message();
    const char* name = sqlite3_db_filename(handle_, "main");
    const std::string file = name != nullptr ? name : "";
    if (!file.empty() && file_refuses_process(file, code, system_errno, false)) {
        throw sqlite_error_t(text);
    }
    // SQLite says "database or disk is full" for both; only the page limit is cured by deleting
    // events.
    if ((code & 0xff) == SQLITE_FULL && disk_full(file, step_errno)) {
        throw sqlite_unavailable_error_t(what + boost::system::generic_category().message(ENOSPC),
                                         code, ENOSPC);
    }
    throw_sorted_sqlite_failure(text, code, system_errno);
}

// ---- use guard ----

sqlite_statement_t::use_t::use_t(sqlite_statement_t* statement) : statement_(statement) {
    ++statement_->users_;
}

sqlite_statement_t::use_t::use_t(use_t&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)) {}

sqlite_statement_t::use_t& sqlite_statement_t::use_t::operator=(use_t&& other) noexcept {
    if (this != &other) {
        release();
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

sqlite_statement_t::use_t::~use_t() {
    release();
}

void sqlite_statement_t::use_t::release() noexcept {
    if (statement_) {
        --statement_->users_;
        statement_->reset();
        statement_ = nullptr;
    }
}

// ---- statement ----

sqlite_statement_t::sqlite_statement_t(sqlite_connection_t& connection)
    : connection_(&connection) {}

sqlite_statement_t::~sqlite_statement_t() {
    finalize();
}

void sqlite_statement_t::prepare(const std::string& sql) {
    finalize();
    int result;
    // Another connection may hold a lock while the schema is read; SQLite's own busy handler has
    // already waited, so simply try again.
    while ((result = sqlite3_prepare_v2(connection_->handle(), sql.c_str(), -1, &stmt_, nullptr)) !=
               SQLITE_OK &&
           is_busy(result)) {
    }
    if (result != SQLITE_OK) {
        stmt_ = nullptr;
        connection_->throw_failure("Cannot prepare statement: ");
    }
}

sqlite_statement_t::use_t sqlite_statement_t::use() {
    return use_t(this);
}

void sqlite_statement_t::reset() noexcept {
    if (stmt_) {
        if (clears_bindings_) {
            sqlite3_clear_bindings(stmt_);
        }
        sqlite3_reset(stmt_);
    }
}

void sqlite_statement_t::finalize() noexcept {
    if (stmt_) {
        reset();
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

std::int64_t sqlite_statement_t::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(sqlite3_db_handle(stmt_));
}

template <>
std::int64_t sqlite_statement_t::scalar<std::int64_t>() {
    if (execute()) {
        throw_file_damaged("Cannot execute statement: ");
    }
    return column<std::int64_t>(0);
}

template <>
std::uint64_t sqlite_statement_t::scalar<std::uint64_t>() {
    return static_cast<std::uint64_t>(scalar<std::int64_t>());
}

void sqlite_statement_t::throw_file_damaged(const std::string& what) const {
    throw sqlite_error_t(what + connection_->error_message());
}

void sqlite_statement_t::sleep_while_busy() {
    sqlite3_sleep(busy_retry_sleep_ms);
}

int sqlite_statement_t::step(int& step_errno) {
    // What a failed write leaves in errno tells a full disk from the page limit; only this
    // step's may count.
    errno = 0;
    const int result = sqlite3_step(stmt_);
    step_errno = errno;
    return result;
}

bool select_statement_t::execute() {
    for (;;) {
        int step_errno = 0;
        const int result = step(step_errno);
        if (result == SQLITE_ROW) {
            return false;
        }
        if (result == SQLITE_DONE) {
            return true;
        }
        if (!is_busy(result)) {
            connection_->throw_failure("Cannot execute statement: ", step_errno);
        }
        sleep_while_busy();
    }
}

bool update_statement_t::execute() {
    for (;;) {
        int step_errno = 0;
        const int result = step(step_errno);
        if (result == SQLITE_DONE) {
            return true;
        }
        if (result == SQLITE_ROW) {
            // A statement that reports a value is a programming error, not a request's.
            throw_file_damaged("Cannot execute statement: ");
        }
        if (!is_busy(result)) {
            connection_->throw_failure("Cannot execute statement: ", step_errno);
        }
        sleep_while_busy();
    }
}

// ---- binds ----

namespace {

void check_bind(int result, const sqlite_connection_t& connection) {
    if (result != SQLITE_OK) {
        connection.throw_failure("Cannot bind parameters to query: ");
    }
}

}  // namespace

void sqlite_statement_t::bind(int index, std::int64_t value) {
    check_bind(sqlite3_bind_int64(stmt_, index, value), *connection_);
}

void sqlite_statement_t::bind(int index, std::uint64_t value) {
    bind(index, static_cast<std::int64_t>(value));
}

void sqlite_statement_t::bind(int index, const std::string& value) {
    bind(index, value.c_str());
}

void sqlite_statement_t::bind(int index, const char* value) {
    check_bind(sqlite3_bind_text(stmt_, index, value, -1, SQLITE_TRANSIENT), *connection_);
}

void sqlite_statement_t::bind_static(int index, const std::string& value) {
    // The length up to the first NUL byte, as the copying bind stores it.
    const void* nul = std::memchr(value.data(), '\0', value.size());
    const std::size_t length =
        nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - value.data()) : value.size();
    check_bind(
        sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(length), SQLITE_STATIC),
        *connection_);
}

void sqlite_statement_t::bind_static_or_null(int index, bool present, const std::string& value) {
    if (present) {
        bind_static(index, value);
    } else {
        bind(index, boost::none);
    }
}

void sqlite_statement_t::bind(int index, double value) {
    check_bind(sqlite3_bind_double(stmt_, index, value), *connection_);
}

void sqlite_statement_t::bind(int index, bool value) {
    bind(index, std::int64_t{value ? 1 : 0});
}

void sqlite_statement_t::bind(int index, boost::none_t) {
    check_bind(sqlite3_bind_null(stmt_, index), *connection_);
}

// ---- columns ----

bool sqlite_statement_t::column_is_null(int index) const {
    return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

template <>
std::int64_t sqlite_statement_t::column<std::int64_t>(int index) const {
    return sqlite3_column_int64(stmt_, index);
}

template <>
std::uint64_t sqlite_statement_t::column<std::uint64_t>(int index) const {
    return static_cast<std::uint64_t>(sqlite3_column_int64(stmt_, index));
}

template <>
std::string sqlite_statement_t::column<std::string>(int index) const {
    std::string text;
    column_into(index, text);
    return text;
}

void sqlite_statement_t::column_into(int index, std::string& out) const {
    // Read the text first: asking for the length first could miss a type conversion.
    const unsigned char* text = sqlite3_column_text(stmt_, index);
    int length = sqlite3_column_bytes(stmt_, index);
    if (length <= 0 || text == nullptr) {
        out.clear();
        return;
    }
    out.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

template <>
bool sqlite_statement_t::column<bool>(int index) const {
    return sqlite3_column_int64(stmt_, index) != 0;
}

template <>
double sqlite_statement_t::column<double>(int index) const {
    return sqlite3_column_double(stmt_, index);
}

namespace {

template <typename T>
boost::optional<T> optional_column(const sqlite_statement_t& statement, int index) {
    // Built in one step from a value that is always initialised: the compiler cannot see through
    // the two-branch form and warns about an uninitialised payload.
    const bool present = !statement.column_is_null(index);
    return boost::make_optional(present, statement.column<T>(index));
}

}  // namespace

template <>
boost::optional<std::int64_t> sqlite_statement_t::column<boost::optional<std::int64_t>>(
    int index) const {
    return optional_column<std::int64_t>(*this, index);
}

template <>
boost::optional<std::uint64_t> sqlite_statement_t::column<boost::optional<std::uint64_t>>(
    int index) const {
    return optional_column<std::uint64_t>(*this, index);
}

template <>
boost::optional<std::string> sqlite_statement_t::column<boost::optional<std::string>>(
    int index) const {
    return optional_column<std::string>(*this, index);
}

template <>
boost::optional<bool> sqlite_statement_t::column<boost::optional<bool>>(int index) const {
    return optional_column<bool>(*this, index);
}

template <>
boost::optional<double> sqlite_statement_t::column<boost::optional<double>>(int index) const {
    return optional_column<double>(*this, index);
}

template <>
std::int64_t sqlite_statement_t::column_or_zero<std::int64_t>(int index) const {
    return column_is_null(index) ? 0 : column<std::int64_t>(index);
}

template <>
std::uint64_t sqlite_statement_t::column_or_zero<std::uint64_t>(int index) const {
    return column_is_null(index) ? 0 : column<std::uint64_t>(index);
}

}  // namespace ty::store
