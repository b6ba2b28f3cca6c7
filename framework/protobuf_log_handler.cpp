#include <new>

#include "framework/exit.h"
#include "framework/log.h"
#include "framework/log_format.h"

namespace {
// Parsing large bodies is routine for the link; the library's warning about it is noise.
constexpr char large_message_warning[] = "Reading dangerously large protocol message.";
constexpr std::size_t large_message_warning_size = sizeof large_message_warning - 1;
}  // namespace

void cf_protobuf_log_handler(google::protobuf::LogLevel level, const char*, int,
                             const std::string& message) {
    int log_level = cf_log_error;
    switch (level) {
        case google::protobuf::LOGLEVEL_INFO:
            log_level = cf_log_info;
            break;
        case google::protobuf::LOGLEVEL_WARNING:
            if (message.compare(0, large_message_warning_size, large_message_warning) == 0)
                return;
            log_level = cf_log_warning;
            break;
        default:
            break;
    }
    if (!cf_log_enabled(log_level))
        return;
    // An exception must not unwind through the library's logging code.
    try {
        cf_log(log_level, message);
    } catch (const std::bad_alloc&) {
        cf_log_out_of_memory();
    } catch (...) {
        cf_write_string(2, cf_log_level_text(log_level, message) + "\n");
    }
}

void cf_install_protobuf_log_handler() {
    google::protobuf::SetLogHandler(cf_protobuf_log_handler);
}
