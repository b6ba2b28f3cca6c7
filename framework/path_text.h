#pragma once

#include <sstream>
#include <string>

#include <boost/filesystem/path.hpp>

// A path as log lines and error texts show it: between double quotes, with a double quote or "&"
// inside it preceded by "&" (how the filesystem library writes a path to a stream).
inline std::string cf_path_text(const boost::filesystem::path& path) {
    std::ostringstream out;
    out << path;
    return out.str();
}
