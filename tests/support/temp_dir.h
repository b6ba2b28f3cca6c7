#pragma once

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace test {

// A fresh directory, removed with everything in it on destruction. On the disk (under /tmp) by
// default; in_memory puts it on a memory file system (/dev/shm when there is one), so that tests
// that push thousands of events do not wait on the disk.
class temp_dir_t {
public:
    explicit temp_dir_t(bool in_memory = false) {
        std::string templ = in_memory && boost::filesystem::is_directory("/dev/shm")
                                ? "/dev/shm/tallyd-test-XXXXXX"
                                : "/tmp/tallyd-test-XXXXXX";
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

class memory_dir_t : public temp_dir_t {
public:
    memory_dir_t() : temp_dir_t(true) {}
};

}  // namespace test
