#pragma once

#include <string>

#include "framework/log.h"

// Writes console lines ("Info: started") to standard error; descriptor 2 is never closed.
// Writes hold the process log mutex, so it may be used from any thread.
class cf_console_log_t : public cf_log_t {
public:
    cf_console_log_t(cf_log_hook_t line_hook, cf_log_hook_t tagged_hook);

    void open() override;
    void write(int level, const std::string& text) override;
    void write_tagged(const std::string& tag, int number, const std::string& text) override;
    void out_of_memory() override;
};

// A console log with no hooks (exit paths, standalone command line).
cf_log_ptr_t cf_make_console_log();
