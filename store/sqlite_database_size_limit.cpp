#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <sqlite3.h>
#include <boost/system/system_error.hpp>

#include "error.pb.h"
#include "framework/error.h"
#include "framework/log.h"
#include "store/repack_room.h"
#include "store/size_limit_error.h"
#include "store/sqlite_database.h"
#include "store/sqlite_error.h"
#include "store/sqlite_transaction.h"

namespace ty::store {

namespace {

constexpr std::uint64_t min_page_limit = 12800;
constexpr std::uint64_t max_page_limit = 1073741823;
constexpr double step_growth = 1.2;
constexpr double step_shrink = 0.8;
constexpr double overshoot_ratio = 0.95;
constexpr int max_rollbacks = 2;
// Smaller steps are never undone: redoing them costs more than the few events they take.
constexpr std::uint64_t min_step_to_roll_back = 10;
constexpr double reached_target_ratio = 0.95;
// Room an insert needs beyond its rows: the journal header and the pages it touches.
constexpr std::uint64_t insert_overhead_pages = 16;

// Callers check the threshold (CF_LOG_TO) before they build the text.
void log_database(int level, const std::string& text) {
    cf_log(level, "Incident database: " + text);
}

// Truncating conversion that stays defined for values beyond the 64-bit range.
std::uint64_t to_unsigned(double value) {
    if (!(value > 0)) {
        return 0;
    }
    if (value >= 18446744073709551615.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t sqlite_database_t::page_size() {
    auto statement = statements_->page_size->use();
    return statement->scalar<std::uint64_t>();
}

std::uint64_t sqlite_database_t::used_pages() {
    std::uint64_t page_count = 0;
    {
        auto statement = statements_->page_count->use();
        page_count = statement->scalar<std::uint64_t>();
    }
    auto statement = statements_->freelist_count->use();
    const auto freelist_count = statement->scalar<std::uint64_t>();
    return page_count > freelist_count ? page_count - freelist_count : 0;
}

std::uint64_t sqlite_database_t::event_count() {
    auto statement = statements_->count_events->use();
    return statement->scalar<std::uint64_t>();
}

sqlite_database_t::event_ids_t sqlite_database_t::set_size_limit(std::uint64_t bytes,
                                                                 deletion_observer_t* observer) {
    const std::uint64_t size = page_size();
    if (size == 0) {
        throw std::runtime_error("Page size should be greater than zero");
    }
    std::uint64_t pages = to_unsigned(static_cast<double>(bytes) / static_cast<double>(size));
    if (pages > max_page_limit) {
        CF_LOG_TO(log_database, cf_log_debug,
                  "Specified database size limit " + std::to_string(bytes) + " bytes is too big, " +
                      "maximum possible limit " + std::to_string(size * max_page_limit) +
                      " bytes is used");
        pages = max_page_limit;
    } else if (pages < min_page_limit) {
        CF_LOG_TO(log_database, cf_log_debug,
                  "Specified database size limit " + std::to_string(bytes) +
                      " bytes is too small, " + "minimum possible limit " +
                      std::to_string(size * min_page_limit) + " bytes is used");
        pages = min_page_limit;
    }
    if (pages == page_limit_) {
        size_limit_pending_ = false;
        repack_pending_pages_ = 0;
        log_limit_in_force(pages);
        return {};
    }
    // Until the limit is found in force below, whatever ends this call.
    size_limit_pending_ = true;
    repack_pending_pages_ = 0;
    event_size_cap_ = 0;
    // A limit that keeps failing is retried on every revision and whenever space seems back:
    // the operator needs to hear of it once, not with each attempt.
    const int failure_level = pages == warned_page_limit_ ? cf_log_debug : cf_log_warning;

    std::uint64_t page_count = 0;
    {
        auto statement = statements_->page_count->use();
        page_count = statement->scalar<std::uint64_t>();
    }
    event_ids_t removed;
    bool repacked = true;
    if (pages < page_count) {
        CF_LOG_TO(log_database, cf_log_debug,
                  "Reduce database file size to specified database size limit " +
                      std::to_string(size * pages) + " bytes");
        removed = reduce_size(pages, observer);
        if (observer != nullptr) {
            observer->before_repack();
        }
        CF_LOG_TO(log_database, cf_log_debug, "Repack database file");
        repacked = repack(failure_level);
        if (!repacked) {
            repack_pending_pages_ = pages;
        }
    }
    std::uint64_t in_force = 0;
    {
        // SQLite answers the assignment with the limit now in force: never less than the pages
        // the file has, which a failed repack left above the limit.
        auto statement = select_statement(max_page_count_statement(pages));
        statement->execute();
        in_force = statement->column<std::uint64_t>(0);
    }
    page_limit_in_force_ = in_force;
    // Recorded only once the limit is in force: a limit whose reduction, repack or assignment
    // failed is applied again by the next call instead of being taken as already in force.
    if (repacked && in_force == pages) {
        page_limit_ = pages;
        size_limit_pending_ = false;
        log_limit_in_force(pages);
    } else {
        CF_LOG(failure_level, "Incident database: Size limit of " + std::to_string(pages) +
                                  " pages is in force as " + std::to_string(in_force) +
                                  " pages until the file can be repacked");
        warned_page_limit_ = pages;
    }
    return removed;
}

void sqlite_database_t::log_limit_in_force(std::uint64_t pages) {
    if (warned_page_limit_ == 0) {
        return;
    }
    warned_page_limit_ = 0;
    CF_LOG(cf_log_info,
           "Incident database: Size limit of " + std::to_string(pages) + " pages is in force");
}

bool sqlite_database_t::repack_fits(const room_probe_t& probe) {
    if (repack_pending_pages_ == 0) {
        return true;
    }
    const char* file = sqlite3_db_filename(connection_.handle(), "main");
    if (file == nullptr || *file == '\0') {
        return true;  // a temporary database has no file system of its own to check
    }
    const repack_room_t room = repack_room(used_pages(), repack_pending_pages_, page_size());
    bool fits = true;
    try {
        fits = has_repack_room(file, sqlite_temp_directory(), room, probe);
    } catch (const std::exception& e) {
        CF_LOG_TO(log_database, cf_log_debug,
                  std::string("Cannot tell the room for a repack: ") + cf_exception_text(e));
        return true;
    }
    if (!fits) {
        CF_LOG_TO(log_database, cf_log_debug, "Too little disk space to repack database file");
    }
    return fits;
}

void sqlite_database_t::check_event_fits(std::uint64_t stored_bytes) {
    if (event_size_cap_ == 0) {
        const std::uint64_t pages =
            page_limit_in_force_ != 0 ? page_limit_in_force_ : min_page_limit;
        event_size_cap_ = pages * page_size() / 4;
    }
    if (stored_bytes > event_size_cap_) {
        throw event_cannot_fit_error_t();
    }
}

bool sqlite_database_t::repack(int failure_level) {
    try {
        auto vacuum = statements_->vacuum->use();
        vacuum->execute();
        return true;
    } catch (const sqlite_error_t&) {
        throw;
    } catch (const std::exception& e) {
        // VACUUM writes a copy of the whole file: a disk too full for it fails here, after the
        // deletions are final. They stand; the file keeps its free pages for later inserts.
        // A repack never grows the file: SQLITE_FULL that was not told for a full disk is not
        // the page limit either, and SQLite's own words say more than the limit's text.
        CF_LOG(failure_level, "Incident database: Cannot repack database file: " +
                                  (dynamic_cast<const database_full_error_t*>(&e) != nullptr
                                       ? connection_.error_message()
                                       : std::string(cf_exception_text(e))));
        return false;
    }
}

void sqlite_database_t::check_free_disk_space(std::uint64_t needed_bytes) {
    const char* file = sqlite3_db_filename(connection_.handle(), "main");
    if (file == nullptr || *file == '\0') {
        return;  // a temporary database has no file system of its own to check
    }
    if (probe_room(file).available_bytes < needed_bytes) {
        throw boost::system::system_error(
            boost::system::errc::make_error_code(boost::system::errc::no_space_on_device),
            "insert_event");
    }
}

sqlite_database_t::event_ids_t sqlite_database_t::on_size_limit_reached(
    std::uint64_t stored_bytes, deletion_observer_t* observer) {
    CF_LOG_TO(log_database, cf_log_debug, "Size limit has been reached");
    const std::uint64_t size = page_size();
    // SQLite reports a full disk and the page limit alike; deleting events cannot cure the
    // former, so it must fail the insert before anything is lost.
    check_free_disk_space(2 * stored_bytes + insert_overhead_pages * size);

    const std::uint64_t used = used_pages();
    std::uint64_t target = to_unsigned(static_cast<double>(used) * reached_target_ratio);
    if (page_limit_ != 0 && size != 0) {
        // An event that needs more than the whole limit would otherwise cost every other event
        // before failing; one that needs more than a twentieth makes room for itself at once
        // instead of in many rounds that each write and roll back its rows.
        const std::uint64_t needed_pages = stored_bytes / size + insert_overhead_pages;
        if (needed_pages >= page_limit_) {
            throw event_cannot_fit_error_t();
        }
        target = std::min(target, page_limit_ - needed_pages);
    }
    if (target == 0) {
        target = 1;
    }
    return reduce_used_pages(target, true, observer);
}

sqlite_database_t::event_ids_t sqlite_database_t::reduce_size(std::uint64_t target,
                                                              deletion_observer_t* observer) {
    return reduce_used_pages(target, false, observer);
}

sqlite_database_t::event_ids_t sqlite_database_t::reduce_used_pages(std::uint64_t target,
                                                                    bool keep_last_event,
                                                                    deletion_observer_t* observer) {
    const std::uint64_t events0 = event_count();
    const std::uint64_t used0 = used_pages();
    if (target >= used0) {
        return {};
    }
    if (keep_last_event && events0 <= 1) {
        throw event_cannot_fit_error_t();
    }
    if (events0 == 0) {
        CF_LOG(cf_log_error,
               "Incident database: Have to reduce database size, but there are no events");
        throw ov::EC_BAD_CONFIG;
    }
    CF_LOG_TO(log_database, cf_log_debug,
              "Should reduce database size from " + std::to_string(used0) + " to " +
                  std::to_string(target) + " pages");

    event_ids_t removed;
    double factor = 1.0;
    std::uint64_t steps = 0;
    int rollbacks = 0;
    std::uint64_t used = used0;
    std::uint64_t events = events0;
    for (;;) {
        ++steps;
        const auto step_prefix = [steps] {
            return "Database size reducing [" + std::to_string(steps) + "]: ";
        };
        if (events == 0) {
            CF_LOG_TO(log_database, cf_log_debug,
                      step_prefix() + "All events were removed, have to stop here");
            break;
        }
        if (keep_last_event && events == 1) {
            CF_LOG_TO(log_database, cf_log_debug,
                      step_prefix() + "Only the last event is left, have to stop here");
            break;
        }
        const std::uint64_t raw =
            to_unsigned(std::ceil(static_cast<double>(events) / static_cast<double>(used) *
                                  static_cast<double>(used - target) * factor));
        std::uint64_t count = raw == 0 ? 1 : raw;
        if (keep_last_event && count > events - 1) {
            count = events - 1;
        }
        CF_LOG_TO(log_database, cf_log_debug,
                  step_prefix() + "remove " + std::to_string(count) + " events from " +
                      std::to_string(events));

        {
            // A step that fails half-way is rolled back as it leaves: the next BEGIN on this
            // connection must not meet a transaction left open here.
            sqlite_transaction_t transaction(*this);
            event_ids_t step_ids;
            {
                auto select = statements_->select_oldest_event_ids->use();
                select->bind(1, count);
                while (!select->execute()) {
                    step_ids.Add(select->column<std::uint64_t>(0));
                }
            }
            {
                auto remove = statements_->delete_oldest_events->use();
                remove->bind(1, count);
                remove->execute();
            }
            const std::uint64_t new_used = used_pages();
            if (to_unsigned(static_cast<double>(target) * overshoot_ratio) > new_used &&
                rollbacks < max_rollbacks && raw > min_step_to_roll_back) {
                CF_LOG_TO(log_database, cf_log_debug,
                          step_prefix() + "too many pages were removed: rollback transaction");
                factor *= step_shrink;
                ++rollbacks;
                transaction.rollback();
            } else {
                factor *= step_growth;
                transaction.commit();
                if (observer != nullptr) {
                    observer->deleted(step_ids);
                }
                removed.MergeFrom(step_ids);
                used = new_used;
            }
        }
        events = event_count();
        if (used <= target) {
            break;
        }
    }

    CF_LOG_TO(log_database, cf_log_debug,
              "Database size has been reduced: " + std::to_string(events0 - events) + " from " +
                  std::to_string(events0) + " events were removed, " +
                  std::to_string(used0 - used) + " pages from " + std::to_string(used0) +
                  " were freed");
    CF_LOG_TO(log_database, cf_log_debug,
              "Freeing space took " + std::to_string(steps) + " steps (" +
                  std::to_string(rollbacks) + " rollbacks)");
    if (keep_last_event && removed.empty()) {
        throw event_cannot_fit_error_t();
    }
    return removed;
}

}  // namespace ty::store
