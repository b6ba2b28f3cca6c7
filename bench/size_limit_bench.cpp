// Size-limit reduction: what the insert costs that finds the store full and has to delete the
// oldest events first, at the minimum limit (12,800 pages) and at 500 MB, and how many inserts
// pass between two reductions in steady state. Runs the database worker's own sequence on the
// store's database object: BEGIN, insert, COMMIT; on a full database ROLLBACK, make room, and
// the whole insert again.

#include <cstdlib>

#include "bench/bench_events.h"
#include "bench/bench_support.h"
#include "event.pb.h"
#include "store/sqlite_database.h"
#include "store/sqlite_error.h"

namespace {

// Filling and counting only: the number of inserts between reductions depends on space, not
// on syncing. Every timed insert runs with the store's own setting (SQLite's default, FULL).
void set_synchronous(ty::store::sqlite_database_t& database, bool on) {
    database.update_statement(on ? "PRAGMA synchronous = FULL;" : "PRAGMA synchronous = OFF;")
        ->execute();
}

struct insert_outcome_t {
    double seconds = 0;
    std::size_t removed = 0;  // events deleted to make room; 0: no reduction
};

// One insert as the worker runs it.
insert_outcome_t worker_insert(ty::store::sqlite_database_t& database, const ty::MailEvent& event) {
    insert_outcome_t outcome;
    const auto start = bench::clock_t_::now();
    for (;;) {
        database.begin_transaction();
        try {
            database.insert_mail_event(event);
            database.commit_transaction();
            break;
        } catch (const ty::store::database_full_error_t&) {
            database.rollback_transaction();
            outcome.removed += static_cast<std::size_t>(
                database.on_size_limit_reached(event.ByteSizeLong()).size());
        }
    }
    outcome.seconds = bench::seconds_since(start);
    return outcome;
}

// Fills the file up to the point where the next single insert no longer fits, in shrinking
// transactions.
std::uint64_t fill_to_limit(ty::store::sqlite_database_t& database, std::uint64_t next) {
    std::uint64_t chunk = 4096;
    for (;;) {
        database.begin_transaction();
        try {
            for (std::uint64_t i = 0; i < chunk; ++i)
                database.insert_mail_event(bench::full_mail_event(next + i));
            database.commit_transaction();
            next += chunk;
        } catch (const ty::store::database_full_error_t&) {
            database.rollback_transaction();
            if (chunk == 1)
                return next;
            chunk = chunk / 8 ? chunk / 8 : 1;
        }
    }
}

void size_limit(benchmark::State& state, std::string label, std::uint64_t bytes) {
    for (auto _ : state) {
        const auto dir = bench::fresh_dir("size-limit");
        ty::store::sqlite_database_t database((dir / "events.db").string());
        database.set_size_limit(bytes);

        // An ordinary insert, for comparison.
        double ordinary = 0;
        const int samples = 30;
        for (int i = 0; i < samples; ++i)
            ordinary += worker_insert(database, bench::full_mail_event(i)).seconds;
        ordinary /= samples;

        set_synchronous(database, false);
        const auto fill_start = bench::clock_t_::now();
        std::uint64_t next = fill_to_limit(database, samples);
        const double fill_seconds = bench::seconds_since(fill_start);

        set_synchronous(database, true);
        const insert_outcome_t trigger = worker_insert(database, bench::full_mail_event(next++));
        state.SetIterationTime(trigger.seconds);

        // Steady state: inserts from one reduction to the next, a few times over.
        set_synchronous(database, false);
        const int cycles = 3;
        std::uint64_t inserts = 0;
        double reduction_seconds = 0;
        for (int cycle = 0; cycle < cycles; ++cycle) {
            for (;;) {
                ++inserts;
                const insert_outcome_t outcome =
                    worker_insert(database, bench::full_mail_event(next++));
                if (outcome.removed) {
                    reduction_seconds += outcome.seconds;
                    break;
                }
            }
        }

        auto& summary = bench::summary_t::get();
        summary.figure(label + ": ordinary insert (ms)", bench::format("%.2f", ordinary * 1e3));
        summary.figure(label + ": filled with " + std::to_string(next) + " events in (s)",
                       bench::format("%.1f", fill_seconds));
        summary.figure(label + ": insert that triggers the reduction (ms)",
                       bench::format("%.2f", trigger.seconds * 1e3));
        summary.figure(label + ": events deleted by that reduction",
                       std::to_string(trigger.removed));
        summary.figure(label + ": steady state, inserts per reduction",
                       bench::format("%.0f", static_cast<double>(inserts) / cycles));
        summary.figure(label + ": steady state, reducing insert without sync (ms)",
                       bench::format("%.2f", reduction_seconds / cycles * 1e3));
        state.counters["trigger_ms"] = trigger.seconds * 1e3;
        state.counters["ordinary_ms"] = ordinary * 1e3;
        state.counters["inserts_per_reduction"] = static_cast<double>(inserts) / cycles;
    }
}

}  // namespace

// 0 bytes gives the minimum limit of 12,800 pages.
BENCHMARK_CAPTURE(size_limit, minimum, "minimum limit (12800 pages)", 0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(size_limit, 500MB, "500 MB limit", 500ull * 1024 * 1024)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return bench::run_benchmarks(argc, argv);
}
