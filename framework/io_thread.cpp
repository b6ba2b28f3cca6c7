#include "framework/io_thread.h"

#include <cstdlib>
#include <sstream>
#include <string>

#include "framework/log.h"
#include "framework/log_format.h"

cf_io_thread_t cf_io_thread;

namespace {

std::string thread_text(std::thread::id id) {
    std::ostringstream text;
    text << id;
    return text.str();
}

// The record must reach someone before the abort: records kept until a log is installed would
// be lost with the process.
[[noreturn]] void report_fault(std::thread::id caller, std::thread::id bound) {
    try {
        const std::string text = "Program fault: state of thread " + thread_text(bound) +
                                 " used on thread " + thread_text(caller);
        if (cf_log_installed())
            cf_log(cf_log_error, text);
        else
            cf_write_string(2, cf_log_level_text(cf_log_error, text) + "\n");
    } catch (...) {
        // Aborting is what matters; the log has failed, for lack of memory at most.
    }
    std::abort();
}

}  // namespace

void cf_io_thread_t::bind_or_fail() const {
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id bound;
    if (thread_.compare_exchange_strong(bound, caller) || bound == caller)
        return;
    report_fault(caller, bound);
}
