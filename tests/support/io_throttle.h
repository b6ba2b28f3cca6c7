#pragma once

// A slow disk for one process: a control group of its own whose writes to the block device
// under a path are limited to a number of operations per second (the blkio throttle of control
// groups version 1, or io.max of version 2). Needs root and a kernel that offers one of them;
// active() tells whether it worked and error() why not, so that a test can skip. The process
// goes back to the root group and the group is removed on destruction.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>

namespace test {

class io_throttle_t {
public:
    io_throttle_t(pid_t pid, const std::string& path_on_device, unsigned write_iops) : pid_(pid) {
        if (::geteuid() != 0) {
            error_ = "not running as root";
            return;
        }
        struct stat st;
        if (::stat(path_on_device.c_str(), &st) != 0 || major(st.st_dev) == 0) {
            error_ = path_on_device + " is not on a block device";
            return;
        }
        const std::string device = whole_disk(major(st.st_dev), minor(st.st_dev));
        const std::string name =
            "tallyd-test-" + std::to_string(::getpid()) + "-" + std::to_string(pid);
        if (try_group("/sys/fs/cgroup/blkio", name, "blkio.throttle.write_iops_device",
                      device + " " + std::to_string(write_iops)) ||
            try_group(cgroup2_root(), name, "io.max",
                      device + " wiops=" + std::to_string(write_iops)))
            return;
        if (error_.empty())
            error_ = "no block I/O control group to use";
    }
    ~io_throttle_t() {
        if (group_.empty())
            return;
        // Back to the root group, should the process still run; an empty group can go.
        write(root_ + "/cgroup.procs", std::to_string(pid_));
        ::rmdir(group_.c_str());
    }
    io_throttle_t(const io_throttle_t&) = delete;
    io_throttle_t& operator=(const io_throttle_t&) = delete;

    bool active() const { return !group_.empty(); }
    const std::string& error() const { return error_; }

private:
    static bool write(const std::string& file, const std::string& text) {
        std::ofstream out(file);
        out << text << std::flush;
        return static_cast<bool>(out);
    }

    static std::string read(const std::string& file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Limits apply to disks, not to their partitions.
    static std::string whole_disk(unsigned major_number, unsigned minor_number) {
        const std::string device =
            std::to_string(major_number) + ":" + std::to_string(minor_number);
        const std::string sys = "/sys/dev/block/" + device;
        if (!boost::filesystem::exists(sys + "/partition"))
            return device;
        std::string parent = read(sys + "/../dev");
        while (!parent.empty() && (parent.back() == '\n' || parent.back() == ' '))
            parent.pop_back();
        return parent.empty() ? device : parent;
    }

    // The unified hierarchy, when its root hands the io controller to its groups.
    static std::string cgroup2_root() {
        for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
            if (read(std::string(root) + "/cgroup.subtree_control").find("io") != std::string::npos)
                return root;
        }
        return "";
    }

    bool try_group(const std::string& root, const std::string& name, const std::string& limit_file,
                   const std::string& limit) {
        if (root.empty() || !boost::filesystem::exists(root + "/cgroup.procs"))
            return false;
        const std::string group = root + "/" + name;
        if (::mkdir(group.c_str(), 0755) != 0 && errno != EEXIST) {
            error_ = "cannot create " + group + ": " + std::strerror(errno);
            return false;
        }
        if (!write(group + "/" + limit_file, limit) || read(group + "/" + limit_file).empty()) {
            error_ = "cannot set " + limit_file + " to " + limit;
            ::rmdir(group.c_str());
            return false;
        }
        if (!write(group + "/cgroup.procs", std::to_string(pid_))) {
            error_ = "cannot move the process into " + group;
            ::rmdir(group.c_str());
            return false;
        }
        root_ = root;
        group_ = group;
        return true;
    }

    pid_t pid_;
    std::string root_;
    std::string group_;
    std::string error_;
};

}  // namespace test
