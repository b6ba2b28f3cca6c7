// What the store's guards cost: measuring the shape of every incoming event, refusing an event
// of millions of rows (and how long the next event waits behind it), and storing the queued
// events when the daemon is told to stop.

#include <signal.h>

#include <atomic>
#include <thread>

#include "bench/bench_events.h"
#include "bench/bench_support.h"
#include "store/event_shape.h"
#include "support/client_peer.h"
#include "support/postd_peer.h"
#include "support/sqlite_probe.h"

namespace {

void measure_full_event(benchmark::State& state) {
    const ty::MailEvent event = bench::full_mail_event(7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ty::store::measure_event(event));
    }
}

// The event the check exists for: three million empty recipients, six megabytes as a frame.
// Timed from its first byte on the PostD socket until a subscriber has the event sent after it.
void refuse_huge_event(benchmark::State& state) {
    ty::MailEvent huge = bench::full_mail_event(1);
    for (int i = 0; i < 3000000; ++i)
        huge.add_rcpt_to("");
    const std::string huge_frame = test::postd_stream(1, [&](std::size_t) { return huge; });
    for (auto _ : state) {
        bench::running_daemon_t daemon(bench::fresh_dir("refusal"), 0);
        test::client_peer_t client(daemon.layout().client_socket);
        client.subscribe();
        test::postd_peer_t postd(daemon.layout().postd_socket);
        const std::string next =
            test::postd_stream(1, [](std::size_t) { return bench::full_mail_event(2); });
        const double cpu_start = bench::process_cpu_seconds(daemon.pid());
        const auto start = bench::clock_t_::now();
        postd.send_raw(huge_frame);
        postd.send_raw(next);
        for (;;) {
            const auto message =
                test::read_message<ty::ServerMessage>(client.fd(), std::chrono::seconds(300));
            if (message.tag() == ty::ServerMessage::EVENTS_ADDED)
                break;
        }
        const double seconds = bench::seconds_since(start);
        state.SetIterationTime(seconds);
        bench::summary_t::get().sample("refusal: next event announced after (ms)", seconds * 1e3);
        bench::summary_t::get().sample(
            "refusal: daemon CPU (ms)",
            (bench::process_cpu_seconds(daemon.pid()) - cpu_start) * 1e3);
        if (daemon.log().find("Event would take") == std::string::npos)
            state.SkipWithError("the huge event was not refused");
    }
}

// A burst on disk, stopped with SIGTERM while inserts are queued: the time from the signal to
// the exit is what storing the queued events costs.
void shutdown_drain(benchmark::State& state) {
    for (auto _ : state) {
        const auto root = bench::fresh_dir("drain");
        test::daemon_layout_t layout(root);
        std::size_t announced = 0;
        double seconds = 0;
        {
            test::keeld_session_t session(layout);
            session.start(test::make_config(layout, ov::LOG_LEVEL_WARNING));
            test::client_peer_t client(layout.client_socket);
            client.subscribe();
            const std::string burst = test::postd_stream(3000, bench::full_mail_event);
            test::postd_peer_t postd(layout.postd_socket);
            std::thread writer([&] {
                try {
                    postd.send_raw(burst);
                } catch (const std::exception&) {
                    // The daemon stopped reading and went away.
                }
            });
            const auto until = bench::clock_t_::now() + std::chrono::milliseconds(500);
            while (bench::clock_t_::now() < until) {
                std::string body;
                if (test::read_frame(client.fd(), body, std::chrono::milliseconds(50)) ==
                    test::read_result_t::ok)
                    ++announced;
            }
            const auto start = bench::clock_t_::now();
            session.process().signal(SIGTERM);
            const auto status = session.process().wait_exit(std::chrono::seconds(120));
            seconds = bench::seconds_since(start);
            ::shutdown(postd.fd(), SHUT_RDWR);
            writer.join();
            if (status != std::optional<int>(107))
                state.SkipWithError("the daemon did not exit with 107");
        }
        const std::size_t stored =
            test::sqlite_rows(layout.store_dir + "/events.db", "SELECT event_id FROM event;")
                .size();
        // Announced counts every event stored up to the signal, give or take the few that
        // were stored while the last notifications were on their way.
        const double drained = stored > announced ? static_cast<double>(stored - announced) : 0;
        state.SetIterationTime(seconds);
        bench::summary_t::get().sample("drain: events stored after SIGTERM", drained);
        bench::summary_t::get().sample("drain: SIGTERM to exit (ms)", seconds * 1e3);
    }
}

BENCHMARK(measure_full_event);
BENCHMARK(refuse_huge_event)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(shutdown_drain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    const int status = bench::run_benchmarks(argc, argv);
    auto& summary = bench::summary_t::get();
    for (const auto& [key, value] : summary.values)
        std::printf("  %-58s %.1f\n", key.c_str(), value);
    return status;
}
