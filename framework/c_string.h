#pragma once

#include <string>

// True when `text` reaches a system call whole. The call reads a C string, so an embedded NUL
// would silently cut the text short and name another user or file than the one configured.
inline bool cf_is_c_string(const std::string& text) {
    return text.find('\0') == std::string::npos;
}
