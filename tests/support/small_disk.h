#pragma once

// A tmpfs of 2 MiB mounted on an existing directory, to run a store into a full disk.
// Mounting needs root; mounted() tells whether it worked and error() why not, so that a test
// can skip. Unmounted on destruction (lazily, should a file on it still be open).

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace test {

class small_disk_t {
public:
    explicit small_disk_t(const std::string& path) : path_(path) {
        if (::geteuid() != 0) {
            error_ = "not running as root";
            return;
        }
        if (::mount("tallyd-test", path.c_str(), "tmpfs", 0, "size=2m") != 0) {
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

    // Takes every byte that is still free.
    void fill() const {
        std::FILE* file = std::fopen((path_ + "/filler").c_str(), "wb");
        if (file == nullptr) {
            throw std::runtime_error("cannot create the filler file");
        }
        const std::string block(4096, '\0');
        while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
        }
        std::fclose(file);
        std::FILE* tail = std::fopen((path_ + "/filler2").c_str(), "wb");
        if (tail != nullptr) {
            while (std::fputc(0, tail) != EOF && std::fflush(tail) == 0) {
            }
            std::fclose(tail);
        }
    }

private:
    std::string path_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace test
