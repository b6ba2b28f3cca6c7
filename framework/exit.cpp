#include "framework/exit.h"

#include <cstdlib>
#include <exception>
#include <new>

#include <unistd.h>

#include "framework/console_log.h"
#include "framework/error.h"
#include "framework/log.h"
#include "framework/log_format.h"

namespace {

// The last messages of the process must reach someone: without a log they go to standard error.
void ensure_log_installed() {
    if (cf_log_installed())
        return;
    cf_log_threshold = cf_log_notice;
    cf_install_log(cf_make_console_log());
}

// Nothing will flush a buffer after _exit, so without a log the line goes straight to stderr.
void log_fatal(const std::string& text) {
    if (!cf_log_enabled(cf_log_error))
        return;
    if (cf_log_installed())
        cf_log(cf_log_error, text);
    else
        cf_write_string(2, cf_log_level_text(cf_log_error, text) + "\n");
}

// Logs the text that `make_text` builds and ends the process with `status`; never throws.
template <typename MakeText>
[[noreturn]] void report_and_exit(MakeText make_text, int status) {
    try {
        log_fatal(make_text());
    } catch (const std::bad_alloc&) {
        cf_log_out_of_memory();
        ::_exit(ov::EC_NO_MEMORY);
    } catch (...) {
        // The log itself failed; the exit status still tells what happened.
    }
    ::_exit(status);
}

}  // namespace

void cf_exit_with_status(int status) {
    ensure_log_installed();
    CF_LOG(cf_log_notice,
           "Exit with status " + std::to_string(status) + " (" + cf_error_code_name(status) + ")");
    std::exit(status);
}

void cf_report_unexpected_exception() {
    std::exception_ptr current = std::current_exception();
    try {
        ensure_log_installed();
    } catch (...) {
        current = std::current_exception();
    }
    try {
        if (current)
            std::rethrow_exception(current);
    } catch (const std::exception& e) {
        report_and_exit([&e] { return std::string(cf_exception_text(e)); },
                        cf_exception_error_code_value(e));
    } catch (...) {
    }
    report_and_exit([] { return std::string("Unexpected exception"); }, ov::EC_UNEXPECTED_ERROR);
}

void cf_terminate_handler() {
    cf_report_unexpected_exception();
}

void cf_install_terminate_handler() {
    std::set_terminate(cf_terminate_handler);
}
