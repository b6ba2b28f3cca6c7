// Intake end to end: mail events written by a PostD peer as fast as the socket takes them,
// timed until a subscribed client has received the last EVENTS_ADDED, against the floor of
// the same rows inserted straight into SQLite, one transaction per event. Also the store's
// own synchronous path, to tell where time goes, and the daemon's peak memory in a burst.
//
// Each runs twice: on the disk of the work folder, where the sync of every transaction sets the
// pace, and on a RAM-backed folder (tmpfs), where the CPU of the daemon and of SQLite does.

#include <atomic>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "bench/bench_events.h"
#include "bench/bench_support.h"
#include "bench/floor_database.h"
#include "event.pb.h"
#include "store/event_store.h"
#include "store/sqlite_database.h"
#include "support/client_peer.h"
#include "support/postd_peer.h"
#include "support/proc_status.h"

namespace {

// Reads the count from the environment at each call. Unset means 2000, and text that does not
// begin with a number makes std::stoul throw.
std::size_t events_per_run() {
    const char* n = std::getenv("TALLYD_BENCH_EVENTS");
    return n ? std::stoul(n) : 2000;
}

// Has its own variable and a default ten times that of the rate runs, so either size can be
// changed without the other.
std::size_t burst_events() {
    const char* n = std::getenv("TALLYD_BENCH_BURST");
    return n ? std::stoul(n) : 20000;
}

using make_event_t = ty::MailEvent (*)(std::uint64_t);

enum class storage_t { disk, ram };

// The returned word ends up both in the benchmark names and in the summary keys, so changing it
// changes what a benchmark filter has to match.
const char* storage_name(storage_t storage) {
    return storage == storage_t::disk ? "disk" : "tmpfs";
}

boost::filesystem::path storage_root(storage_t storage) {
    return storage == storage_t::disk ? bench::work_root() : bench::ram_root();
}

// The events of one run, built before the clock starts: building them is the sender's work,
// neither the floor's nor the store's.
std::vector<ty::MailEvent> make_events(std::size_t n, make_event_t make) {
    std::vector<ty::MailEvent> events;
    events.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        events.push_back(make(i));
    return events;
}

// Builds the label under which a run stores its samples and summarize() finds them again, such as
// "intake full disk floor". The path text must be spelled alike on both sides: a label that
// differs makes summarize() pass over the figure without an error.
std::string key(const std::string& kind, storage_t storage, const std::string& path) {
    return "intake " + kind + " " + storage_name(storage) + " " + path;
}

// Turns one timed run into a rate and hands it to both readers: the benchmark library, which needs
// SetIterationTime because of UseManualTime, and the summary, which keeps one sample per run for
// the medians. With 2000 events in 4 seconds, the sample is 500 events/s.
void record_rate(benchmark::State& state, const std::string& key, std::size_t events,
                 double seconds) {
    const double rate = events / seconds;
    state.counters["events_per_s"] = rate;
    state.SetIterationTime(seconds);
    bench::summary_t::get().sample(key, rate);
}

void intake_floor(benchmark::State& state, std::string kind, storage_t storage, make_event_t make) {
    const std::size_t n = events_per_run();
    const std::vector<ty::MailEvent> events = make_events(n, make);
    for (auto _ : state) {
        // The folder and the database are made anew in each iteration and before the clock starts,
        // so neither their creation nor rows from an earlier run count in the rate.
        const auto dir = bench::fresh_dir(storage_root(storage), "intake-floor");
        bench::floor_database_t floor((dir / "events.db").string());
        const double cpu_start = bench::thread_cpu_seconds();
        const auto start = bench::clock_t_::now();
        for (const ty::MailEvent& event : events)
            floor.insert_mail_event(event);
        record_rate(state, key(kind, storage, "floor"), n, bench::seconds_since(start));
        // Seconds of CPU become milliseconds per event: 0.5 s over 2000 events is 0.25 ms.
        bench::summary_t::get().sample(key(kind, storage, "floor cpu ms/event"),
                                       (bench::thread_cpu_seconds() - cpu_start) * 1e3 / n);
    }
}

// Calls the store's database class directly on this thread, with no event loop between. Comparing
// its rate with that of intake_front shows what the asynchronous layer adds.
void intake_store(benchmark::State& state, std::string kind, storage_t storage, make_event_t make) {
    const std::size_t n = events_per_run();
    const std::vector<ty::MailEvent> events = make_events(n, make);
    for (auto _ : state) {
        const auto dir = bench::fresh_dir(storage_root(storage), "intake-store");
        ty::store::sqlite_database_t database((dir / "events.db").string());
        database.set_size_limit(1ull << 30);
        const auto start = bench::clock_t_::now();
        for (const ty::MailEvent& event : events) {
            // One transaction per event, as on the floor. Grouping several events here would save
            // commits and make the two rates incomparable.
            database.begin_transaction();
            benchmark::DoNotOptimize(database.insert_mail_event_rows(event));
            database.commit_transaction();
        }
        record_rate(state, key(kind, storage, "store (sqlite_database_t)"), n,
                    bench::seconds_since(start));
    }
}

// The store's asynchronous front as the daemon uses it, without the sockets: every insert
// queued at once, timed until the last completion.
void intake_front(benchmark::State& state, std::string kind, storage_t storage, make_event_t make) {
    const std::size_t n = events_per_run();
    for (auto _ : state) {
        // Built inside the loop, unlike in the floor and store runs, because the inserts below
        // move the events away and another iteration would find only moved-from messages.
        std::vector<ty::MailEvent> events = make_events(n, make);
        const auto dir = bench::fresh_dir(storage_root(storage), "intake-front");
        // Declared before the store, which is constructed on it, so that it is destroyed after the
        // store.
        boost::asio::io_context io;
        ty::store::event_store_t store(io, (dir / "store").string());
        store.set_max_event_store_size(1ul << 30);
        // A plain counter, not an atomic one: it relies on the completions running inside
        // run_one() on this thread.
        std::size_t done = 0;
        // Keeps the loop waiting for the worker's completions instead of spinning.
        auto work = boost::asio::make_work_guard(io);
        const auto start = bench::clock_t_::now();
        for (ty::MailEvent& event : events)
            store.insert_event(std::move(event), [&done](const std::exception_ptr& e) {
                // An exception thrown in a handler leaves through run_one(), so a failed insert
                // ends the run instead of being counted as done.
                if (e)
                    throw std::runtime_error("insert failed");
                ++done;
            });
        // Each call blocks until a handler is ready and runs at most one. The loop tests the count
        // of finished inserts, not of handlers run, so other work on the loop cannot end the
        // timing early.
        while (done < n)
            io.run_one();
        record_rate(state, key(kind, storage, "store front (event_store_t)"), n,
                    bench::seconds_since(start));
    }
}

// What one burst measured. The CPU values are differences between readings before and after the
// burst, while the memory values are absolute readings.
struct burst_result_t {
    double seconds;
    double cpu_seconds;  // the daemon's, both threads
    bench::thread_cpu_t thread_cpu_seconds;
    std::uint64_t peak_rss_kb;
    std::uint64_t start_rss_kb;
};

// Writes `n` events on the PostD socket from a thread and reads EVENTS_ADDED until the last
// one; samples the daemon's resident memory meanwhile.
burst_result_t run_burst(std::size_t n, storage_t storage, make_event_t make) {
    const auto dir = bench::fresh_dir(storage_root(storage), "intake-daemon");
    bench::running_daemon_t daemon(dir);
    test::client_peer_t client(daemon.layout().client_socket);
    // Subscribes before anything is sent; otherwise the first events could be stored unannounced
    // to this client and the count below would never reach n.
    client.subscribe();
    // The whole stream is encoded before the clock starts, so the writer thread only has to push
    // bytes.
    const std::string stream = test::postd_stream(n, make);
    test::postd_peer_t postd(daemon.layout().postd_socket);

    burst_result_t result{};
    result.start_rss_kb = test::proc_status_kb(daemon.pid(), "VmRSS");
    std::atomic<bool> done{false};
    // Only the sampler writes this, so its separate compare and store cannot lose an update. It
    // starts from the reading before the burst and can only grow.
    std::atomic<std::uint64_t> peak{result.start_rss_kb};
    std::thread sampler([&] {
        while (!done) {
            const std::uint64_t rss = test::proc_status_kb(daemon.pid(), "VmRSS");
            if (rss > peak)
                peak = rss;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    const double cpu_start = bench::process_cpu_seconds(daemon.pid());
    const bench::thread_cpu_t thread_cpu_start = bench::cpu_by_thread(daemon.pid());
    const auto start = bench::clock_t_::now();
    // Sending needs its own thread because a write blocks when the socket is full, while this
    // thread must keep reading the announcements. It uses the stream and the peer by reference, so
    // it has to be joined before they go out of scope.
    std::thread writer([&] { postd.send_raw(stream); });
    std::size_t received = 0;
    try {
        while (received < n) {
            auto message =
                test::read_message<ty::ServerMessage>(client.fd(), std::chrono::seconds(120));
            // Counts events, not messages, since one announcement may carry several: messages with
            // 500, 1000 and 500 events complete a run of 2000. Messages with tags other than these
            // two are skipped.
            if (message.tag() == ty::ServerMessage::EVENTS_ADDED)
                received += static_cast<std::size_t>(message.events_size());
            else if (message.tag() == ty::ServerMessage::EVENTS_ALARM)
                throw std::runtime_error("EVENTS_ALARM during the burst");
        }
    } catch (...) {
        // Both threads must be joined before the exception goes on, because destroying a joinable
        // std::thread calls std::terminate. The flag comes first, or the sampler would never leave
        // its loop.
        done = true;
        sampler.join();
        writer.join();
        throw;
    }
    // Taken before the threads are joined, so the sampler's last sleep of up to 10 ms does not
    // lengthen the result.
    result.seconds = bench::seconds_since(start);
    result.cpu_seconds = bench::process_cpu_seconds(daemon.pid()) - cpu_start;
    const bench::thread_cpu_t thread_cpu_end = bench::cpu_by_thread(daemon.pid());
    result.thread_cpu_seconds.main = thread_cpu_end.main - thread_cpu_start.main;
    result.thread_cpu_seconds.others = thread_cpu_end.others - thread_cpu_start.others;
    done = true;
    sampler.join();
    writer.join();
    // VmHWM is the kernel's own high-water mark of resident memory, so it also covers a peak that
    // fell between two samples. The explicit template argument makes the atomic convert to its
    // value; deduction would see two different types.
    result.peak_rss_kb = std::max<std::uint64_t>(peak, test::proc_status_kb(daemon.pid(), "VmHWM"));
    return result;
}

// Each iteration starts a daemon of its own through run_burst, so no state carries over. The CPU
// cost is recorded as a total and split into the main thread, which is the event loop, and the
// others.
void intake_daemon(benchmark::State& state, std::string kind, storage_t storage,
                   make_event_t make) {
    const std::size_t n = events_per_run();
    for (auto _ : state) {
        const burst_result_t result = run_burst(n, storage, make);
        record_rate(state, key(kind, storage, "daemon"), n, result.seconds);
        state.counters["daemon_cpu_ms_per_event"] = result.cpu_seconds * 1e3 / n;
        auto& summary = bench::summary_t::get();
        summary.sample(key(kind, storage, "daemon cpu ms/event"), result.cpu_seconds * 1e3 / n);
        summary.sample(key(kind, storage, "daemon event loop cpu ms/event"),
                       result.thread_cpu_seconds.main * 1e3 / n);
        summary.sample(key(kind, storage, "daemon worker cpu ms/event"),
                       result.thread_cpu_seconds.others * 1e3 / n);
    }
}

// Stores plain figures instead of samples, as this benchmark is registered without repetitions and
// there is no median to take.
void intake_burst_memory(benchmark::State& state) {
    const std::size_t n = burst_events();
    for (auto _ : state) {
        const burst_result_t result = run_burst(n, storage_t::disk, bench::full_mail_event);
        state.SetIterationTime(result.seconds);
        state.counters["events_per_s"] = n / result.seconds;
        state.counters["peak_rss_kB"] = static_cast<double>(result.peak_rss_kb);
        auto& summary = bench::summary_t::get();
        summary.figure("burst of " + std::to_string(n) + " full events: events/s",
                       bench::format("%.1f", n / result.seconds));
        summary.figure("burst: daemon resident memory before (kB)",
                       std::to_string(result.start_rss_kb));
        summary.figure("burst: daemon peak resident memory (kB)",
                       std::to_string(result.peak_rss_kb));
    }
}

// Three runs each, interleaved at random when run with --benchmark_enable_random_interleaving
// (scripts/bench does): the disk's sync latency drifts, and the ratios use the medians.
void register_benchmarks() {
    using path_t = void (*)(benchmark::State&, std::string, storage_t, make_event_t);
    const std::pair<const char*, path_t> paths[] = {{"intake_floor", intake_floor},
                                                    {"intake_store", intake_store},
                                                    {"intake_front", intake_front},
                                                    {"intake_daemon", intake_daemon}};
    const std::pair<const char*, make_event_t> kinds[] = {{"full", bench::full_mail_event},
                                                          {"minimal", bench::minimal_mail_event}};
    // Two storages, two kinds and four paths give 16 benchmarks, 48 runs with the repetitions.
    for (storage_t storage : {storage_t::disk, storage_t::ram}) {
        for (const auto& [kind, make] : kinds) {
            for (const auto& [name, path] : paths) {
                const std::string full_name =
                    std::string(name) + "/" + kind + "/" + storage_name(storage);
                // Named like "intake_floor/full/disk". One iteration is one complete run of
                // events_per_run() events, and manual time keeps the setup, such as starting the
                // daemon, out of the reported time.
                benchmark::RegisterBenchmark(full_name.c_str(), path, std::string(kind), storage,
                                             make)
                    ->Iterations(1)
                    ->Repetitions(3)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    benchmark::RegisterBenchmark("intake_burst_memory", intake_burst_memory)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

// Turns the samples into medians and ratios, so it has to run after the benchmarks. Whatever a
// filter left out has no samples and is skipped.
void summarize() {
    auto& summary = bench::summary_t::get();
    for (storage_t storage : {storage_t::disk, storage_t::ram}) {
        // With the syncs out of the way, the daemon's own CPU shows.
        const double goal = storage == storage_t::disk ? 0.97 : 0.95;
        for (const char* kind : {"full", "minimal"}) {
            // Checked before each median, so that one is only asked for where a run has left
            // samples.
            auto measured = [&](const char* path) {
                return summary.samples.count(key(kind, storage, path)) != 0;
            };
            for (const char* path :
                 {"floor cpu ms/event", "daemon cpu ms/event", "daemon event loop cpu ms/event",
                  "daemon worker cpu ms/event"})
                if (measured(path))
                    summary.figure(key(kind, storage, path) + ", median",
                                   bench::format("%.3f", summary.median(key(kind, storage, path))));
            for (const char* path :
                 {"floor", "store (sqlite_database_t)", "store front (event_store_t)", "daemon"}) {
                if (!measured(path))
                    continue;
                // Lists the single runs beside the median, as in "500.0 (runs: 490.0 500.0
                // 510.0)", so that a disturbed run shows.
                std::string text =
                    bench::format("%.1f", summary.median(key(kind, storage, path))) + " (runs:";
                for (double rate : summary.samples[key(kind, storage, path)])
                    text += bench::format(" %.1f", rate);
                summary.figure(key(kind, storage, path) + " events/s, median", text + ")");
            }
            // Without a floor there is nothing to divide by. The figures above are already kept by
            // then, so only the ratios of this kind are dropped.
            if (!measured("floor"))
                continue;
            const double floor = summary.median(key(kind, storage, "floor"));
            for (const char* path :
                 {"daemon", "store front (event_store_t)", "store (sqlite_database_t)"}) {
                // A daemon median of 490 events/s against a floor of 500 is a ratio of 0.98, above
                // the disk goal of 0.97.
                if (measured(path))
                    summary.ratios.push_back({key(kind, storage, path) + " / floor",
                                              summary.median(key(kind, storage, path)), floor,
                                              "events/s", goal, true});
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench::quiet_log();
    benchmark::Initialize(&argc, argv);
    // Initialize has taken the library's own flags out of argv, so anything left is a mistyped or
    // unknown argument and the program stops before any run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    register_benchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    summarize();
    bench::summary_t::get().print();
    return 0;
}
