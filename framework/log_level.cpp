/*
 * Maps log levels between numbers, names and the configuration's enum. The name table is indexed
 * by level, so its order must match the level constants.
 */
#include <cstring>

#include "framework/log.h"

namespace {
constexpr const char* level_names[] = {"Debug", "Info", "Notice", "Warning", "Error"};
constexpr int level_count = sizeof level_names / sizeof level_names[0];
}  // namespace

const char* cf_log_level_name(int level) {
    if (level < 0 || level >= level_count)
        return "Unknown";
    return level_names[level];
}

int cf_log_level_from_config(ov::LogLevel level) {
    switch (level) {
        case ov::LOG_LEVEL_DEBUG:
            return cf_log_debug;
        case ov::LOG_LEVEL_INFO:
            return cf_log_info;
        case ov::LOG_LEVEL_NOTICE:
            return cf_log_notice;
        case ov::LOG_LEVEL_WARNING:
            return cf_log_warning;
        // Error itself lands here, along with any value not listed.
        default:
            return cf_log_error;
    }
}

int cf_log_level_from_name(const char* name) {
    // Error is not looked up: every unknown name means Error too.
    for (int level = 0; level < cf_log_error; ++level) {
        // The match is exact and case-sensitive: "Info" gives 1, while "info" and a null name fall
        // through to Error, 4.
        if (name != nullptr && std::strcmp(name, level_names[level]) == 0)
            return level;
    }
    return cf_log_error;
}
