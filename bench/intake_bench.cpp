// Intake end to end: mail events written by a PostD peer as fast as the socket takes them,
// timed until a subscribed client has received the last EVENTS_ADDED, against the floor of
// the same rows inserted straight into SQLite, one transaction per event. Also the store's
// own synchronous path, to tell where time goes, and the daemon's peak memory in a burst.

#include <atomic>
#include <cstdlib>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "bench/bench_events.h"
#include "bench/bench_support.h"
#include "bench/floor_database.h"
#include "event.pb.h"
#include "store/event_store.h"
#include "store/sqlite_database.h"

namespace {

std::size_t events_per_run() {
    const char* n = std::getenv("TALLYD_BENCH_EVENTS");
    return n ? std::stoul(n) : 2000;
}

std::size_t burst_events() {
    const char* n = std::getenv("TALLYD_BENCH_BURST");
    return n ? std::stoul(n) : 20000;
}

using make_event_t = ty::MailEvent (*)(std::uint64_t);

void record_rate(benchmark::State& state, const std::string& key, std::size_t events,
                 double seconds) {
    const double rate = events / seconds;
    state.counters["events_per_s"] = rate;
    state.SetIterationTime(seconds);
    bench::summary_t::get().sample(key, rate);
}

void intake_floor(benchmark::State& state, std::string kind, make_event_t make) {
    const std::size_t n = events_per_run();
    for (auto _ : state) {
        const auto dir = bench::fresh_dir("intake-floor");
        bench::floor_database_t floor((dir / "events.db").string());
        const double cpu_start = bench::thread_cpu_seconds();
        const auto start = bench::clock_t_::now();
        for (std::size_t i = 0; i < n; ++i)
            floor.insert_mail_event(make(i));
        record_rate(state, "intake " + kind + " floor", n, bench::seconds_since(start));
        bench::summary_t::get().sample("intake " + kind + " floor cpu ms/event",
                                       (bench::thread_cpu_seconds() - cpu_start) * 1e3 / n);
    }
}

void intake_store(benchmark::State& state, std::string kind, make_event_t make) {
    const std::size_t n = events_per_run();
    for (auto _ : state) {
        const auto dir = bench::fresh_dir("intake-store");
        ty::store::sqlite_database_t database((dir / "events.db").string());
        database.set_size_limit(1ull << 30);
        const auto start = bench::clock_t_::now();
        for (std::size_t i = 0; i < n; ++i) {
            database.begin_transaction();
            database.insert_mail_event(make(i));
            database.commit_transaction();
        }
        record_rate(state, "intake " + kind + " store (sqlite_database_t)", n,
                    bench::seconds_since(start));
    }
}

// The store's asynchronous front as the daemon uses it, without the sockets: every insert
// queued at once, timed until the last completion.
void intake_front(benchmark::State& state, std::string kind, make_event_t make) {
    const std::size_t n = events_per_run();
    for (auto _ : state) {
        const auto dir = bench::fresh_dir("intake-front");
        boost::asio::io_context io;
        ty::store::event_store_t store(io, (dir / "store").string());
        store.set_max_event_store_size(1ul << 30);
        std::size_t done = 0;
        // Keeps the loop waiting for the worker's completions instead of spinning.
        auto work = boost::asio::make_work_guard(io);
        const auto start = bench::clock_t_::now();
        for (std::size_t i = 0; i < n; ++i)
            store.insert_event(make(i), [&done](const std::exception_ptr& e) {
                if (e)
                    throw std::runtime_error("insert failed");
                ++done;
            });
        while (done < n)
            io.run_one();
        record_rate(state, "intake " + kind + " store front (event_store_t)", n,
                    bench::seconds_since(start));
    }
}

struct burst_result_t {
    double seconds;
    double cpu_seconds;  // the daemon's, both threads
    std::uint64_t peak_rss_kb;
    std::uint64_t start_rss_kb;
};

// Writes `n` events on the PostD socket from a thread and reads EVENTS_ADDED until the last
// one; samples the daemon's resident memory meanwhile.
burst_result_t run_burst(std::size_t n, make_event_t make) {
    const auto dir = bench::fresh_dir("intake-daemon");
    bench::running_daemon_t daemon(dir);
    bench::client_peer_t client(daemon.layout().client_socket);
    client.subscribe();
    const std::string stream = bench::postd_stream(n, make);
    test::unix_client_t postd(daemon.layout().postd_socket);

    burst_result_t result{};
    result.start_rss_kb = bench::proc_status_kb(daemon.pid(), "VmRSS");
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> peak{result.start_rss_kb};
    std::thread sampler([&] {
        while (!done) {
            const std::uint64_t rss = bench::proc_status_kb(daemon.pid(), "VmRSS");
            if (rss > peak)
                peak = rss;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    const double cpu_start = bench::process_cpu_seconds(daemon.pid());
    const auto start = bench::clock_t_::now();
    std::thread writer([&] { test::write_all(postd.fd(), stream.data(), stream.size()); });
    std::size_t received = 0;
    try {
        while (received < n) {
            auto message =
                test::read_message<ty::ServerMessage>(client.fd(), std::chrono::seconds(120));
            if (message.tag() == ty::ServerMessage::EVENTS_ADDED)
                received += static_cast<std::size_t>(message.events_size());
            else if (message.tag() == ty::ServerMessage::EVENTS_ALARM)
                throw std::runtime_error("EVENTS_ALARM during the burst");
        }
    } catch (...) {
        done = true;
        sampler.join();
        writer.join();
        throw;
    }
    result.seconds = bench::seconds_since(start);
    result.cpu_seconds = bench::process_cpu_seconds(daemon.pid()) - cpu_start;
    done = true;
    sampler.join();
    writer.join();
    result.peak_rss_kb =
        std::max<std::uint64_t>(peak, bench::proc_status_kb(daemon.pid(), "VmHWM"));
    return result;
}

void intake_daemon(benchmark::State& state, std::string kind, make_event_t make) {
    const std::size_t n = events_per_run();
    for (auto _ : state) {
        const burst_result_t result = run_burst(n, make);
        record_rate(state, "intake " + kind + " daemon", n, result.seconds);
        state.counters["daemon_cpu_ms_per_event"] = result.cpu_seconds * 1e3 / n;
        bench::summary_t::get().sample("intake " + kind + " daemon cpu ms/event",
                                       result.cpu_seconds * 1e3 / n);
    }
}

void intake_burst_memory(benchmark::State& state) {
    const std::size_t n = burst_events();
    for (auto _ : state) {
        const burst_result_t result = run_burst(n, bench::full_mail_event);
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

}  // namespace

// Three runs each, interleaved at random when run with --benchmark_enable_random_interleaving
// (scripts/bench does): the disk's sync latency drifts, and the ratios use the medians.
BENCHMARK_CAPTURE(intake_floor, full, "full", bench::full_mail_event)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(intake_store, full, "full", bench::full_mail_event)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(intake_front, full, "full", bench::full_mail_event)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(intake_daemon, full, "full", bench::full_mail_event)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(intake_floor, minimal, "minimal", bench::minimal_mail_event)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(intake_store, minimal, "minimal", bench::minimal_mail_event)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(intake_front, minimal, "minimal", bench::minimal_mail_event)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(intake_daemon, minimal, "minimal", bench::minimal_mail_event)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(intake_burst_memory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    bench::quiet_log();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto& summary = bench::summary_t::get();
    for (const char* kind : {"full", "minimal"}) {
        const std::string prefix = std::string("intake ") + kind;
        for (const char* path : {" floor cpu ms/event", " daemon cpu ms/event"})
            summary.figure(prefix + path + ", median",
                           bench::format("%.3f", summary.median(prefix + path)));
        for (const char* path :
             {" floor", " store (sqlite_database_t)", " store front (event_store_t)", " daemon"}) {
            std::string text = bench::format("%.1f", summary.median(prefix + path)) + " (runs:";
            for (double rate : summary.samples[prefix + path])
                text += bench::format(" %.1f", rate);
            summary.figure(prefix + path + " events/s, median", text + ")");
        }
        summary.ratios.push_back({prefix + ": daemon / floor", summary.median(prefix + " daemon"),
                                  summary.median(prefix + " floor"), "events/s", 0.95, true});
        summary.ratios.push_back({prefix + ": store front / floor",
                                  summary.median(prefix + " store front (event_store_t)"),
                                  summary.median(prefix + " floor"), "events/s", 0.95, true});
        summary.ratios.push_back({prefix + ": store / floor",
                                  summary.median(prefix + " store (sqlite_database_t)"),
                                  summary.median(prefix + " floor"), "events/s", 0.95, true});
    }
    summary.print();
    return 0;
}
