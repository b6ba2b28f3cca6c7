/*
 * Parses dotted version texts and compares two of them by their first two numbers. An unreadable
 * version is an error for the parser, but the comparison turns it into a yes.
 */
#include <stdexcept>
#include <vector>

#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>

#include "framework/log.h"
#include "framework/utility.h"

std::pair<int, int> cf_parse_version(const std::string& text) {
    std::vector<std::string> pieces;
    // Adjacent dots yield an empty piece, so "11..1" fails at its second number.
    boost::algorithm::split(pieces, text, [](char c) { return c == '.'; });
    int major = 0;
    int minor = 0;
    if (pieces.size() < 2 || !boost::conversion::try_lexical_convert(pieces[0], major) ||
        !boost::conversion::try_lexical_convert(pieces[1], minor))
        throw std::runtime_error("Invalid version format: " + text);
    return {major, minor};
}

bool cf_check_component_compatibility(const char* version, const char* other_version) {
    try {
        // A null version becomes an empty text, which fails to parse and so ends in the handler
        // below.
        return cf_parse_version(version ? version : "") ==
               cf_parse_version(other_version ? other_version : "");
    } catch (const std::exception& e) {
        CF_LOG(cf_log_debug, std::string("Cannot check component compatibility: ") + e.what());
        return true;
    }
}
