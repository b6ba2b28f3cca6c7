#pragma once

// Process exit helpers: the orderly exit with an `ov::ErrorCode` status, the terminate handler,
// the protobuf log handler and the SIGPIPE setting that `main` installs first thing.

#include <string>

#include <google/protobuf/stubs/logging.h>

// Logs "Exit with status N (text)" at Notice (installing a console log when none is) and calls
// exit(status), so exit-time destructors flush and close the log.
[[noreturn]] void cf_exit_with_status(int status);

// Logs the current exception at Error and _exit()s with its mapped status (125 when it is not a
// std::exception, 21 when memory runs out while reporting).
[[noreturn]] void cf_report_unexpected_exception();
[[noreturn]] void cf_terminate_handler();
void cf_install_terminate_handler();

// Routes the protocol-buffer library's messages into the process log.
void cf_protobuf_log_handler(google::protobuf::LogLevel level, const char* filename, int line,
                             const std::string& message);
void cf_install_protobuf_log_handler();

// Ignores SIGPIPE, so a write to a log pipe or standard error whose reader went away fails with
// EPIPE (the record is dropped) instead of killing the process. Throws
// boost::system::system_error ("sigaction") on failure.
void cf_ignore_sigpipe();
