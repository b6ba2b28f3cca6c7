#pragma once

// Whole files as bytes, and damage done to them, for tests of broken input.

#include <cstddef>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <boost/filesystem/path.hpp>

namespace test {

// "" for a file that cannot be read.
inline std::string read_file(const boost::filesystem::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const boost::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// Overwrites length bytes at offset with the byte value.
inline void smear_file(const boost::filesystem::path& path, std::size_t offset, std::size_t length,
                       char value) {
    std::string bytes = read_file(path);
    if (offset + length > bytes.size())
        throw std::runtime_error("smear_file: file too short");
    bytes.replace(offset, length, length, value);
    write_file(path, bytes);
}

}  // namespace test
