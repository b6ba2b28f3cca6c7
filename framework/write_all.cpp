/*
 * Writes a buffer straight to a descriptor, without reporting failure to the caller.
 */
#include <cerrno>

#include <unistd.h>

#include "framework/log.h"

void cf_write_all(int fd, const void* data, std::size_t length) {
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t written = ::write(fd, next, length);
        // Interrupted before any byte was written: the same range is tried again.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        // A write may be partial: if 4 of 10 bytes went out, the next round sends the remaining 6.
        next += written;
        length -= static_cast<std::size_t>(written);
    }
}

void cf_write_string(int fd, const std::string& text) {
    cf_write_all(fd, text.data(), text.size());
}
