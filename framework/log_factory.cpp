/*
 * Turns log settings into a log object ready to be installed. The hooks are settled first: a
 * missing line hook comes from the environment, and a missing tagged hook copies the line hook.
 * The configured type then picks the concrete log, and file logs also have their descriptor opened
 * here. Nothing is installed, so messages logged on the way go to the buffer or to whatever log is
 * already in force.
 */
#include "framework/log_factory.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "framework/c_string.h"
#include "framework/console_log.h"
#include "framework/file_log.h"
#include "framework/syslog_log.h"

namespace {

constexpr char log_pipe_variable[] = "COM_ORVAN_ADD_LOG_PIPE";

// An optional sign, then decimal digits only, within the range of a signed 32-bit int.
std::optional<int> parse_descriptor(const std::string& text) {
    std::size_t next = 0;
    bool negative = false;
    if (next < text.size() && (text[next] == '+' || text[next] == '-')) {
        negative = text[next] == '-';
        ++next;
    }
    // Rejects an empty text and a lone sign.
    if (next == text.size())
        return std::nullopt;
    std::int64_t value = 0;
    for (; next < text.size(); ++next) {
        const char c = text[next];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
        // The bound is one above the int maximum to let 2147483648 through for a negative number;
        // without a minus sign the range test below rejects it.
        if (value > std::int64_t{std::numeric_limits<int>::max()} + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(value);
}

// The line hook from the environment: a writer to the extra log pipe, or a no-op.
cf_log_hook_t pipe_hook_from_environment() {
    const char* value = std::getenv(log_pipe_variable);
    if (value == nullptr)
        return cf_log_noop_hook;
    const std::optional<int> fd = parse_descriptor(value);
    if (!fd) {
        CF_LOG(cf_log_error,
               std::string("Log Factory: Wrong environment variable ") + log_pipe_variable);
        return cf_log_noop_hook;
    }
    CF_LOG(cf_log_debug, "Log Factory: Additional log - " + std::to_string(*fd));
    // The descriptor is captured by value, since the hook outlives this function.
    return [fd = *fd](const std::string& text) { cf_log_pipe_hook(fd, text); };
}

cf_log_ptr_t make_file_log(const std::string& path, cf_log_hook_t line_hook,
                           cf_log_hook_t tagged_hook) {
    // Opened cut at a NUL, the path would name another file than the configured one.
    if (!cf_is_c_string(path))
        throw boost::filesystem::filesystem_error(
            "Cannot create log", boost::filesystem::path(path),
            boost::system::error_code(EINVAL, boost::system::system_category()));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        // The file may exist but sit in a directory we cannot create entries in.
        const int first_errno = errno;
        // Without O_CREAT this succeeds only for a file that already exists. If it fails too, the
        // error of the first attempt is reported, as that one tells why the file could not be
        // created.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0)
            throw boost::filesystem::filesystem_error(
                "Cannot create log", boost::filesystem::path(path),
                boost::system::error_code(first_errno, boost::system::system_category()));
    }
    try {
        return std::make_shared<cf_file_log_t>(fd, true, std::move(line_hook),
                                               std::move(tagged_hook));
    } catch (...) {
        ::close(fd);
        // No log object came into being to take over the descriptor, so it is closed before the
        // exception goes on.
        throw;
    }
}

}  // namespace

cf_log_ptr_t cf_make_log(const ov::Log& settings, cf_log_hook_t line_hook,
                         cf_log_hook_t tagged_hook) {
    // Noted before the hook is filled in, because the STDERR case must tell a caller's hook from
    // the environment's.
    const bool hook_from_factory = !line_hook;
    if (hook_from_factory)
        line_hook = pipe_hook_from_environment();
    // Copied while the line hook is still whole; the cases below move from it.
    if (!tagged_hook)
        tagged_hook = line_hook;

    switch (static_cast<int>(settings.type())) {
        case ov::Log_LogType_FILE:
            return make_file_log(settings.path(), std::move(line_hook), std::move(tagged_hook));
        case ov::Log_LogType_STDERR:
            // The extra pipe copies what goes to files and syslog; standard error is seen anyway.
            if (hook_from_factory)
                line_hook = nullptr;
            if (settings.show_timestamp())
                return std::make_shared<cf_file_log_t>(2, false, std::move(line_hook),
                                                       cf_log_hook_t());
            // Both STDERR logs get an empty tagged hook, whatever was passed in.
            return std::make_shared<cf_console_log_t>(std::move(line_hook), cf_log_hook_t());
        case ov::Log_LogType_SYSLOG:
            return std::make_shared<cf_syslog_log_t>(
                settings.has_ident() ? settings.ident() : std::string(),
                cf_syslog_facility(settings.facility()), std::move(line_hook),
                std::move(tagged_hook));
        default:
            return nullptr;
    }
}
