/*
 * Formats each line completely, newline included, before taking the log mutex, so the lock covers
 * just the write and lines logged through write() and write_tagged() do not mix.
 */
#include "framework/console_log.h"

#include <utility>

#include <boost/thread/lock_guard.hpp>

#include "framework/log_format.h"

namespace {
void write_locked(const std::string& line) {
    boost::lock_guard<boost::mutex> lock(cf_log_mutex());
    cf_write_string(2, line);
}
}  // namespace

cf_console_log_t::cf_console_log_t(cf_log_hook_t line_hook, cf_log_hook_t tagged_hook)
    : cf_log_t(std::move(line_hook), std::move(tagged_hook)) {}

void cf_console_log_t::open() {}

void cf_console_log_t::write(int level, const std::string& text) {
    write_locked(cf_log_level_text(level, text) + "\n");
}

void cf_console_log_t::write_tagged(const std::string& tag, int number, const std::string& text) {
    write_locked(cf_log_plain_tagged_line(tag, number, text) + "\n");
}

// Builds no string and takes no mutex, so reporting the shortage needs no allocation here; the
// line may land beside one being written by another thread.
void cf_console_log_t::out_of_memory() {
    cf_write_all(2, cf_log_out_of_memory_line, cf_log_out_of_memory_line_size);
}

cf_log_ptr_t cf_make_console_log() {
    return std::make_shared<cf_console_log_t>(cf_log_hook_t(), cf_log_hook_t());
}
