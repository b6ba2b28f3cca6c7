#pragma once

// The pieces of the log line formats shared by the logs.

#include <cstddef>
#include <string>

// "Info: started"
std::string cf_log_level_text(int level, const std::string& text);
// "[tag-7] text"
std::string cf_log_tagged_text(const std::string& tag, int number, const std::string& text);
// "tag-7: text"
std::string cf_log_plain_tagged_line(const std::string& tag, int number, const std::string& text);
// Local time to the second, "2024-Jan-05 13:45:12". Throws std::runtime_error when the system
// cannot convert the clock.
std::string cf_log_time_text();

// Written without allocating when memory runs out.
constexpr char cf_log_out_of_memory_line[] = "Error: Not enough memory\n";
constexpr std::size_t cf_log_out_of_memory_line_size = sizeof cf_log_out_of_memory_line - 1;
