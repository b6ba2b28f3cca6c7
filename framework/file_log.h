#pragma once

#include <string>

#include "framework/log.h"

// Writes file lines ("2024-Jan-05 13:45:12 [812] Info: started", local time) to a descriptor,
// usually a log file opened for appending, or standard error with timestamps. Writes hold the
// process log mutex, so it may be used from any thread.
class cf_file_log_t : public cf_log_t {
public:
    // Takes ownership of `fd` (closes it on destruction) when `owns_fd` is set.
    cf_file_log_t(int fd, bool owns_fd, cf_log_hook_t line_hook, cf_log_hook_t tagged_hook);
    ~cf_file_log_t() override;

    void open() override;
    void write(int level, const std::string& text) override;
    void write_tagged(const std::string& tag, int number, const std::string& text) override;
    void out_of_memory() override;

private:
    // Constant after construction.
    const int fd_;
    const bool owns_fd_;
    const int pid_;
};
