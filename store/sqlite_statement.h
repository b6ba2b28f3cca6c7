#pragma once

#include <cstdint>
#include <string>

#include <boost/core/noncopyable.hpp>
#include <boost/none.hpp>
#include <boost/optional.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace ty::store {

// Owner of one SQLite connection handle.
//
// Not thread-safe: created on the thread that builds the database and from then on used by the
// database worker alone. Every statement prepared on it must be finalized before it closes.
class sqlite_connection_t : private boost::noncopyable {
public:
    sqlite_connection_t() = default;
    ~sqlite_connection_t();

    // Opens (creating if missing) the file read-write with a busy timeout of 100 ms.
    // Throws as throw_sorted_sqlite_failure sorts the failure, except that a file this process may
    // not read or write is sqlite_error_t (file_refuses_process); no handle stays open after it.
    void open(const std::string& path);
    // Closes the handle. A failure (a statement still open on it) is logged as an Error, and the
    // handle closes as soon as that statement is finalized. Safe to call when nothing is open.
    void close() noexcept;

    sqlite3* handle() const { return handle_; }
    std::string error_message() const;
    // Throws the exception that the connection's last failure stands for
    // (throw_sorted_sqlite_failure), with `what` followed by SQLite's message as its text; except
    // that a file that turned out read-only to this process is sqlite_error_t, and SQLITE_FULL from
    // a full disk (`step_errno`, the errno a failed step left, or the file system's free space
    // tells) is sqlite_unavailable_error_t with `what` followed by "No space left on device".
    [[noreturn]] void throw_failure(const std::string& what, int step_errno = 0) const;

private:
    sqlite3* handle_ = nullptr;
};

// A prepared statement on a connection, used through use guards.
//
// Usage: take a guard with use(), bind, call execute() (in a loop for rows), and let the guard
// go; its release clears the bindings and resets the statement, also while an exception passes.
// Because every release resets, a statement must not be taken again while an outer use is still
// stepping through its rows.
//
// Not thread-safe; the connection must outlive the statement.
class sqlite_statement_t : private boost::noncopyable {
public:
    // Move-only guard that marks the statement as in use until it is destroyed.
    class use_t {
    public:
        explicit use_t(sqlite_statement_t* statement);
        use_t(use_t&& other) noexcept;
        use_t& operator=(use_t&& other) noexcept;
        use_t(const use_t&) = delete;
        use_t& operator=(const use_t&) = delete;
        ~use_t();

        sqlite_statement_t* operator->() const { return statement_; }
        sqlite_statement_t& operator*() const { return *statement_; }

    private:
        void release() noexcept;

        sqlite_statement_t* statement_;
    };

    explicit sqlite_statement_t(sqlite_connection_t& connection);
    virtual ~sqlite_statement_t();

    // One step. Returns true when the statement has finished, false when a row is available.
    // Waits while another connection holds the lock; a failure throws as
    // throw_sorted_sqlite_failure sorts it.
    virtual bool execute() = 0;

    // Compiles the first SQL statement of the text; anything after it is never run.
    void prepare(const std::string& sql);
    use_t use();
    void reset() noexcept;
    // For a statement whose every use binds each of its parameters: its reset keeps the old
    // bindings instead of clearing them, which would only cost time.
    void keep_bindings_on_reset() { clears_bindings_ = false; }
    void finalize() noexcept;

    std::int64_t last_insert_rowid() const;
    // Steps once and returns column 0 of the row; no row is a sqlite_error_t.
    template <typename T>
    T scalar();

    // Typed parameter binds; indexes count from 1. A failure throws as throw_sorted_sqlite_failure
    // sorts it.
    void bind(int index, std::int64_t value);
    // The same 64 bits as a signed value: values of 2^63 or more are stored as negative numbers.
    void bind(int index, std::uint64_t value);
    void bind(int index, std::int32_t value) { bind(index, std::int64_t{value}); }
    void bind(int index, std::uint32_t value) { bind(index, std::uint64_t{value}); }
    // Stored up to the first NUL byte.
    void bind(int index, const std::string& value);
    // The same without a copy: `value` must stay unchanged until the statement is reset.
    void bind_static(int index, const std::string& value);
    // bind_static when present, NULL otherwise.
    void bind_static_or_null(int index, bool present, const std::string& value);
    void bind(int index, const char* value);
    void bind(int index, double value);
    void bind(int index, bool value);
    void bind(int index, boost::none_t);
    template <typename T>
    void bind(int index, const boost::optional<T>& value) {
        if (value) {
            bind(index, *value);
        } else {
            bind(index, boost::none);
        }
    }
    // Would convert silently to bool or pick an integer flavour by accident.
    void bind(int index, float value) = delete;
    void bind(int index, std::nullptr_t) = delete;

    // Column getters; indexes count from 0. Supported T: std::int64_t, std::uint64_t,
    // std::string, bool, double (NULL reads as 0, "" or false), and boost::optional of each
    // (NULL reads as absent).
    template <typename T>
    T column(int index) const;
    // column<std::string> into `out`, reusing its storage: no string of its own is built.
    void column_into(int index, std::string& out) const;
    // Integer column with an explicit NULL test: NULL reads as 0.
    template <typename T>
    T column_or_zero(int index) const;
    bool column_is_null(int index) const;

    int users() const { return users_; }
    bool prepared() const { return stmt_ != nullptr; }
    sqlite3_stmt* handle() const { return stmt_; }

protected:
    // Gives the file up as damaged: sqlite_error_t with `what` and SQLite's message. For what a
    // sound file never does under our statements: a row from an update, no row from a scalar
    // query.
    [[noreturn]] void throw_file_damaged(const std::string& what) const;
    // Sleeps between retries while another connection holds the lock.
    static void sleep_while_busy();
    // One sqlite3_step; `step_errno` gets the errno it left behind.
    int step(int& step_errno);

    sqlite_connection_t* connection_;
    sqlite3_stmt* stmt_ = nullptr;
    std::int32_t users_ = 0;
    bool clears_bindings_ = true;
};

// A statement that yields rows.
class select_statement_t : public sqlite_statement_t {
public:
    using sqlite_statement_t::sqlite_statement_t;
    // false: a row is available; true: finished.
    bool execute() override;
};

// A statement that must finish without rows (INSERT, UPDATE, DELETE, DDL, transaction control,
// assigning PRAGMA). A row is an error.
class update_statement_t : public sqlite_statement_t {
public:
    using sqlite_statement_t::sqlite_statement_t;
    bool execute() override;
};

template <>
std::int64_t sqlite_statement_t::scalar<std::int64_t>();
template <>
std::uint64_t sqlite_statement_t::scalar<std::uint64_t>();

template <>
std::int64_t sqlite_statement_t::column<std::int64_t>(int index) const;
template <>
std::uint64_t sqlite_statement_t::column<std::uint64_t>(int index) const;
template <>
std::string sqlite_statement_t::column<std::string>(int index) const;
template <>
bool sqlite_statement_t::column<bool>(int index) const;
template <>
double sqlite_statement_t::column<double>(int index) const;
template <>
boost::optional<std::int64_t> sqlite_statement_t::column<boost::optional<std::int64_t>>(
    int index) const;
template <>
boost::optional<std::uint64_t> sqlite_statement_t::column<boost::optional<std::uint64_t>>(
    int index) const;
template <>
boost::optional<std::string> sqlite_statement_t::column<boost::optional<std::string>>(
    int index) const;
template <>
boost::optional<bool> sqlite_statement_t::column<boost::optional<bool>>(int index) const;
template <>
boost::optional<double> sqlite_statement_t::column<boost::optional<double>>(int index) const;

template <>
std::int64_t sqlite_statement_t::column_or_zero<std::int64_t>(int index) const;
template <>
std::uint64_t sqlite_statement_t::column_or_zero<std::uint64_t>(int index) const;

}  // namespace ty::store
