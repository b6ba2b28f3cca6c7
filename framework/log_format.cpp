/*
 * Builds the text of log lines, without a trailing newline, so that callers add their own. The
 * level form takes its name from the level table, so a level outside it still gives a line: level
 * 7 with "x" becomes "Unknown: x".
 */
#include "framework/log_format.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>

#include "framework/log.h"

std::string cf_log_level_text(int level, const std::string& text) {
    std::string line = cf_log_level_name(level);
    line += ": ";
    line += text;
    return line;
}

std::string cf_log_tagged_text(const std::string& tag, int number, const std::string& text) {
    return "[" + tag + "-" + std::to_string(number) + "] " + text;
}

std::string cf_log_plain_tagged_line(const std::string& tag, int number, const std::string& text) {
    return tag + "-" + std::to_string(number) + ": " + text;
}

std::string cf_log_time_text() {
    return boost::posix_time::to_simple_string(boost::posix_time::second_clock::local_time());
}
