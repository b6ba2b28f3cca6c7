#include "framework/log.h"

#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/thread/lock_guard.hpp>

#include "framework/log_format.h"

std::atomic<int> cf_log_threshold{cf_log_debug};

namespace {

enum cf_log_mode_t : int {
    mode_buffering = 0,
    mode_installed = 1,
    mode_stderr = 2,
};

// Constant-initialised, so records logged by any static initialiser are buffered. Changed only
// with the mutex held; read without it only to take the standard-error path.
std::atomic<int> cf_log_mode{mode_buffering};

struct cf_log_record_t {
    int level;
    std::string text;
};

struct cf_log_state_t {
    boost::mutex mutex;
    // Guarded by mutex.
    std::vector<cf_log_record_t> buffer;
    // Guarded by mutex; set exactly while the mode is mode_installed.
    cf_log_ptr_t installed;
};

// Deliberately never destroyed: exit-time destructors of any translation unit may still log,
// after the flusher below has moved logging to standard error.
cf_log_state_t& state() {
    static cf_log_state_t* const instance = new cf_log_state_t;
    return *instance;
}

void write_console_line(int level, const std::string& text) {
    const std::string line = cf_log_level_text(level, text) + "\n";
    boost::lock_guard<boost::mutex> lock(state().mutex);
    cf_write_string(2, line);
}

// A counted copy, so a log replaced meanwhile by another thread stays alive during our write.
// Empty unless a log is installed.
cf_log_ptr_t installed_log() {
    cf_log_state_t& s = state();
    boost::lock_guard<boost::mutex> lock(s.mutex);
    return s.installed;
}

// Buffers the record when no log is installed yet; false when the record must go elsewhere.
bool buffer_record(int level, const std::string& text) {
    cf_log_state_t& s = state();
    boost::lock_guard<boost::mutex> lock(s.mutex);
    if (cf_log_mode.load() != mode_buffering)
        return false;
    s.buffer.push_back({level, text});
    return true;
}

void replay(const std::vector<cf_log_record_t>& records, bool below_threshold_too) {
    for (const cf_log_record_t& record : records) {
        if (below_threshold_too || cf_log_threshold <= record.level)
            cf_log(record.level, record.text);
    }
}

// Runs at exit: what is still buffered goes to standard error, then the installed log is closed.
void cf_flush_log_buffer() {
    cf_log_state_t& s = state();
    std::vector<cf_log_record_t> records;
    cf_log_ptr_t previous;
    {
        boost::lock_guard<boost::mutex> lock(s.mutex);
        cf_log_mode = mode_stderr;
        records.swap(s.buffer);
        previous = std::move(s.installed);
    }
    if (!records.empty()) {
        cf_log(cf_log_debug, "Flushing log...");
        // cf_log applies the threshold in this mode.
        replay(records, true);
    }
}

struct cf_log_flusher_t {
    cf_log_flusher_t() { state(); }
    ~cf_log_flusher_t() {
        try {
            cf_flush_log_buffer();
        } catch (const std::bad_alloc&) {
            cf_log_out_of_memory();
        } catch (...) {
            // Nothing is left to report through at this point.
        }
    }
};

cf_log_flusher_t flusher;

}  // namespace

boost::mutex& cf_log_mutex() {
    return state().mutex;
}

void cf_log(int level, const std::string& text) {
    if (cf_log_mode.load() == mode_buffering && buffer_record(level, text))
        return;
    if (cf_log_ptr_t log = installed_log()) {
        log->write(level, text);
        const std::string level_text = cf_log_level_text(level, text);
        boost::lock_guard<boost::mutex> lock(state().mutex);
        log->call_line_hook(level_text);
        return;
    }
    if (cf_log_threshold <= level)
        write_console_line(level, text);
}

void cf_log_tagged(const std::string& tag, int number, const std::string& text) {
    if (cf_log_ptr_t log = installed_log()) {
        log->write_tagged(tag, number, text);
        const std::string tagged_text = cf_log_tagged_text(tag, number, text);
        boost::lock_guard<boost::mutex> lock(state().mutex);
        log->call_tagged_hook(tagged_text);
        return;
    }
    cf_log(cf_log_error, cf_log_plain_tagged_line(tag, number, text));
}

void cf_install_log(cf_log_ptr_t log) {
    if (!log)
        throw std::invalid_argument("cf_install_log: empty log");
    cf_log_state_t& s = state();
    std::vector<cf_log_record_t> records;
    cf_log_ptr_t previous;
    {
        boost::lock_guard<boost::mutex> lock(s.mutex);
        log->open();
        previous = std::exchange(s.installed, std::move(log));
        cf_log_mode = mode_installed;
        records.swap(s.buffer);
    }
    // Released outside the mutex; another thread may still hold it for a write in progress.
    previous.reset();
    replay(records, false);
}

bool cf_log_installed() {
    return static_cast<bool>(installed_log());
}

void cf_log_out_of_memory() {
    // Copying the pointer allocates nothing.
    if (cf_log_ptr_t log = installed_log()) {
        log->out_of_memory();
        return;
    }
    cf_write_all(2, cf_log_out_of_memory_line, cf_log_out_of_memory_line_size);
}
