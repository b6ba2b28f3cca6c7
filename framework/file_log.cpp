/*
 * Writes log records to a file descriptor, one line each. Both write methods build the complete
 * line first and pass it to write_locked, so the process log mutex is held for the output but not
 * for the formatting.
 */
#include "framework/file_log.h"

#include <utility>

#include <unistd.h>
#include <boost/thread/lock_guard.hpp>

#include "framework/log_format.h"

namespace {
void write_locked(int fd, const std::string& line) {
    boost::lock_guard<boost::mutex> lock(cf_log_mutex());
    cf_write_string(fd, line);
}
}  // namespace

cf_file_log_t::cf_file_log_t(int fd, bool owns_fd, cf_log_hook_t line_hook,
                             cf_log_hook_t tagged_hook)
    : cf_log_t(std::move(line_hook), std::move(tagged_hook)),
      fd_(fd),
      owns_fd_(owns_fd),
      pid_(static_cast<int>(::getpid())) {}

cf_file_log_t::~cf_file_log_t() {
    if (owns_fd_ && fd_ >= 0)
        ::close(fd_);
}

// Nothing to do: the descriptor is supplied to the constructor.
void cf_file_log_t::open() {}

void cf_file_log_t::write(int level, const std::string& text) {
    write_locked(fd_, cf_log_time_text() + " [" + std::to_string(pid_) + "] " +
                          cf_log_level_text(level, text) + "\n");
}

void cf_file_log_t::write_tagged(const std::string& tag, int number, const std::string& text) {
    write_locked(fd_, cf_log_time_text() + " " + cf_log_tagged_text(tag, number, text) + "\n");
}

// Writes a ready-made line without building a string or taking the mutex, as memory has just run
// out.
void cf_file_log_t::out_of_memory() {
    cf_write_all(fd_, cf_log_out_of_memory_line, cf_log_out_of_memory_line_size);
}
