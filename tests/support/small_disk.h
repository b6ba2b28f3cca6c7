#pragma once

// A small tmpfs (2 MiB unless told otherwise) mounted on a directory, created when missing, to run
// a store into a full disk. Mounting needs root; mounted() tells whether it worked and error()
// why not, so that a test can skip. Unmounted on destruction (lazily, should a file on it still
// be open).

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

    // Grows or shrinks the filler that fill() returned until `bytes` (rounded up to whole
    // blocks) are left free.
    void leave_free(const std::string& filler, std::uint64_t bytes) const {
        struct statvfs room {};
        struct stat status {};
        if (::statvfs(path_.c_str(), &room) != 0 || ::stat(filler.c_str(), &status) != 0)
            throw std::runtime_error("cannot measure the small disk");
        const std::uint64_t block = room.f_frsize;
        const auto whole_blocks = [block](std::uint64_t size) {
            return (size + block - 1) / block * block;
        };
        const std::uint64_t taken =
            whole_blocks(static_cast<std::uint64_t>(status.st_size)) + room.f_bavail * block;
        const std::uint64_t left = whole_blocks(bytes);
        const off_t size = static_cast<off_t>(taken > left ? taken - left : 0);
        const int fd = ::open(filler.c_str(), O_WRONLY);
        if (fd < 0)
            throw std::runtime_error("cannot open the filler file");
        const bool resized = ::ftruncate(fd, size) == 0 && ::posix_fallocate(fd, 0, size) == 0;
        ::close(fd);
        if (!resized)
            throw std::runtime_error("cannot resize the filler file");
    }

private:
    std::string path_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace test
