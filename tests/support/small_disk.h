#pragma once

// A small tmpfs (2 MiB unless told otherwise) mounted on a directory, created when missing, to run
// a store into a full disk. Mounting needs root; mounted() tells whether it worked and error()
// why not, so that a test can skip. Unmounted on destruction (lazily, should a file on it still
// be open).

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>

namespace test {

class small_disk_t {
public:
    explicit small_disk_t(const std::string& path, const std::string& size = "2m") : path_(path) {
        if (::geteuid() != 0) {
            error_ = "not running as root";
            return;
        }
        boost::filesystem::create_directories(path);
        if (::mount("tallyd-test", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
            error_ = std::string("mount failed: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~small_disk_t() {
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
    }
    small_disk_t(const small_disk_t&) = delete;
    small_disk_t& operator=(const small_disk_t&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

    // Takes every byte that is still free; removing the file it returns gives them back.
    std::string fill() const {
        const std::string filler = path_ + "/filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot create the filler file");
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        // The last partial block.
        while (::write(fd, block.data(), 1) > 0) {
        }
        ::close(fd);
        return filler;
    }

private:
    std::string path_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace test
