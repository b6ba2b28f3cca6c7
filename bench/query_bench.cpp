// Loads and reports over a stored population (10^5 mail events by default), each as requests
// per second through the client socket of the real daemon. Every report part is also run as
// its bare statements straight on SQLite: the floor it is compared with.

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_events.h"
#include "bench/bench_support.h"
#include "bench/floor_database.h"
#include "event_report.pb.h"
#include "store/report_list_sql.h"
#include "store/report_sql.h"
#include "store/sqlite_database.h"
#include "support/client_peer.h"

namespace {

namespace sql = ty::store::report_sql;

std::size_t population_size() {
    const char* n = std::getenv("TALLYD_BENCH_POPULATION");
    return n ? std::stoul(n) : 100000;
}

constexpr std::uint64_t stat_limit = 100;
constexpr std::uint64_t interval_step = 3600;
constexpr std::int64_t spam_threshold = 100;
// Each load runs five times, the first sized to take at least this long and the others as many
// requests; with random interleaving (scripts/bench asks for it) the floor and the daemon take
// turns, and the ratios use the medians.
constexpr double min_seconds = 1.0;
// Reports run ten times for half as long. A report's speed swings by a quarter from one run to
// the next on a shared machine, on both sides alike; with five runs a side, the median could
// come from either speed, and the ratio with it.
constexpr double report_min_seconds = 0.5;
constexpr int report_repetitions = 10;

struct world_t {
    boost::filesystem::path root;
    std::unique_ptr<bench::running_daemon_t> daemon;
    std::unique_ptr<test::client_peer_t> client;
    sqlite3* floor = nullptr;
    std::vector<std::uint64_t> ids;
};

world_t& world() {
    static world_t w;
    return w;
}

// Fills the store file through the store's own insert code, many events per transaction.
void populate(const std::string& file, std::size_t n) {
    ty::store::sqlite_database_t database(file);
    const auto start = bench::clock_t_::now();
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 5000 == 0)
            database.begin_transaction();
        database.insert_mail_event(bench::population_mail_event(i, n));
        if (i % 5000 == 4999 || i + 1 == n)
            database.commit_transaction();
    }
    bench::summary_t::get().figure(
        "population: " + std::to_string(n) + " mail events stored in (s)",
        bench::format("%.1f", bench::seconds_since(start)));
}

void set_up_world() {
    world_t& w = world();
    w.root = bench::fresh_dir("queries");
    const std::size_t n = population_size();
    boost::filesystem::create_directories(w.root / "store");
    const std::string file = (w.root / "store" / "events.db").string();
    populate(file, n);
    bench::summary_t::get().figure(
        "population: store file size (MB)",
        bench::format("%.1f", boost::filesystem::file_size(file) / 1048576.0));
    w.daemon = std::make_unique<bench::running_daemon_t>(w.root, 4ull << 30);
    w.client = std::make_unique<test::client_peer_t>(w.daemon->layout().client_socket);
    if (sqlite3_open_v2(file.c_str(), &w.floor, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open the floor connection");
    sqlite3_busy_timeout(w.floor, 100);
    std::mt19937_64 random(42);
    for (int i = 0; i < 100; ++i)
        w.ids.push_back(1 + random() % n);
}

void tear_down_world() {
    world_t& w = world();
    sqlite3_close(w.floor);
    w.client.reset();
    w.daemon.reset();
}

// Keeps a figure of a measured run. The benchmark library first sizes a benchmark with shorter
// runs; every repetition then runs the final, largest iteration count, however long it took. So
// a run with fewer iterations than one seen before is a sizing run, and a larger count drops
// what came before it. (Dropping runs shorter than the minimum time instead would drop exactly
// the fastest repetitions of a slow benchmark.)
void sample_run(benchmark::State& state, const std::string& key, double value) {
    static std::map<std::string, benchmark::IterationCount> iterations;
    benchmark::IterationCount& known = iterations[key];
    if (state.iterations() < known)
        return;
    auto& summary = bench::summary_t::get();
    if (state.iterations() > known) {
        known = state.iterations();
        summary.samples.erase(key);
    }
    summary.sample(key, value);
}

// Mean seconds per request of the last run of a benchmark, by name.
void record(benchmark::State& state, const std::string& key, double seconds) {
    const double per_request = seconds / static_cast<double>(state.iterations());
    state.counters["requests_per_s"] = 1.0 / per_request;
    sample_run(state, key, per_request);
}

// Returns the last reply as it came.
std::string round_trips(benchmark::State& state, const std::string& key,
                        const ty::ClientMessage& request) {
    std::string reply;
    const auto start = bench::clock_t_::now();
    for (auto _ : state) {
        reply = world().client->request_body(request, std::chrono::seconds(120));
        benchmark::DoNotOptimize(reply);
    }
    record(state, key, bench::seconds_since(start));
    return reply;
}

// ---- loads ----

// One load as a client asks for it; the floor runs the same statements bare.
struct load_t {
    std::string name;
    ty::ClientMessage request;
};

std::vector<load_t> loads() {
    auto request = [] {
        ty::ClientMessage request;
        request.set_tag(ty::ClientMessage::LOAD_EVENTS_REQUEST);
        request.mutable_filter();
        return request;
    };
    load_t newest{"load newest 100", request()};
    newest.request.set_limit(100);

    load_t selective{"load incidents, limit 100", request()};
    selective.request.mutable_filter()->set_is_incident(true);
    selective.request.mutable_filter()->add_types(ty::EVENT_MAIL);
    selective.request.set_limit(100);

    // One hour in the middle of the 30 days: about 140 events.
    load_t one_hour{"load one hour", request()};
    const std::uint64_t from = bench::population_from + bench::population_span / 2;
    one_hour.request.mutable_filter()->set_from_timestamp(from);
    one_hour.request.mutable_filter()->set_to_timestamp(from + 3600);
    one_hour.request.set_limit(0);  // no limit; the request must still carry one

    load_t by_ids{"load 100 by ids", request()};
    by_ids.request.clear_filter();
    for (auto id : world().ids)
        by_ids.request.add_event_ids(id);
    return {newest, selective, one_hour, by_ids};
}

void load_daemon(benchmark::State& state, load_t load) {
    const std::string reply = round_trips(state, load.name + " daemon", load.request);
    // What decoding the reply costs a client, beside the round trip.
    constexpr int parses = 20;
    const auto start = bench::clock_t_::now();
    for (int i = 0; i < parses; ++i) {
        ty::ServerMessage message;
        if (!message.ParseFromString(reply))
            throw std::runtime_error("reply does not parse");
        benchmark::DoNotOptimize(message);
    }
    bench::summary_t::get().sample(load.name + " client parse",
                                   bench::seconds_since(start) / parses);
}

void load_floor(benchmark::State& state, load_t load) {
    bench::floor_loader_t loader(world().floor);
    const ty::ClientMessage& request = load.request;
    std::unique_ptr<bench::floor_statement_t> query;
    if (request.has_filter())
        query = std::make_unique<bench::floor_statement_t>(
            world().floor,
            ty::store::make_event_query(request.filter(), request.limit(), 0).c_str());
    const auto start = bench::clock_t_::now();
    for (auto _ : state) {
        std::uint64_t events;
        if (query) {
            for (int i = 0; i < request.filter().types_size(); ++i)
                query->bind(i + 1, std::int64_t{request.filter().types(i)});
            events = loader.load_events(*query);
        } else {
            std::vector<std::uint64_t> ids(request.event_ids().begin(), request.event_ids().end());
            events = loader.load_events_by_ids(ids);
        }
        benchmark::DoNotOptimize(events);
    }
    record(state, load.name + " floor", bench::seconds_since(start));
}

// ---- reports ----

struct report_part_t {
    std::string name;
    std::function<void(ty::MailEventReportFilter&)> ask;
    // Texts and whether each takes the spam threshold (3rd) or the interval step (1..4 layout).
    enum class binding_t { range, range_threshold, interval, interval_threshold };
    std::vector<std::pair<std::string, binding_t>> queries;
};

std::vector<report_part_t> report_parts() {
    using b = report_part_t::binding_t;
    auto limited = [](const char* text) { return sql::limited_report_query(text, stat_limit); };
    auto lists = [](ty::MailEventReportFilter& f) {
        f.set_load_email_stat(true);
        f.set_load_domain_stat(true);
        f.set_load_host_stat(true);
    };
    return {
        {"total",
         [](auto& f) { f.set_load_total_stat(true); },
         {{sql::report_status, b::range},
          {sql::report_virus_types, b::range},
          {sql::report_infected_types, b::range},
          {sql::report_spam, b::range_threshold}}},
        {"sender",
         [lists](auto& f) {
             f.set_load_sender_stat(true);
             lists(f);
         },
         {{sql::report_sender_email, b::range},
          {sql::report_sender_domain, b::range},
          {sql::report_sender_host, b::range}}},
        {"rcpt_to",
         [lists](auto& f) {
             f.set_load_rcpt_to_stat(true);
             lists(f);
         },
         {{sql::report_rcpt_email, b::range}, {sql::report_rcpt_domain, b::range}}},
        {"threat_sender",
         [lists](auto& f) {
             f.set_load_threat_sender_stat(true);
             lists(f);
         },
         {{limited(sql::threats_by_sender), b::range},
          {limited(sql::threats_by_sender_domain), b::range},
          {limited(sql::threats_by_sender_host), b::range}}},
        {"threat_rcpt_to",
         [lists](auto& f) {
             f.set_load_threat_rcpt_to_stat(true);
             lists(f);
         },
         {{limited(sql::threats_by_recipient), b::range},
          {limited(sql::threats_by_recipient_domain), b::range}}},
        {"top_threat",
         [](auto& f) { f.set_load_top_threat_stat(true); },
         {{limited(sql::top_threats), b::range}}},
        {"spam_sender",
         [lists](auto& f) {
             f.set_load_spam_sender_stat(true);
             lists(f);
         },
         {{limited(sql::spam_by_sender), b::range_threshold},
          {limited(sql::spam_by_sender_domain), b::range_threshold},
          {limited(sql::spam_by_sender_host), b::range_threshold}}},
        {"spam_rcpt_to",
         [lists](auto& f) {
             f.set_load_spam_rcpt_to_stat(true);
             lists(f);
         },
         {{limited(sql::spam_by_recipient), b::range_threshold},
          {limited(sql::spam_by_recipient_domain), b::range_threshold}}},
        {"interval",
         [](auto& f) {
             f.set_load_interval_stat(true);
             f.set_interval_stat_step(interval_step);
         },
         {{sql::report_interval_status, b::interval},
          {sql::report_interval_viruses, b::interval},
          {sql::report_interval_infected, b::interval},
          {sql::report_interval_spam, b::interval_threshold}}},
        {"mirelo", [](auto& f) { f.set_load_mirelo_stat(true); }, {{sql::sandbox_tasks, b::range}}},
    };
}

const std::int64_t report_from = static_cast<std::int64_t>(bench::population_from);
const std::int64_t report_to =
    static_cast<std::int64_t>(bench::population_from + bench::population_span);

void report_daemon(benchmark::State& state, report_part_t part) {
    ty::ClientMessage request;
    request.set_tag(ty::ClientMessage::LOAD_EVENT_REPORT_REQUEST);
    ty::EventReportFilter* filter = request.mutable_report_filter();
    filter->set_from_timestamp(static_cast<std::uint64_t>(report_from));
    filter->set_to_timestamp(static_cast<std::uint64_t>(report_to));
    filter->set_stat_limit(stat_limit);
    ty::MailEventReportFilter* mail = filter->MutableExtension(ty::mail_report_filter);
    mail->set_spam_threshold(spam_threshold);
    part.ask(*mail);
    // CPU per request on each of the daemon's threads: the worker's is what the floor does, the
    // rest of the round trip is the event loop's and waiting.
    const pid_t pid = world().daemon->pid();
    const bench::thread_cpu_t before = bench::cpu_by_thread(pid);
    const std::string key = "report " + part.name + " daemon";
    round_trips(state, key, request);
    const bench::thread_cpu_t after = bench::cpu_by_thread(pid);
    const auto requests = static_cast<double>(state.iterations());
    sample_run(state, key + " worker cpu", (after.others - before.others) / requests);
    sample_run(state, key + " loop cpu", (after.main - before.main) / requests);
}

void report_floor(benchmark::State& state, report_part_t part) {
    using b = report_part_t::binding_t;
    std::vector<std::unique_ptr<bench::floor_statement_t>> statements;
    for (const auto& [text, binding] : part.queries)
        statements.push_back(
            std::make_unique<bench::floor_statement_t>(world().floor, text.c_str()));
    const auto start = bench::clock_t_::now();
    const double cpu_start = bench::thread_cpu_seconds();
    for (auto _ : state) {
        std::uint64_t rows = 0;
        for (std::size_t i = 0; i < statements.size(); ++i) {
            bench::floor_statement_t& s = *statements[i];
            switch (part.queries[i].second) {
                case b::range:
                case b::range_threshold:
                    s.bind(1, report_from).bind(2, report_to);
                    if (part.queries[i].second == b::range_threshold)
                        s.bind(3, spam_threshold);
                    break;
                case b::interval:
                case b::interval_threshold:
                    s.bind(1, report_from)
                        .bind(2, static_cast<std::int64_t>(interval_step))
                        .bind(3, report_from)
                        .bind(4, report_to);
                    if (part.queries[i].second == b::interval_threshold)
                        s.bind(5, spam_threshold);
                    break;
            }
            rows += s.read_all();
        }
        benchmark::DoNotOptimize(rows);
    }
    const std::string key = "report " + part.name + " floor";
    record(state, key, bench::seconds_since(start));
    sample_run(state, key + " cpu",
               (bench::thread_cpu_seconds() - cpu_start) / static_cast<double>(state.iterations()));
}

void register_benchmarks() {
    auto tune = [](benchmark::internal::Benchmark* b, double seconds = min_seconds,
                   int repetitions = 5) {
        b->Unit(benchmark::kMillisecond)->MinTime(seconds)->Repetitions(repetitions)->UseRealTime();
    };
    for (const load_t& load : loads()) {
        std::string name = load.name.substr(5);
        for (char& c : name)
            if (c == ' ' || c == ',')
                c = '_';
        tune(benchmark::RegisterBenchmark(("load_floor/" + name).c_str(), load_floor, load));
        tune(benchmark::RegisterBenchmark(("load_daemon/" + name).c_str(), load_daemon, load));
    }
    for (const report_part_t& part : report_parts()) {
        tune(
            benchmark::RegisterBenchmark(("report_floor/" + part.name).c_str(), report_floor, part),
            report_min_seconds, report_repetitions);
        tune(benchmark::RegisterBenchmark(("report_daemon/" + part.name).c_str(), report_daemon,
                                          part),
             report_min_seconds, report_repetitions);
    }
}

void summarize() {
    auto& summary = bench::summary_t::get();
    // Each run of a figure, so that a disturbed run shows.
    auto runs = [&summary](const std::string& key, double scale) {
        std::string text = " (runs:";
        for (double seconds : summary.samples[key])
            text += bench::format(" %.1f", scale == 0 ? 1.0 / seconds : seconds * scale);
        return text + ")";
    };
    for (const load_t& load : loads()) {
        const std::string daemon = load.name + " daemon";
        const std::string floor = load.name + " floor";
        if (summary.samples.count(daemon) == 0 || summary.samples.count(floor) == 0)
            continue;
        summary.figure(daemon + " (requests/s)",
                       bench::format("%.1f", 1.0 / summary.median(daemon)) + runs(daemon, 0));
        summary.figure(floor + " (requests/s)",
                       bench::format("%.1f", 1.0 / summary.median(floor)) + runs(floor, 0));
        summary.figure(load.name + ": a client's parse of the reply (ms)",
                       bench::format("%.2f", summary.median(load.name + " client parse") * 1000));
        summary.ratios.push_back({load.name + ": daemon / floor", 1.0 / summary.median(daemon),
                                  1.0 / summary.median(floor), "req/s", 0.8, true});
    }
    for (const report_part_t& part : report_parts()) {
        const std::string daemon = "report " + part.name + " daemon";
        const std::string floor = "report " + part.name + " floor";
        if (summary.samples.count(daemon) == 0 || summary.samples.count(floor) == 0)
            continue;
        summary.figure(floor + " (ms)",
                       bench::format("%.1f", summary.median(floor) * 1000) + runs(floor, 1000));
        summary.figure(daemon + " (ms)",
                       bench::format("%.1f", summary.median(daemon) * 1000) + runs(daemon, 1000));
        summary.figure("report " + part.name + " CPU per request (ms)",
                       "floor " + bench::format("%.1f", summary.median(floor + " cpu") * 1000) +
                           ", daemon worker " +
                           bench::format("%.1f", summary.median(daemon + " worker cpu") * 1000) +
                           " + event loop " +
                           bench::format("%.2f", summary.median(daemon + " loop cpu") * 1000));
        summary.ratios.push_back({"report " + part.name + ": daemon / floor",
                                  summary.median(daemon) * 1000, summary.median(floor) * 1000, "ms",
                                  1.2, false});
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench::quiet_log();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    set_up_world();
    register_benchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tear_down_world();
    summarize();
    bench::summary_t::get().print();
    return 0;
}
