#pragma once

// The process log: one log call, one process-wide threshold and one installed log object.
//
// Threads: `cf_log`, `cf_log_tagged`, `cf_log_out_of_memory` and `cf_log_installed` may be called
// from any thread (the event loop and the database worker both log). `cf_install_log` may be
// called from any thread too; a log replaced while another thread writes through it stays alive
// until that write has finished.
//
// Until a log is installed, records are kept in memory; installing replays those at or above the
// threshold in force at that moment. Records still held at process exit go to standard error.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/thread/mutex.hpp>

#include "log.pb.h"

// Levels of the log call.
constexpr int cf_log_debug = 0;
constexpr int cf_log_info = 1;
constexpr int cf_log_notice = 2;
constexpr int cf_log_warning = 3;
constexpr int cf_log_error = 4;

// A record of level L is written when `cf_log_threshold <= L`. Callers test it before they format
// a text (CF_LOG does). Atomic because the database worker reads it while the event loop may
// change it.
extern std::atomic<int> cf_log_threshold;

// Whether a record of `level` would be written.
inline bool cf_log_enabled(int level) {
    return cf_log_threshold <= level;
}

// Writes a record of `level` whose text the remaining arguments build; they are evaluated only
// when the record would be written, so no text is formatted for a record the threshold drops.
#define CF_LOG(level, ...) CF_LOG_TO(cf_log, level, __VA_ARGS__)

// The same through another writer called as `writer(level, text)`, such as a connection's own
// log that puts its name in front of the text.
#define CF_LOG_TO(writer, level, ...)                    \
    do {                                                 \
        const int cf_log_record_level_ = (level);        \
        if (cf_log_enabled(cf_log_record_level_))        \
            writer(cf_log_record_level_, (__VA_ARGS__)); \
    } while (false)

// Hook called with the text of a record ("Info: started"), without a newline.
using cf_log_hook_t = std::function<void(const std::string&)>;

// The hook that does nothing; empty hooks are replaced by it.
void cf_log_noop_hook(const std::string& text);

// Writes the text and a newline to `fd` (the extra log pipe). Errors are ignored.
void cf_log_pipe_hook(int fd, const std::string& text);

// An installable log. Every write of the concrete logs happens with the process log mutex held
// (or through syslog), so lines of different threads never interleave. Hooks are called by
// `cf_log` with the process log mutex held.
class cf_log_t {
public:
    cf_log_t(cf_log_hook_t line_hook, cf_log_hook_t tagged_hook);
    virtual ~cf_log_t();

    cf_log_t(const cf_log_t&) = delete;
    cf_log_t& operator=(const cf_log_t&) = delete;

    // Called once, with the process log mutex held, when the log is installed.
    virtual void open() = 0;
    virtual void write(int level, const std::string& text) = 0;
    virtual void write_tagged(const std::string& tag, int number, const std::string& text) = 0;
    // Reports lack of memory; allocates nothing.
    virtual void out_of_memory() = 0;

    void set_line_hook(cf_log_hook_t hook);
    void set_tagged_hook(cf_log_hook_t hook);

    // Call only with the process log mutex held (`cf_log` does).
    void call_line_hook(const std::string& level_text) const { line_hook_(level_text); }
    void call_tagged_hook(const std::string& tagged_text) const { tagged_hook_(tagged_text); }

private:
    // Guarded by the process log mutex once the log is installed.
    cf_log_hook_t line_hook_;
    cf_log_hook_t tagged_hook_;
};

using cf_log_ptr_t = std::shared_ptr<cf_log_t>;

// The one log call.
void cf_log(int level, const std::string& text);

// A record with a tag and a number ("[tag-7] text" in files).
void cf_log_tagged(const std::string& tag, int number, const std::string& text);

// Installs `log` (must not be empty: throws std::invalid_argument) and replays buffered records.
void cf_install_log(cf_log_ptr_t log);

bool cf_log_installed();

// Reports lack of memory without allocating.
void cf_log_out_of_memory();

// The process log mutex: serialises installation, hook calls and the console and file writes.
boost::mutex& cf_log_mutex();

// Writes the whole range to `fd`, retrying after EINTR; stops silently on any other error or when
// nothing is written.
void cf_write_all(int fd, const void* data, std::size_t length);
void cf_write_string(int fd, const std::string& text);

// "Debug", "Info", "Notice", "Warning", "Error"; "Unknown" for any other value.
const char* cf_log_level_name(int level);
int cf_log_level_from_config(ov::LogLevel level);
int cf_log_level_from_name(const char* name);
