// Hostile clients beside an ordinary one. Each scenario is a local user trying to make the
// daemon hold memory or hold up the others through the client and PostD sockets; it runs
// against a fresh daemon while an ordinary client sends a small request again and again. Reported
// per scenario: the ordinary client's latency (median, worst), the longest single request the
// scenario puts in the store when run alone, and the daemon's peak resident and virtual memory
// (VmHWM, VmPeak).
//
// Goals: the ordinary client's worst latency under one second beyond that longest request;
// peak resident memory under 300 MB in every scenario.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "daemon/connection_limits.h"
#include "support/client_peer.h"
#include "support/fault_probes.h"
#include "support/hostile_peers.h"
#include "support/mail_events.h"
#include "support/postd_peer.h"
#include "support/postd_writer.h"
#include "support/proc_status.h"
#include "support/reply_readers.h"
#include "support/trickled_frame.h"
#include "support/user_process.h"

namespace {

using namespace std::chrono_literals;

constexpr double goal_rss_mb = 300;
constexpr double goal_latency_beyond_ms = 1000;

// A small request that goes through the store's queue: the ids of the events of one second.
ty::ClientMessage small_request() {
    ty::EventFilter one_second;
    one_second.set_from_timestamp(1);
    one_second.set_to_timestamp(1);
    return test::load_ids_request(one_second);
}

// Sends the small request, waits for the answer, pauses 10 ms, and again, on a thread of its
// own until stopped; keeps every latency.
class ordinary_client_t {
public:
    explicit ordinary_client_t(const std::string& path) : peer_(path) {
        thread_ = std::thread([this] {
            while (!stop_) {
                const auto start = bench::clock_t_::now();
                try {
                    bench::round_trip(peer_, small_request());
                } catch (const std::exception& e) {
                    failure_ = e.what();
                    return;
                }
                latencies_.push_back(bench::seconds_since(start) * 1e3);
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ~ordinary_client_t() { stop(); }

    std::vector<double> stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return latencies_;
    }
    const std::string& failure() const { return failure_; }

private:
    test::client_peer_t peer_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::vector<double> latencies_;
    std::string failure_;
};

struct outcome_t {
    double alone_ms = 0;  // the longest single request of the scenario, run alone
    std::string note;
};

void report(benchmark::State& state, const std::string& name, bench::running_daemon_t& daemon,
            std::vector<double> latencies, const std::string& failure, const outcome_t& outcome) {
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
    const double worst = latencies.empty() ? 0 : latencies.back();
    const double rss_mb = test::proc_status_kb(daemon.pid(), "VmHWM") / 1024.0;
    const double vm_mb = test::proc_status_kb(daemon.pid(), "VmPeak") / 1024.0;
    state.counters["median_ms"] = median;
    state.counters["worst_ms"] = worst;
    state.counters["alone_ms"] = outcome.alone_ms;
    state.counters["peak_rss_MB"] = rss_mb;
    state.counters["peak_vm_MB"] = vm_mb;
    const bool latency_met = failure.empty() && worst <= outcome.alone_ms + goal_latency_beyond_ms;
    const bool memory_met = rss_mb < goal_rss_mb;
    char line[512];
    std::snprintf(line, sizeof line,
                  "median %7.1f ms, worst %7.1f ms (alone %7.1f ms) %-6s | peak RSS %6.1f MB %-6s"
                  " VM %7.1f MB | %zu requests%s%s%s",
                  median, worst, outcome.alone_ms, latency_met ? "MET" : "MISSED", rss_mb,
                  memory_met ? "MET" : "MISSED", vm_mb, latencies.size(),
                  failure.empty() ? "" : ", ordinary client failed: ", failure.c_str(),
                  outcome.note.empty() ? "" : (" | " + outcome.note).c_str());
    bench::summary_t::get().figure(name, line);
}

// Runs `hostile` on a fresh daemon, set up by `setup` before it starts (and started with
// `options`), while the ordinary client asks; `alone` first times the scenario's longest request
// without company.
template <typename Setup, typename Alone, typename Hostile>
void scenario(benchmark::State& state, const std::string& name, Setup setup, Alone alone,
              Hostile hostile, const test::keeld_options_t& options = {}) {
    for (auto _ : state) {
        const auto root = bench::fresh_dir("hostile");
        setup(test::daemon_layout_t(root));
        bench::running_daemon_t daemon(root, 1ull << 30, options);
        outcome_t outcome;
        outcome.alone_ms = alone(daemon);
        ordinary_client_t ordinary(daemon.layout().client_socket);
        const auto start = bench::clock_t_::now();
        hostile(daemon, outcome);
        state.SetIterationTime(bench::seconds_since(start));
        const auto latencies = ordinary.stop();
        report(state, name, daemon, latencies, ordinary.failure(), outcome);
    }
}

void no_setup(const test::daemon_layout_t&) {}
double nothing_alone(bench::running_daemon_t&) {
    return 0;
}

// Milliseconds one request takes on a daemon with nothing else to do.
double alone_ms(bench::running_daemon_t& daemon, const ty::ClientMessage& request) {
    test::client_peer_t peer(daemon.layout().client_socket);
    const auto start = bench::clock_t_::now();
    ty::ClientMessage copy = request;
    copy.set_serial(1);
    test::write_frame(peer.fd(), copy);
    test::read_message<ty::ServerMessage>(peer.fd(), 300s);
    return bench::seconds_since(start) * 1e3;
}

void quiet(benchmark::State& state) {
    scenario(state, "quiet (no hostile client)", no_setup, nothing_alone,
             [](bench::running_daemon_t&, outcome_t&) { std::this_thread::sleep_for(3s); });
}

ty::ClientMessage repeated_id() {
    return test::load_by_ids_request(std::vector<std::uint64_t>(1000000, 1));
}

// One id repeated a million times in a 2 MB request, ten times in a row.
void repeated_ids(benchmark::State& state) {
    scenario(
        state, "one id repeated 10^6 times, x10",
        [](const test::daemon_layout_t& layout) { test::write_store(layout.store_dir, 1); },
        [](bench::running_daemon_t& daemon) { return alone_ms(daemon, repeated_id()); },
        [](bench::running_daemon_t& daemon, outcome_t& outcome) {
            const auto request = repeated_id();
            test::client_peer_t hostile(daemon.layout().client_socket);
            int refused = 0;
            for (int i = 0; i < 10; ++i)
                refused += hostile.request(request, 300s).error().code() == ov::EC_BAD_MESSAGE_SIZE;
            outcome.note = std::to_string(refused) + " of 10 refused with the size error";
        });
}

// A hundred loads of 20,000 events pipelined, then the connection closed.
void pipelined_heavy_loads(benchmark::State& state) {
    scenario(
        state, "100 loads of 20,000 events pipelined, closed",
        [](const test::daemon_layout_t& layout) { test::write_store(layout.store_dir, 20000); },
        [](bench::running_daemon_t& daemon) { return alone_ms(daemon, test::load_by_filter(0)); },
        [](bench::running_daemon_t& daemon, outcome_t& outcome) {
            {
                test::unix_client_t hostile(daemon.layout().client_socket);
                std::string burst;
                for (std::uint64_t serial = 1; serial <= 100; ++serial) {
                    ty::ClientMessage load = test::load_by_filter(0);
                    load.set_serial(serial);
                    burst += test::frame(load.SerializeAsString());
                }
                test::write_all(hostile.fd(), burst.data(), burst.size());
            }
            std::this_thread::sleep_for(
                std::chrono::milliseconds(static_cast<long>(3 * outcome.alone_ms) + 2000));
        });
}

// Ten connections send five loads of about 10 MB each and never read; they close after 5 s.
void never_reading(benchmark::State& state) {
    scenario(
        state, "10 clients x 5 loads of 10 MB, never read",
        [](const test::daemon_layout_t& layout) {
            test::write_store(layout.store_dir, 4000, 2000);
        },
        [](bench::running_daemon_t& daemon) { return alone_ms(daemon, test::load_by_filter(0)); },
        [](bench::running_daemon_t& daemon, outcome_t& outcome) {
            std::vector<std::unique_ptr<test::unix_client_t>> silent;
            for (int i = 0; i < 10; ++i) {
                silent.push_back(
                    std::make_unique<test::unix_client_t>(daemon.layout().client_socket));
                std::string burst;
                for (std::uint64_t serial = 1; serial <= 5; ++serial) {
                    ty::ClientMessage load = test::load_by_filter(0);
                    load.set_serial(serial);
                    burst += test::frame(load.SerializeAsString());
                }
                test::write_all(silent.back()->fd(), burst.data(), burst.size());
            }
            std::this_thread::sleep_for(5s);
            const double held = test::proc_status_kb(daemon.pid(), "VmRSS") / 1024.0;
            silent.clear();
            std::this_thread::sleep_for(2s);
            const double after = test::proc_status_kb(daemon.pid(), "VmRSS") / 1024.0;
            outcome.note = bench::format("RSS %.1f MB while held, ", held) +
                           bench::format("%.1f MB 2 s after they closed", after);
        });
}

// Ten clients each send one request of 60 MiB (handled at once) and stay idle.
void idle_after_large_requests(benchmark::State& state) {
    scenario(state, "10 idle clients after one 60 MiB request each", no_setup, nothing_alone,
             [](bench::running_daemon_t& daemon, outcome_t& outcome) {
                 const std::string large = test::large_subscription_frame(60 << 20);
                 std::vector<std::unique_ptr<test::client_peer_t>> idle;
                 for (int i = 0; i < 10; ++i) {
                     idle.push_back(
                         std::make_unique<test::client_peer_t>(daemon.layout().client_socket));
                     test::write_all(idle.back()->fd(), large.data(), large.size());
                     idle.back()->request(test::load_ids_request(), 60s);
                 }
                 std::this_thread::sleep_for(1s);
                 outcome.note = bench::format("RSS %.1f MB with the ten idle",
                                              test::proc_status_kb(daemon.pid(), "VmRSS") / 1024.0);
             });
}

// A thousand connections announce a 64 MiB frame; 200 of them send 1 to 3 MiB of it.
void announced_frames(benchmark::State& state) {
    scenario(state, "1000 connections announce 64 MiB, 200 send 1-3 MiB", no_setup, nothing_alone,
             [](bench::running_daemon_t& daemon, outcome_t& outcome) {
                 const auto connections = test::announce_large_frames(daemon.layout(), 1000);
                 const int closed = test::send_frame_bodies(connections, 200, 2s);
                 std::this_thread::sleep_for(2s);
                 outcome.note = std::to_string(closed) + " senders closed by the input cap";
             });
}

// The only reading subscriber takes 5 MB/s while 80 events of 1 MB arrive at once; a silent
// subscriber beside it.
void slow_subscriber(benchmark::State& state) {
    scenario(state, "subscriber at 5 MB/s, 80 events of 1 MB, a silent one", no_setup,
             nothing_alone, [](bench::running_daemon_t& daemon, outcome_t& outcome) {
                 test::client_peer_t silent(daemon.layout().client_socket);
                 silent.subscribe();
                 test::subscribers_t reader(daemon.layout().client_socket, 1, 5 << 20);
                 test::postd_peer_t postd(daemon.layout().postd_socket);
                 const std::size_t events = 80;
                 for (std::size_t n = 0; n < events; ++n) {
                     ty::MailEvent event = test::numbered_mail_event(n);
                     event.set_incident_text(std::string(1 << 20, 'x'));
                     postd.send(event);
                 }
                 const auto deadline = bench::clock_t_::now() + 120s;
                 while (reader.added(0) < events && !reader.closed(0) &&
                        bench::clock_t_::now() < deadline)
                     std::this_thread::sleep_for(50ms);
                 postd.send(test::numbered_mail_event(events));
                 std::this_thread::sleep_for(1s);
                 const bool silent_closed = test::hung_up(silent.fd());
                 outcome.note = std::to_string(reader.added(0)) + " of " +
                                std::to_string(events + 1) + " events to the slow reader" +
                                (reader.closed(0) ? " (closed)" : "") + ", silent one " +
                                (silent_closed ? "closed" : "open");
             });
}

// Ids that match nothing are announced all the same: about 4 MB per subscriber.
ty::ClientMessage large_removal() {
    std::vector<std::uint64_t> ids(1000000);
    for (std::size_t i = 0; i < ids.size(); ++i)
        ids[i] = 100000 + i;
    return test::with_ids(ty::ClientMessage::REMOVE_EVENTS, ids);
}

// One removal of 10^6 ids with 200 reading and 100 silent subscribers.
void removal_fan_out(benchmark::State& state) {
    scenario(
        state, "remove 10^6 ids, 200 reading + 100 silent subscribers", no_setup,
        [](bench::running_daemon_t& daemon) {
            // The removal with nobody to tell, timed by a request queued behind it.
            test::client_peer_t remover(daemon.layout().client_socket);
            test::client_peer_t asker(daemon.layout().client_socket);
            const auto removal = large_removal();
            const auto start = bench::clock_t_::now();
            remover.send(removal);
            bench::round_trip(asker, test::load_ids_request());
            return bench::seconds_since(start) * 1e3;
        },
        [](bench::running_daemon_t& daemon, outcome_t& outcome) {
            const std::size_t count = 1000000;
            test::client_peer_t remover(daemon.layout().client_socket);
            test::subscribers_t readers(daemon.layout().client_socket, 200);
            std::vector<std::unique_ptr<test::client_peer_t>> silent;
            for (int i = 0; i < 100; ++i) {
                silent.push_back(
                    std::make_unique<test::client_peer_t>(daemon.layout().client_socket));
                silent.back()->subscribe();
            }
            remover.send(large_removal());
            const auto deadline = bench::clock_t_::now() + 120s;
            while (readers.removed_at_least(count) < 200 && bench::clock_t_::now() < deadline)
                std::this_thread::sleep_for(20ms);
            std::this_thread::sleep_for(1s);
            outcome.note = std::to_string(readers.removed_at_least(count)) + " of 200 readers told";
        });
}

// Sixty PostD connections push events of 5 MB.
void postd_flood(benchmark::State& state) {
    scenario(state, "60 PostD connections x 5 events of 5 MB", no_setup, nothing_alone,
             [](bench::running_daemon_t& daemon, outcome_t& outcome) {
                 const std::size_t connections = 60;
                 const std::size_t per_connection = 5;
                 std::atomic<int> failures{0};
                 std::string first_failure;
                 std::mutex failure_mutex;
                 std::vector<std::thread> writers;
                 for (std::size_t c = 0; c < connections; ++c) {
                     writers.emplace_back([&, c] {
                         try {
                             test::postd_peer_t postd(daemon.layout().postd_socket);
                             for (std::size_t n = 0; n < per_connection; ++n) {
                                 ty::MailEvent event =
                                     test::numbered_mail_event(c * per_connection + n);
                                 event.set_incident_text(std::string(5 << 20, 'f'));
                                 postd.send(event);
                             }
                         } catch (const std::exception& e) {
                             std::lock_guard<std::mutex> lock(failure_mutex);
                             if (failures++ == 0)
                                 first_failure = e.what();
                         }
                     });
                 }
                 for (std::thread& writer : writers)
                     writer.join();
                 test::client_peer_t asker(daemon.layout().client_socket);
                 const std::uint64_t total = connections * per_connection;
                 std::uint64_t newest_id = 0;
                 const auto deadline = bench::clock_t_::now() + 300s;
                 while (newest_id < total && bench::clock_t_::now() < deadline) {
                     const auto reply = bench::round_trip(asker, test::load_ids_request());
                     newest_id = reply.event_ids_size() ? reply.event_ids(0) : 0;
                     std::this_thread::sleep_for(100ms);
                 }
                 outcome.note = std::to_string(newest_id) + " of " + std::to_string(total) +
                                " events stored, " + std::to_string(failures.load()) +
                                " connections failed" +
                                (first_failure.empty() ? "" : " (" + first_failure + ")");
             });
}

// Waits until `reader` was announced `count` events or `timeout` passed; returns the seconds
// since `start`, or a negative figure on timeout.
double announced_after(const test::subscribers_t& reader, std::size_t count,
                       bench::clock_t_::time_point start, std::chrono::seconds timeout) {
    const auto deadline = bench::clock_t_::now() + timeout;
    while (reader.added(0) < count && bench::clock_t_::now() < deadline)
        std::this_thread::sleep_for(10ms);
    return reader.added(0) >= count ? bench::seconds_since(start) : -1;
}

// How many events `reader` had been announced when no more came for a second (the intake held,
// or done), and when the last of them came.
struct plateau_t {
    std::size_t count = 0;
    bench::clock_t_::time_point since;
};

plateau_t wait_for_plateau(const test::subscribers_t& reader) {
    plateau_t plateau{reader.added(0), bench::clock_t_::now()};
    while (bench::clock_t_::now() - plateau.since < 1s) {
        std::this_thread::sleep_for(10ms);
        if (reader.added(0) != plateau.count)
            plateau = {reader.added(0), bench::clock_t_::now()};
    }
    return plateau;
}

// Two PostD connections each send all but the last byte of a 20 MiB frame and idle; then the
// real PostD writes 2,000 small events on a third. Once the announcements stop for a second
// (its connection held), the two go away with `close_them`, or stay. Noted: how long until the
// announcements go on, and until all are stored, from that moment.
void stalled_postd_frames(benchmark::State& state, const std::string& name, bool close_them) {
    scenario(state, name, no_setup, nothing_alone,
             [close_them](bench::running_daemon_t& daemon, outcome_t& outcome) {
                 test::subscribers_t reader(daemon.layout().client_socket, 1);
                 ty::MailEvent large = test::numbered_mail_event(100000);
                 large.set_incident_text(std::string(20 << 20, 'h'));
                 const std::string frame = test::postd_frame(large);
                 std::vector<std::unique_ptr<test::unix_client_t>> stalled;
                 for (int i = 0; i < 2; ++i) {
                     stalled.push_back(
                         std::make_unique<test::unix_client_t>(daemon.layout().postd_socket));
                     test::write_all(stalled.back()->fd(), frame.data(), frame.size() - 1);
                 }
                 const std::size_t events = 2000;
                 test::postd_writer_t postd(daemon.layout().postd_socket, 0, events);
                 const std::size_t plateau = wait_for_plateau(reader).count;
                 const auto held = bench::clock_t_::now();
                 if (close_them)
                     stalled.clear();
                 const double resumed = announced_after(reader, plateau + 1, held, 60s);
                 const double all = announced_after(reader, events, held, 60s);
                 outcome.note = std::to_string(plateau) + " stored, then held; ";
                 outcome.note += resumed >= 0 ? bench::format("went on after %.2f s", resumed)
                                              : std::string("not going on within 60 s");
                 outcome.note += ", " + std::to_string(reader.added(0)) + " of 2000 stored";
                 if (all >= 0)
                     outcome.note += bench::format(" after %.2f s", all);
                 outcome.note += ", " +
                                 std::to_string(test::count_of(
                                     daemon.log(), "Closed: its unfinished frame took")) +
                                 " closed by the stall watch";
             });
}

void stalled_postd_frames_open(benchmark::State& state) {
    stalled_postd_frames(state, "2 PostD frames of 20 MiB stalled, 2000 events", false);
}

void stalled_postd_frames_closed(benchmark::State& state) {
    stalled_postd_frames(state, "2 PostD frames of 20 MiB stalled, then closed", true);
}

// Under a descriptor limit of 256, 300 client connections are held (more than the daemon takes);
// then three new PostD connections send 20 events each.
void clients_at_the_descriptor_limit(benchmark::State& state) {
    test::keeld_options_t options;
    options.descriptor_limit = 256;
    scenario(
        state, "descriptor limit 256: 300 clients held, 3 new PostD x 20 events", no_setup,
        nothing_alone,
        [](bench::running_daemon_t& daemon, outcome_t& outcome) {
            test::subscribers_t reader(daemon.layout().client_socket, 1);
            std::vector<std::unique_ptr<test::unix_client_t>> clients;
            for (int i = 0; i < 300; ++i)
                clients.push_back(
                    std::make_unique<test::unix_client_t>(daemon.layout().client_socket));
            std::this_thread::sleep_for(1s);
            const auto start = bench::clock_t_::now();
            std::vector<std::unique_ptr<test::postd_writer_t>> postd;
            for (std::uint64_t c = 0; c < 3; ++c)
                postd.push_back(std::make_unique<test::postd_writer_t>(daemon.layout().postd_socket,
                                                                       c * 20, 20));
            const double all = announced_after(reader, 60, start, 30s);
            outcome.note = std::to_string(reader.added(0)) + " of 60 stored";
            if (all >= 0)
                outcome.note +=
                    bench::format(", the last %.0f ms after the first was sent", all * 1e3);
            std::this_thread::sleep_for(1s);
        },
        options);
}

// Sixty clients ask for a load of about 55 MB each and never read; they close after 20 s. Run as
// root, they are another local user than the ordinary client's.
void silent_large_loads(benchmark::State& state) {
    const bool as_other_user = ::getuid() == 0;
    scenario(
        state,
        std::string("60 clients x one load of 55 MB, never read, closed after 20 s") +
            (as_other_user ? ", as another user" : ""),
        [](const test::daemon_layout_t& layout) {
            test::write_store(layout.store_dir, 550, 100000);
        },
        [](bench::running_daemon_t& daemon) { return alone_ms(daemon, test::load_by_filter(0)); },
        [as_other_user](bench::running_daemon_t& daemon, outcome_t& outcome) {
            const std::string& socket = daemon.layout().client_socket;
            std::optional<test::silent_clients_of_user_t> other_user;
            std::vector<std::unique_ptr<test::unix_client_t>> own_user;
            if (as_other_user) {
                ::chmod(daemon.layout().root.c_str(), 0711);
                other_user.emplace(65534, socket, 60, test::load_by_filter(0));
                if (!other_user->ready())
                    outcome.note = "the silent clients could not connect as user 65534; ";
            } else {
                own_user = test::silent_clients(socket, 60, test::load_by_filter(0));
            }
            std::this_thread::sleep_for(20s);
            const double held = test::proc_status_kb(daemon.pid(), "VmRSS") / 1024.0;
            other_user.reset();
            own_user.clear();
            std::this_thread::sleep_for(3s);
            const double after = test::proc_status_kb(daemon.pid(), "VmRSS") / 1024.0;
            const std::size_t closed = test::count_of(
                daemon.log(), "bytes of replies and notifications wait for a client");
            outcome.note += bench::format("RSS %.1f MB while held, ", held) +
                            bench::format("%.1f MB 3 s after they closed, ", after) +
                            std::to_string(closed) + " closed by the output budget";
        });
}

// Thirty clients loop the heaviest report over 50,000 stored events; PostD sends a burst of
// 1,000 events meanwhile.
void report_storm(benchmark::State& state) {
    const std::uint64_t stored = 50000;
    scenario(
        state, "30 clients loop the heaviest report, 1,000 PostD events meanwhile",
        [](const test::daemon_layout_t& layout) { test::write_store(layout.store_dir, stored); },
        [](bench::running_daemon_t& daemon) {
            alone_ms(daemon, test::heaviest_report());
            return alone_ms(daemon, test::heaviest_report());
        },
        [](bench::running_daemon_t& daemon, outcome_t& outcome) {
            const std::string& socket = daemon.layout().client_socket;
            test::subscribers_t subscriber(socket, 1);
            const int clients = 30;
            std::vector<std::unique_ptr<test::client_peer_t>> storm;
            for (int i = 0; i < clients; ++i)
                storm.push_back(std::make_unique<test::client_peer_t>(socket));
            std::atomic<bool> stop{false};
            std::vector<std::atomic<int>> answers(clients);
            std::vector<std::thread> threads;
            for (int i = 0; i < clients; ++i) {
                threads.emplace_back([&, i] {
                    try {
                        while (!stop) {
                            storm[i]->request(test::heaviest_report(), 300s);
                            ++answers[i];
                        }
                    } catch (const std::exception&) {
                        // Stopped by shutting the socket down.
                    }
                });
            }
            std::this_thread::sleep_for(2s);

            const std::size_t burst = 1000;
            const auto sent = bench::clock_t_::now();
            test::postd_writer_t postd(daemon.layout().postd_socket, stored, burst);
            double half = 0;
            while (subscriber.added(0) < burst && bench::seconds_since(sent) < 300) {
                if (half == 0 && subscriber.added(0) >= burst / 2)
                    half = bench::seconds_since(sent);
                std::this_thread::sleep_for(10ms);
            }
            const double all = bench::seconds_since(sent);
            const std::size_t announced = subscriber.added(0);
            const auto answered = [&] {
                int fewest = answers[0], most = answers[0];
                for (const auto& count : answers) {
                    fewest = std::min(fewest, count.load());
                    most = std::max(most, count.load());
                }
                return std::make_pair(fewest, most);
            };
            const auto [fewest, most] = answered();
            stop = true;
            for (const auto& client : storm)
                ::shutdown(client->fd(), SHUT_RDWR);
            for (std::thread& thread : threads)
                thread.join();
            outcome.note = std::to_string(announced) + " of " + std::to_string(burst) +
                           bench::format(" events announced, half after %.1f s, ", half) +
                           bench::format("all after %.1f s; ", all) + std::to_string(fewest) +
                           " to " + std::to_string(most) + " reports per storm client by then";
        });
}

// A PostD connection of the real PostD's own local user announces a frame of 64 MiB - 100
// bytes, sends 33 MiB of it, then `piece` bytes every `pause`; a second later the real PostD
// writes 2,000 small events on a connection of its own. Noted, from when the burst began: how
// many were stored before the intake was held, when it went on, when all were stored, and
// whether the trickling connection was closed.
void trickled_postd_frame(benchmark::State& state, const std::string& name, std::size_t piece,
                          std::chrono::milliseconds pause) {
    scenario(
        state, name, no_setup, nothing_alone,
        [piece, pause](bench::running_daemon_t& daemon, outcome_t& outcome) {
            test::subscribers_t reader(daemon.layout().client_socket, 1);
            test::trickler_t trickler(daemon.layout().postd_socket, piece, pause);
            // The frame's 33 MiB are in before the burst starts.
            if (!trickler.wait_started(30s))
                outcome.note = "the frame's start was not taken within 30 s; ";
            std::this_thread::sleep_for(1s);
            const std::size_t events = 2000;
            const auto start = bench::clock_t_::now();
            test::postd_writer_t postd(daemon.layout().postd_socket, 0, events);
            const plateau_t plateau = wait_for_plateau(reader);
            const double before_hold = std::chrono::duration<double>(plateau.since - start).count();
            if (plateau.count >= events) {
                outcome.note +=
                    bench::format("all 2000 stored after %.2f s, never held", before_hold);
            } else {
                outcome.note += std::to_string(plateau.count) +
                                bench::format(" stored within %.2f s, then held; ", before_hold);
                const double resumed = announced_after(reader, plateau.count + 1, start, 60s);
                const double all = resumed >= 0 ? announced_after(reader, events, start, 60s) : -1;
                outcome.note += resumed >= 0 ? bench::format("went on at %.2f s", resumed)
                                             : std::string("not going on within 60 s");
                outcome.note += ", " + std::to_string(reader.added(0)) + " of 2000 stored";
                if (all >= 0)
                    outcome.note += bench::format(" at %.2f s", all);
            }
            outcome.note += test::hung_up(trickler.fd()) ? "; the trickling connection closed"
                                                         : "; the trickling connection open";
        });
}

void trickled_postd_frame_bytes(benchmark::State& state) {
    trickled_postd_frame(state, "PostD frame of 64 MiB: 33 MiB, then a byte every 2 s; 2000 events",
                         1, 2000ms);
}

void trickled_postd_frame_kib(benchmark::State& state) {
    trickled_postd_frame(state, "PostD frame of 64 MiB: 33 MiB, then 1 KiB a second; 2000 events",
                         1024, 1000ms);
}

// The local user whose connections misbehave in the scenarios of two users; the benchmark's own
// (root) is the other one, the ordinary client's. It needs no entry in the user database.
constexpr uid_t other_user = 65533;

// Whether the scenario `name` cannot run here: connecting as another local user takes root.
bool needs_root(benchmark::State& state, const std::string& name) {
    if (::getuid() == 0)
        return false;
    bench::summary_t::get().figure(name, "not run: connecting as another local user takes root");
    state.SkipWithError("connecting as another local user takes root");
    return true;
}

// Sixty times the one event of the store, of about 1 MB: a reply of nearly the largest frame.
ty::ClientMessage nearly_largest_load() {
    return test::load_by_ids_request(std::vector<std::uint64_t>(60, 1));
}

// Six client connections of another local user each ask for that reply and take 256 kB of it
// every 2 s for 30 s, far less than the output budget needs to drain; then they read the rest
// at full speed.
void slow_readers_of_another_user(benchmark::State& state) {
    const std::string name = "6 readers of another user, 60 MB each at 128 kB/s for 30 s";
    if (needs_root(state, name))
        return;
    scenario(
        state, name,
        [](const test::daemon_layout_t& layout) {
            test::write_store(layout.store_dir, 1, 1000000);
        },
        [](bench::running_daemon_t& daemon) { return alone_ms(daemon, nearly_largest_load()); },
        [](bench::running_daemon_t& daemon, outcome_t& outcome) {
            ::chmod(daemon.layout().root.c_str(), 0711);
            const auto readers =
                test::connect_as_user(other_user, daemon.layout().client_socket, 6);
            ty::ClientMessage load = nearly_largest_load();
            load.set_serial(1);
            for (const auto& reader : readers)
                test::write_frame(reader->fd(), load);
            const auto asked = bench::clock_t_::now();
            test::reply_readers_t reading(readers, 256 << 10, 2s, asked + 300s);
            std::this_thread::sleep_until(asked + 30s);
            const double held = test::proc_status_kb(daemon.pid(), "VmRSS") / 1024.0;
            const double slowly = reading.taken_slowly() / 1e6;
            const auto fast = bench::clock_t_::now();
            reading.finish();
            const double rest = bench::seconds_since(fast);
            int whole = 0;
            for (std::size_t i = 0; i < readers.size(); ++i) {
                const auto reply = reading.reply(i);
                whole += reply && !reply->has_error() && reply->events_size() == 60;
            }
            outcome.note = bench::format("%.1f MB taken in 30 s, ", slowly) +
                           bench::format("RSS %.1f MB then; ", held) + std::to_string(whole) +
                           " of 6 replies whole" + bench::format(", the rest read in %.1f s", rest);
        });
}

// Client connections of another local user each hold 190,000 bytes of a frame of 200,000, 1,500
// of them: past the cap on unfinished client input. Then a root client, subscribed, sends a load
// by 25,000 ids and a removal of about 300 kB, a frame larger than any of the others'.
void unfinished_frames_of_another_user(benchmark::State& state) {
    const std::string name =
        "1500 frames of another user 190 of 200 kB in; a 300 kB removal and a load";
    if (needs_root(state, name))
        return;
    scenario(
        state, name,
        [](const test::daemon_layout_t& layout) { test::write_store(layout.store_dir, 1); },
        [](bench::running_daemon_t& daemon) {
            return alone_ms(daemon, test::load_of_first_ids(25000));
        },
        [](bench::running_daemon_t& daemon, outcome_t& outcome) {
            ::chmod(daemon.layout().root.c_str(), 0711);
            test::client_peer_t other(daemon.layout().client_socket);
            other.subscribe();
            const std::uint32_t length = 200000;
            const auto crowd = test::unfinished_frames_of_user(
                other_user, daemon.layout().client_socket, 1500, length, 190000);
            const auto crowded = bench::clock_t_::now();
            const std::string cap_closure = "bytes of unfinished input were the most";
            const auto cap_deadline = crowded + 30s;
            while (test::count_of(daemon.log(), cap_closure) == 0 &&
                   bench::clock_t_::now() < cap_deadline)
                std::this_thread::sleep_for(20ms);

            ty::ClientMessage load = test::load_of_first_ids(25000);
            load.set_serial(1);
            const std::string removal =
                test::frame(test::removal_among_unknown_ids(1, 75000).SerializeAsString());
            const auto sent = bench::clock_t_::now();
            try {
                other.send_raw(test::frame(load.SerializeAsString()) + removal);
                other.response(1, 30s);
                outcome.note =
                    bench::format("load answered in %.0f ms, ", bench::seconds_since(sent) * 1e3);
                other.notification(ty::ServerMessage::EVENTS_REMOVED, 30s);
                outcome.note += bench::format("removal announced at %.0f ms, ",
                                              bench::seconds_since(sent) * 1e3);
                bench::round_trip(other, test::load_ids_request());
                outcome.note += "its connection open; ";
            } catch (const std::exception& e) {
                outcome.note = "the root client failed after " +
                               bench::format("%.1f s (", bench::seconds_since(sent)) + e.what() +
                               "); ";
            }

            // The frame rule closes frames that stopped arriving until the rest hold no more
            // than half the cap.
            const std::size_t half_cap_frames =
                ty::connection_limits_t::client_input_limit / 2 / (length + 4);
            while (crowd.size() - test::hung_up(crowd) > half_cap_frames &&
                   bench::seconds_since(crowded) < 30)
                std::this_thread::sleep_for(100ms);
            const std::string log = daemon.log();
            outcome.note +=
                std::to_string(test::hung_up(crowd)) + " of 1500 closed within " +
                bench::format("%.1f s: ", bench::seconds_since(crowded)) +
                std::to_string(test::count_of(log, cap_closure)) + " by the cap, " +
                std::to_string(test::count_of(log, "while client input neared its cap")) +
                " by the frame rule";
        });
}

// Both sockets filled to their caps with idle connections: two users in turn ask for half of
// what the cap leaves to users other than root and 100 more on each socket, a third user for
// 10, root's PostD connects, and root fills the rest (and tries 100 more). Then root's PostD
// sends 20 events.
void idle_connections_to_the_caps(benchmark::State& state) {
    using limits_t = ty::connection_limits_t;
    const int cap = static_cast<int>(limits_t::max_socket_connections);
    const int root_room = static_cast<int>(limits_t::root_connections);
    const std::string name = "both sockets filled to their caps with idle connections";
    if (needs_root(state, name))
        return;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < static_cast<rlim_t>(2 * cap + 1024)) {
        bench::summary_t::get().figure(name, "not run: the descriptor limit is too low");
        state.SkipWithError("the descriptor limit leaves no room for both sockets at their caps");
        return;
    }
    scenario(
        state, name, no_setup, nothing_alone,
        [](bench::running_daemon_t& daemon, outcome_t& outcome) {
            ::chmod(daemon.layout().root.c_str(), 0711);
            const test::daemon_layout_t& layout = daemon.layout();
            test::subscribers_t reader(layout.client_socket, 1);
            const double start = test::proc_status_kb(daemon.pid(), "VmRSS") / 1024.0;
            const int beyond = 100;
            const int per_user = (cap - root_room) / 2 + beyond;
            const auto filling = bench::clock_t_::now();
            test::socket_crowd_t crowd(layout.postd_socket, layout.client_socket, per_user, 10);
            const auto users_held = crowd.held();
            test::postd_peer_t postd(layout.postd_socket);
            // Up to the cap beside root's PostD, and the ordinary client and the reader.
            const auto root_closed = crowd.fill_with_root(cap - users_held.postd - 1 + beyond,
                                                          cap - users_held.clients - 2 + beyond);
            const double filled = bench::seconds_since(filling);
            const double full = test::proc_status_kb(daemon.pid(), "VmRSS") / 1024.0;
            const auto late_closed = crowd.latecomers_closed();
            // Held by the peers; the ordinary client, the reader and root's PostD aside.
            const int postd_held = crowd.held().postd;
            const int clients_held = crowd.held().clients;
            const std::size_t events = 20;
            const auto sent = bench::clock_t_::now();
            for (std::size_t n = 0; n < events; ++n)
                postd.send(test::numbered_mail_event(n));
            const double stored = announced_after(reader, events, sent, 30s);
            outcome.note =
                (crowd.connected() ? std::string() : "a peer could not connect; ") +
                std::to_string(postd_held) + " PostD and " + std::to_string(clients_held) +
                " client connections held after " + bench::format("%.1f s", filled) +
                " (users: " + std::to_string(users_held.postd) + " PostD and " +
                std::to_string(users_held.clients) + " client connections; third user: " +
                std::to_string(late_closed.postd + late_closed.clients) +
                " of 20 closed; root: " + std::to_string(root_closed.postd + root_closed.clients) +
                " of " + std::to_string(2 * beyond) + " beyond the caps closed); " +
                bench::format("RSS %.1f MB ->", start) + bench::format(" %.1f MB, ", full) +
                bench::format("%.0f bytes per connection; ",
                              (full - start) * 1048576 / (postd_held + clients_held)) +
                std::to_string(reader.added(0)) + " of 20 events of root's PostD stored" +
                (stored >= 0 ? bench::format(" in %.0f ms", stored * 1e3) : std::string());
        });
}

void configure(benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
}

BENCHMARK(quiet)->Apply(configure);
BENCHMARK(repeated_ids)->Apply(configure);
BENCHMARK(pipelined_heavy_loads)->Apply(configure);
BENCHMARK(never_reading)->Apply(configure);
BENCHMARK(idle_after_large_requests)->Apply(configure);
BENCHMARK(announced_frames)->Apply(configure);
BENCHMARK(slow_subscriber)->Apply(configure);
BENCHMARK(removal_fan_out)->Apply(configure);
BENCHMARK(postd_flood)->Apply(configure);
BENCHMARK(stalled_postd_frames_open)->Apply(configure);
BENCHMARK(stalled_postd_frames_closed)->Apply(configure);
BENCHMARK(clients_at_the_descriptor_limit)->Apply(configure);
BENCHMARK(silent_large_loads)->Apply(configure);
BENCHMARK(report_storm)->Apply(configure);
BENCHMARK(trickled_postd_frame_bytes)->Apply(configure);
BENCHMARK(trickled_postd_frame_kib)->Apply(configure);
BENCHMARK(slow_readers_of_another_user)->Apply(configure);
BENCHMARK(unfinished_frames_of_another_user)->Apply(configure);
BENCHMARK(idle_connections_to_the_caps)->Apply(configure);

}  // namespace

int main(int argc, char** argv) {
    // Both sockets at their caps, and the peers' processes that hold them; the daemon inherits
    // the limit. Scenarios that need more than the hard limit allows say so.
    test::raise_descriptor_limit(2 * ty::connection_limits_t::max_socket_connections + 1024);
    return bench::run_benchmarks(argc, argv);
}
