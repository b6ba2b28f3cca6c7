#pragma once

// The real daemon under a test KeelD for the benchmarks, its CPU time as /proc shows it, a
// client round trip that must succeed, and the summary that puts each figure next to its floor.
// The peers on the daemon's sockets and its memory figures are the tests' own (tests/support).

#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "framework/log.h"
#include "support/client_peer.h"
#include "support/keeld_session.h"
#include "tallyd_client_ipc.pb.h"

namespace bench {

using clock_t_ = std::chrono::steady_clock;

inline double seconds_since(clock_t_::time_point start) {
    return std::chrono::duration<double>(clock_t_::now() - start).count();
}

// Where the benchmarks keep their files: $TALLYD_BENCH_DIR, else bench-work in the current
// directory. The floors and the daemon use the same folder, hence the same disk.
inline boost::filesystem::path work_root() {
    const char* dir = std::getenv("TALLYD_BENCH_DIR");
    boost::filesystem::path root = dir ? dir : "bench-work";
    boost::filesystem::create_directories(root);
    return boost::filesystem::absolute(root);
}

// Whether files below `dir` live in memory (tmpfs): no sync ever waits for a disk there.
inline bool ram_backed(const boost::filesystem::path& dir) {
    constexpr long tmpfs_magic = 0x01021994;
    struct statfs info {};
    return ::statfs(dir.c_str(), &info) == 0 && static_cast<long>(info.f_type) == tmpfs_magic;
}

// The RAM-backed folder of the measurements that take the disk out of the way:
// $TALLYD_BENCH_RAM_DIR, else a folder in /dev/shm. Throws when it is not on tmpfs.
inline boost::filesystem::path ram_root() {
    const char* dir = std::getenv("TALLYD_BENCH_RAM_DIR");
    boost::filesystem::path root =
        dir ? dir : "/dev/shm/tallyd-bench-" + std::to_string(::getpid());
    boost::filesystem::create_directories(root);
    if (!ram_backed(root))
        throw std::runtime_error(root.string() + " is not on tmpfs");
    return boost::filesystem::absolute(root);
}

// A fresh, empty folder below `root`.
inline boost::filesystem::path fresh_dir(const boost::filesystem::path& root,
                                         const std::string& name) {
    boost::filesystem::path dir = root / name;
    boost::filesystem::remove_all(dir);
    boost::filesystem::create_directories(dir);
    return dir;
}

// A fresh, empty folder below the work root.
inline boost::filesystem::path fresh_dir(const std::string& name) {
    return fresh_dir(work_root(), name);
}

// CPU time of the calling thread, in seconds.
inline double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU time (user and system) in a /proc stat file, in seconds; 0 when unreadable.
inline double stat_cpu_seconds(const std::string& stat_file) {
    std::ifstream in(stat_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(')') == std::string::npos)
        return 0;
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time (user and system) a process has used so far, in seconds.
inline double process_cpu_seconds(pid_t pid) {
    return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
}

// CPU time of a process's threads so far, in seconds: its main thread (the daemon's event loop)
// and all the others together (the daemon's database worker). Threads that have ended are not
// counted.
struct thread_cpu_t {
    double main = 0;
    double others = 0;
};

inline thread_cpu_t cpu_by_thread(pid_t pid) {
    thread_cpu_t cpu;
    const boost::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator it(tasks, error), end; !error && it != end;
         it.increment(error)) {
        const double seconds = stat_cpu_seconds((it->path() / "stat").string());
        if (it->path().filename() == std::to_string(pid))
            cpu.main += seconds;
        else
            cpu.others += seconds;
    }
    return cpu;
}

// The daemon on its own folder, configured and ready; stopped with SIGTERM on destruction.
class running_daemon_t {
public:
    explicit running_daemon_t(const boost::filesystem::path& root,
                              std::uint64_t max_store_bytes = 1ull << 30,
                              const test::keeld_options_t& options = {})
        : layout_(root), session_(layout_, options) {
        ov::TallyDConfig config = test::make_config(layout_, ov::LOG_LEVEL_WARNING);
        config.set_max_event_store_size(max_store_bytes);
        session_.start(config);
    }
    ~running_daemon_t() {
        if (session_.process().running())
            session_.stop();
    }
    running_daemon_t(const running_daemon_t&) = delete;
    running_daemon_t& operator=(const running_daemon_t&) = delete;

    pid_t pid() { return session_.process().pid(); }
    const test::daemon_layout_t& layout() const { return layout_; }
    std::string log() { return session_.process().log(); }

private:
    test::daemon_layout_t layout_;
    test::keeld_session_t session_;
};

// The response to `request`, which the measurement needs answered: an error reply throws.
inline ty::ServerMessage round_trip(test::client_peer_t& client, const ty::ClientMessage& request) {
    ty::ServerMessage reply = client.request(request, std::chrono::seconds(120));
    if (reply.has_error())
        throw std::runtime_error("error reply: " + reply.error().ShortDebugString());
    return reply;
}

// Figures of one run, printed together at the end with their ratios.
struct summary_t {
    struct ratio_t {
        std::string what;
        double measured;
        double floor;
        std::string unit;
        // Goal on measured/floor: at least (higher is better) or at most (lower is better).
        double goal;
        bool higher_is_better;
    };
    std::vector<std::pair<std::string, std::string>> figures;
    std::vector<ratio_t> ratios;
    std::map<std::string, double> values;
    // Every run of a figure measured more than once; the summary uses the median.
    std::map<std::string, std::vector<double>> samples;

    void sample(const std::string& key, double value) {
        samples[key].push_back(value);
        values[key] = median(key);
    }
    double median(const std::string& key) const {
        auto found = samples.find(key);
        if (found == samples.end() || found->second.empty())
            return 0;
        std::vector<double> sorted = found->second;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }

    static summary_t& get() {
        static summary_t summary;
        return summary;
    }
    void figure(const std::string& what, const std::string& value) {
        figures.emplace_back(what, value);
    }
    void print() const {
        std::printf("\n== Figures ==\n");
        for (const auto& [what, value] : figures)
            std::printf("  %-58s %s\n", what.c_str(), value.c_str());
        if (!ratios.empty()) {
            std::printf("\n== Ratios against the floor ==\n");
            for (const auto& r : ratios) {
                const double ratio = r.measured / r.floor;
                const bool met = r.higher_is_better ? ratio >= r.goal : ratio <= r.goal;
                std::printf("  %-44s %12.1f / %12.1f %-8s ratio %.3f (goal %s %.2f) %s\n",
                            r.what.c_str(), r.measured, r.floor, r.unit.c_str(), ratio,
                            r.higher_is_better ? ">=" : "<=", r.goal, met ? "MET" : "MISSED");
            }
        }
        std::fflush(stdout);
    }
};

inline std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// The store's own log lines would only slow the measured paths down.
inline void quiet_log() {
    cf_log_threshold = cf_log_error;
}

// The usual benchmark main, followed by the summary.
inline int run_benchmarks(int argc, char** argv) {
    quiet_log();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    summary_t::get().print();
    return 0;
}

}  // namespace bench
