#pragma once

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace test {

// A fresh directory under /tmp, removed with everything in it on destruction.
class temp_dir_t {
public:
    temp_dir_t() {
        std::string templ = "/tmp/tallyd-test-XXXXXX";
        if (!::mkdtemp(templ.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~temp_dir_t() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(path_, ec);
    }
    temp_dir_t(const temp_dir_t&) = delete;
    temp_dir_t& operator=(const temp_dir_t&) = delete;

    const boost::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    boost::filesystem::path path_;
};

}  // namespace test
