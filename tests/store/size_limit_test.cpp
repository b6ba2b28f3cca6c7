#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/system/system_error.hpp>

#include "error.pb.h"
#include "event.pb.h"
#include "store/size_limit_error.h"
#include "store/sqlite_database.h"
#include "store/sqlite_error.h"
#include "support/event_ids.h"
#include "support/faulty_vfs.h"
#include "support/mail_events.h"
#include "support/recording_log.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace {

using ty::store::sqlite_database_t;
using event_ids_t = sqlite_database_t::event_ids_t;

constexpr std::uint64_t small_page = 512;
// The smallest limit the store accepts, in bytes, for 512-byte pages.
constexpr std::uint64_t min_limit_bytes = small_page * 12800;

std::uint64_t scalar(sqlite_database_t& db, const std::string& sql) {
    return db.select_statement(sql)->scalar<std::uint64_t>();
}

void execute(sqlite_database_t& db, const std::string& sql) {
    db.update_statement(sql)->execute();
}

std::uint64_t used_pages(sqlite_database_t& db) {
    return scalar(db, "PRAGMA page_count;") - scalar(db, "PRAGMA freelist_count;");
}

std::uint64_t event_count(sqlite_database_t& db) {
    return scalar(db, "SELECT COUNT(*) FROM event;");
}

std::vector<std::uint64_t> stored_ids(sqlite_database_t& db) {
    std::vector<std::uint64_t> ids;
    auto statement = db.select_statement("SELECT event_id FROM event ORDER BY event_id;");
    while (!statement->execute()) {
        ids.push_back(statement->column<std::uint64_t>(0));
    }
    return ids;
}

// Rows whose parent row is gone; the cascades must leave none.
std::uint64_t orphan_rows(sqlite_database_t& db) {
    return scalar(db,
                  "SELECT (SELECT COUNT(*) FROM mail_event WHERE event_id NOT IN "
                  "(SELECT event_id FROM event)) + (SELECT COUNT(*) FROM rcpt_to WHERE "
                  "mail_event_id NOT IN (SELECT mail_event_id FROM mail_event)) + (SELECT "
                  "COUNT(*) FROM mime_part WHERE mail_event_id NOT IN (SELECT mail_event_id FROM "
                  "mail_event)) + (SELECT COUNT(*) FROM scan_report WHERE mime_part_id NOT IN "
                  "(SELECT mime_part_id FROM mime_part)) + (SELECT COUNT(*) FROM virus WHERE "
                  "scan_report_id NOT IN (SELECT scan_report_id FROM scan_report));");
}

bool ascending(const event_ids_t& ids) {
    return std::is_sorted(ids.begin(), ids.end()) &&
           std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

// Records what a reduction announces, and lets a test act at those moments.
struct recording_observer_t final : sqlite_database_t::deletion_observer_t {
    void deleted(const event_ids_t& ids) override {
        steps.push_back(ids);
        if (on_deleted) {
            on_deleted();
        }
    }
    void before_repack() override {
        ++repacks;
        if (on_repack) {
            on_repack();
        }
    }
    std::vector<std::uint64_t> all() const {
        std::vector<std::uint64_t> ids;
        for (const event_ids_t& step : steps) {
            ids.insert(ids.end(), step.begin(), step.end());
        }
        return ids;
    }

    std::vector<event_ids_t> steps;
    int repacks = 0;
    std::function<void()> on_deleted;
    std::function<void()> on_repack;
};

class size_limit_test : public ::testing::Test {
protected:
    void SetUp() override { open(dir_ / "store.db"); }

    // Small pages keep the minimum limit, and so every test that reaches it, small and fast.
    void open(const std::string& path, std::uint64_t page_size = small_page) {
        db_.reset();
        db_ = std::make_unique<sqlite_database_t>(path);
        execute(*db_, "PRAGMA page_size = " + std::to_string(page_size) + ";");
        execute(*db_, "VACUUM;");
        // Commits need not reach the disk in these tests.
        execute(*db_, "PRAGMA synchronous = OFF;");
        ASSERT_EQ(page_size, scalar(*db_, "PRAGMA page_size;"));
    }

    std::vector<std::uint64_t> insert_mails(std::size_t count, std::size_t text_bytes) {
        std::vector<std::uint64_t> ids;
        db_->begin_transaction();
        for (std::size_t i = 0; i < count; ++i) {
            ids.push_back(
                db_->insert_mail_event(test::infected_mail_event(1000 + i, text_bytes)).event_id());
        }
        db_->commit_transaction();
        return ids;
    }

    // The insert path of the store's worker: a full database is made room for and the insert
    // tried again. Returns the ids removed on the way; throws what making room throws.
    ty::Event insert_making_room(const ty::MailEvent& mail, event_ids_t& removed) {
        const std::uint64_t bytes = mail.ByteSizeLong();
        for (;;) {
            db_->begin_transaction();
            try {
                ty::Event stored = db_->insert_mail_event(mail);
                db_->commit_transaction();
                return stored;
            } catch (const ty::store::database_full_error_t&) {
                db_->rollback_transaction();
            }
            removed.MergeFrom(db_->on_size_limit_reached(bytes));
        }
    }

    test::temp_dir_t dir_;
    std::unique_ptr<sqlite_database_t> db_;
};

TEST_F(size_limit_test, limit_is_clamped_between_min_and_max_pages) {
    struct case_t {
        std::uint64_t page_size;
        std::uint64_t bytes;
        std::uint64_t pages;
        std::string message;  // empty: no message
    };
    const std::vector<case_t> cases = {
        {512, 0, 12800,
         "Incident database: Specified database size limit 0 bytes is too small, minimum "
         "possible limit 6553600 bytes is used"},
        {4096, 0, 12800,
         "Incident database: Specified database size limit 0 bytes is too small, minimum "
         "possible limit 52428800 bytes is used"},
        {512, 512 * 12800 - 1, 12800,
         "Incident database: Specified database size limit 6553599 bytes is too small, minimum "
         "possible limit 6553600 bytes is used"},
        {512, 512 * 12800, 12800, ""},
        {512, 512 * 12800 + 511, 12800, ""},
        {512, 1024 * 1024 * 1024, 2097152, ""},
        {512, 4ull << 40, 1073741823,
         "Incident database: Specified database size limit 4398046511104 bytes is too big, "
         "maximum possible limit 549755813376 bytes is used"},
        {512, UINT64_MAX, 1073741823,
         "Incident database: Specified database size limit 18446744073709551615 bytes is too "
         "big, maximum possible limit 549755813376 bytes is used"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("case " + std::to_string(n));
        open(dir_ / ("clamp" + std::to_string(n++) + ".db"), c.page_size);
        const auto log = test::recording_log_t::install();
        EXPECT_TRUE(db_->set_size_limit(c.bytes).empty());
        EXPECT_EQ(c.pages, scalar(*db_, "PRAGMA max_page_count;"));
        const auto debug = log->texts(cf_log_debug);
        const bool clamped = std::any_of(debug.begin(), debug.end(), [](const std::string& t) {
            return t.find("Specified database size limit") != std::string::npos;
        });
        if (c.message.empty()) {
            EXPECT_FALSE(clamped);
        } else {
            EXPECT_TRUE(log->contains(cf_log_debug, c.message));
        }
    }
}

TEST_F(size_limit_test, same_limit_twice_runs_nothing_the_second_time) {
    db_->set_size_limit(min_limit_bytes * 2);
    ASSERT_EQ(25600u, scalar(*db_, "PRAGMA max_page_count;"));
    // Changed behind the object's back: a second call with the same size must not touch it.
    scalar(*db_, "PRAGMA max_page_count = 30000;");
    EXPECT_TRUE(db_->set_size_limit(min_limit_bytes * 2).empty());
    EXPECT_EQ(30000u, scalar(*db_, "PRAGMA max_page_count;"));
    // A different size is applied.
    db_->set_size_limit(min_limit_bytes * 3);
    EXPECT_EQ(38400u, scalar(*db_, "PRAGMA max_page_count;"));
}

TEST_F(size_limit_test, limit_below_file_size_removes_oldest_events_and_repacks) {
    const auto ids = insert_mails(9000, 900);
    ASSERT_GT(scalar(*db_, "PRAGMA page_count;"), 12800u);
    const auto log = test::recording_log_t::install();
    recording_observer_t observer;
    // Every step is announced before the repack, and what was announced is what is returned.
    observer.on_repack = [&] { EXPECT_FALSE(observer.steps.empty()); };

    const event_ids_t removed = db_->set_size_limit(min_limit_bytes, &observer);

    ASSERT_FALSE(removed.empty());
    EXPECT_TRUE(ascending(removed));
    EXPECT_EQ(test::id_list(removed), observer.all());
    EXPECT_EQ(1, observer.repacks);
    // Exactly the oldest ones went; the newest stayed.
    const std::vector<std::uint64_t> expected_removed(ids.begin(), ids.begin() + removed.size());
    EXPECT_EQ(expected_removed, test::id_list(removed));
    const std::vector<std::uint64_t> expected_left(ids.begin() + removed.size(), ids.end());
    EXPECT_EQ(expected_left, stored_ids(*db_));
    EXPECT_EQ(0u, orphan_rows(*db_));
    // Repacked: no free pages left, and the file is within the limit that is now in force.
    EXPECT_EQ(0u, scalar(*db_, "PRAGMA freelist_count;"));
    EXPECT_LE(scalar(*db_, "PRAGMA page_count;"), 12800u);
    EXPECT_EQ(12800u, scalar(*db_, "PRAGMA max_page_count;"));

    const auto debug = log->texts(cf_log_debug);
    const auto reduce = std::find(debug.begin(), debug.end(),
                                  "Incident database: Reduce database file size to specified "
                                  "database size limit 6553600 bytes");
    const auto repack =
        std::find(debug.begin(), debug.end(), "Incident database: Repack database file");
    ASSERT_NE(debug.end(), reduce);
    ASSERT_NE(debug.end(), repack);
    EXPECT_LT(reduce, repack);
}

TEST_F(size_limit_test, reduce_size_to_reachable_target) {
    const auto ids = insert_mails(3000, 900);
    const std::uint64_t used = used_pages(*db_);
    const std::uint64_t target = used / 2;
    const auto log = test::recording_log_t::install();
    recording_observer_t observer;

    const event_ids_t removed = db_->reduce_size(target, &observer);

    EXPECT_LE(used_pages(*db_), target);
    EXPECT_TRUE(ascending(removed));
    EXPECT_EQ(test::id_list(removed), observer.all());
    EXPECT_EQ(0, observer.repacks);
    ASSERT_FALSE(removed.empty());
    EXPECT_EQ(ids.front(), removed.Get(0));
    EXPECT_EQ(ids.size(), removed.size() + event_count(*db_));
    // Not everything: about half of the events carry about half of the pages.
    EXPECT_LT(removed.size(), static_cast<int>(ids.size()));
    EXPECT_EQ(0u, orphan_rows(*db_));
    EXPECT_TRUE(log->contains(cf_log_debug, "Incident database: Should reduce database size from " +
                                                std::to_string(used) + " to " +
                                                std::to_string(target) + " pages"));
}

// Large events first, then small ones: every step that reaches the large events frees far more
// than planned. Such a step is undone and retried 20 % smaller, at most twice, and never when it
// deletes 10 events or fewer. Only the step that is kept is announced, so its size tells how many
// were undone before it.
TEST_F(size_limit_test, overshooting_steps_are_undone_at_most_twice_and_never_when_small) {
    struct case_t {
        std::size_t large_events;
        std::uint64_t first_step;  // events the first step sets out to delete
        int undone;                // steps undone before one is kept
    };
    const std::vector<case_t> cases = {
        {12, 10, 0},  // 10 events: kept although it overshoots
        {12, 11, 1},  // 11 events: undone; the retry deletes 9 and is kept
        {60, 40, 2},  // undone twice (the retry would delete 32), then kept although it overshoots
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("first step " + std::to_string(c.first_step));
        open(dir_ / ("overshoot" + std::to_string(n++) + ".db"));
        std::vector<std::uint64_t> ids = insert_mails(c.large_events, 40000);
        const auto small = insert_mails(400, 0);
        ids.insert(ids.end(), small.begin(), small.end());
        const std::uint64_t used = used_pages(*db_);
        const std::uint64_t events = event_count(*db_);
        // A step deletes the share of the events that the shortfall is of the used pages, scaled
        // down by a fifth for each step undone before it.
        const auto planned = [&](std::uint64_t shortfall, int undone) {
            double factor = 1.0;
            for (int i = 0; i < undone; ++i) {
                factor *= 0.8;
            }
            return static_cast<std::uint64_t>(
                std::ceil(static_cast<double>(events) / static_cast<double>(used) *
                          static_cast<double>(shortfall) * factor));
        };
        // The smallest shortfall for which the first step deletes exactly first_step events.
        std::uint64_t shortfall = 1;
        while (planned(shortfall, 0) < c.first_step) {
            ++shortfall;
        }
        ASSERT_EQ(c.first_step, planned(shortfall, 0));
        const auto log = test::recording_log_t::install();
        recording_observer_t observer;

        const event_ids_t removed = db_->reduce_size(used - shortfall, &observer);

        // Only the last step was kept: it is the one step announced, it took the oldest events,
        // and its size is that of the first step made smaller once for each step undone.
        ASSERT_EQ(1u, observer.steps.size());
        const std::vector<std::uint64_t> kept = observer.all();
        EXPECT_EQ(kept, test::id_list(removed));
        EXPECT_EQ(planned(shortfall, c.undone), kept.size());
        EXPECT_EQ(std::vector<std::uint64_t>(ids.begin(), ids.begin() + kept.size()), kept);
        EXPECT_EQ(ids.size() - kept.size(), event_count(*db_));
        EXPECT_LE(used_pages(*db_), used - shortfall);
        EXPECT_TRUE(log->contains(cf_log_debug, "Incident database: Freeing space took " +
                                                    std::to_string(c.undone + 1) + " steps (" +
                                                    std::to_string(c.undone) + " rollbacks)"));
    }
}

TEST_F(size_limit_test, reduce_size_to_target_already_met_does_nothing) {
    insert_mails(50, 900);
    const std::uint64_t used = used_pages(*db_);
    const auto log = test::recording_log_t::install();
    log->clear();  // records buffered before the first installation are replayed into it
    recording_observer_t observer;
    EXPECT_TRUE(db_->reduce_size(used, &observer).empty());
    EXPECT_TRUE(db_->reduce_size(used + 100, &observer).empty());
    EXPECT_TRUE(observer.steps.empty());
    EXPECT_EQ(50u, event_count(*db_));
    EXPECT_TRUE(log->texts(cf_log_debug).empty());
}

TEST_F(size_limit_test, reduce_size_to_the_size_of_an_empty_file_removes_every_event) {
    const std::uint64_t empty_used = used_pages(*db_);
    const auto ids = insert_mails(500, 900);

    const event_ids_t removed = db_->reduce_size(empty_used);

    EXPECT_EQ(ids, test::id_list(removed));
    EXPECT_EQ(0u, event_count(*db_));
    EXPECT_EQ(0u, orphan_rows(*db_));
}

TEST_F(size_limit_test, reduce_size_below_an_empty_file_stops_when_all_events_are_gone) {
    const std::uint64_t empty_used = used_pages(*db_);
    const auto ids = insert_mails(500, 900);
    const auto log = test::recording_log_t::install();

    const event_ids_t removed = db_->reduce_size(empty_used - 1);

    EXPECT_EQ(ids.size(), static_cast<std::size_t>(removed.size()));
    EXPECT_EQ(0u, event_count(*db_));
    const auto debug = log->texts(cf_log_debug);
    EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& text) {
        return text.find("All events were removed, have to stop here") != std::string::npos;
    }));
    EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& text) {
        return text.rfind(
                   "Incident database: Database size has been reduced: 500 from 500 events "
                   "were removed, ",
                   0) == 0;
    }));
}

TEST_F(size_limit_test, reduce_size_without_events_is_a_bad_configuration) {
    const auto log = test::recording_log_t::install();
    try {
        db_->reduce_size(1);
        FAIL() << "no error";
    } catch (ov::ErrorCode code) {
        EXPECT_EQ(ov::EC_BAD_CONFIG, code);
    }
    EXPECT_TRUE(log->contains(
        cf_log_error, "Incident database: Have to reduce database size, but there are no events"));
}

TEST_F(size_limit_test, inserts_at_the_minimum_limit_stay_under_it_and_remove_oldest_first) {
    db_->set_size_limit(min_limit_bytes);
    event_ids_t removed;
    std::uint64_t last_id = 0;
    for (int i = 0; i < 15000; ++i) {
        event_ids_t step;
        last_id = insert_making_room(test::infected_mail_event(2000 + i, 900), step).event_id();
        // Each reduction removes the oldest events, so the ids keep rising across reductions.
        if (!step.empty() && !removed.empty()) {
            ASSERT_LT(removed.Get(removed.size() - 1), step.Get(0));
        }
        removed.MergeFrom(step);
    }
    ASSERT_FALSE(removed.empty());
    EXPECT_TRUE(ascending(removed));
    EXPECT_LE(scalar(*db_, "PRAGMA page_count;"), 12800u);
    EXPECT_EQ(0u, orphan_rows(*db_));
    // What is left is exactly the newest events, up to the last one inserted.
    const auto left = stored_ids(*db_);
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(last_id, left.back());
    EXPECT_EQ(static_cast<std::uint64_t>(removed.Get(removed.size() - 1)) + 1, left.front());
    EXPECT_EQ(15000u, removed.size() + left.size());
}

// A step that fails half-way must not leave its transaction open for the next BEGIN.
TEST_F(size_limit_test, failed_reduction_rolls_back_its_transaction) {
    insert_mails(200, 900);
    execute(*db_,
            "CREATE TRIGGER refuse_delete BEFORE DELETE ON event BEGIN SELECT RAISE(FAIL, "
            "'refused'); END;");
    EXPECT_THROW(db_->reduce_size(used_pages(*db_) / 2), std::runtime_error);
    EXPECT_EQ(200u, event_count(*db_));
    EXPECT_NO_THROW(db_->begin_transaction());
    db_->rollback_transaction();
}

// A limit whose application failed is not taken as in force: the next call tries again.
TEST_F(size_limit_test, failed_limit_is_applied_again_by_the_next_call) {
    // Pages in use, but no events that could be deleted to free them.
    execute(*db_, "CREATE TABLE ballast (data BLOB);");
    execute(*db_, "INSERT INTO ballast VALUES (zeroblob(8000000));");
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            db_->set_size_limit(min_limit_bytes);
            FAIL() << "no error on attempt " << attempt;
        } catch (ov::ErrorCode code) {
            EXPECT_EQ(ov::EC_BAD_CONFIG, code);
        }
    }
    execute(*db_, "DROP TABLE ballast;");
    execute(*db_, "VACUUM;");
    EXPECT_TRUE(db_->set_size_limit(min_limit_bytes).empty());
    EXPECT_EQ(12800u, scalar(*db_, "PRAGMA max_page_count;"));
}

// Making room for one event never deletes the last stored event; when that is all that is
// left, the event cannot fit and the insert fails with everything else intact.
TEST_F(size_limit_test, event_that_needs_the_last_event_gone_cannot_fit) {
    db_->set_size_limit(min_limit_bytes);
    const auto ids = insert_mails(4, 1500 * 1000);
    event_ids_t removed;
    EXPECT_THROW(insert_making_room(test::infected_mail_event(9000, 6 * 1000 * 1000), removed),
                 ty::store::event_cannot_fit_error_t);
    EXPECT_EQ(std::vector<std::uint64_t>{ids.back()}, stored_ids(*db_));
    EXPECT_EQ(std::vector<std::uint64_t>(ids.begin(), ids.end() - 1), test::id_list(removed));
    EXPECT_EQ(0u, orphan_rows(*db_));
}

TEST_F(size_limit_test, making_room_without_events_or_for_a_huge_event_deletes_nothing) {
    db_->set_size_limit(min_limit_bytes);
    // Nothing stored at all: the insert fails, the daemon does not end.
    EXPECT_THROW(db_->on_size_limit_reached(1000), ty::store::event_cannot_fit_error_t);
    // Only one event: it stays.
    insert_mails(1, 900);
    EXPECT_THROW(db_->on_size_limit_reached(1000), ty::store::event_cannot_fit_error_t);
    EXPECT_EQ(1u, event_count(*db_));
    // An event far beyond the limit is refused before anything is deleted.
    insert_mails(100, 900);
    EXPECT_THROW(db_->on_size_limit_reached(4 * min_limit_bytes),
                 ty::store::event_cannot_fit_error_t);
    EXPECT_EQ(101u, event_count(*db_));
}

// SQLite reports a full disk like the size limit. Deleting events would not help then: the
// insert fails as a full disk, and making room, should a full disk still be taken for the limit,
// fails with nothing deleted.
TEST_F(size_limit_test, full_disk_fails_the_insert_and_deletes_nothing) {
    test::temp_dir_t mount_point;
    test::small_disk_t disk(mount_point.path().string());
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot simulate a full disk (" << disk.error() << ")";
    }
    db_.reset();
    open(mount_point / "store.db");
    // The limit is larger than the disk, so the disk fills first.
    db_->set_size_limit(min_limit_bytes);
    std::uint64_t stored = 0;
    bool full = false;
    ty::MailEvent mail;
    for (int i = 0; i < 10000 && !full; ++i) {
        mail = test::infected_mail_event(1000 + i, 20 * 1000);
        db_->begin_transaction();
        try {
            db_->insert_mail_event(mail);
            db_->commit_transaction();
            ++stored;
        } catch (const ty::store::sqlite_unavailable_error_t& error) {
            db_->rollback_transaction();
            EXPECT_EQ(std::string(error.what()),
                      "Cannot execute statement: No space left on device");
            EXPECT_EQ(error.code(), SQLITE_FULL);
            EXPECT_EQ(error.system_errno(), ENOSPC);
            full = true;
        }
    }
    ASSERT_TRUE(full) << "the disk never filled up";
    ASSERT_GT(stored, 0u);
    disk.fill();

    try {
        db_->on_size_limit_reached(mail.ByteSizeLong());
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(boost::system::errc::no_space_on_device, error.code().value());
        EXPECT_EQ(std::string("insert_event"), std::string(error.what()).substr(0, 12));
    }
    EXPECT_EQ(stored, event_count(*db_));
    db_.reset();
}

// SQLite reports the page limit and a full disk alike; only the page limit is cured by deleting
// events, so the two fail as different errors with different texts.
TEST_F(size_limit_test, the_page_limit_is_told_from_a_full_disk) {
    test::faulty_vfs_t vfs;
    open(dir_ / "told.db");
    db_->set_size_limit(min_limit_bytes);
    bool limit_reached = false;
    for (int i = 0; i < 1000 && !limit_reached; ++i) {
        db_->begin_transaction();
        try {
            db_->insert_mail_event(test::infected_mail_event(1000 + i, 100 * 1000));
            db_->commit_transaction();
        } catch (const ty::store::database_full_error_t& error) {
            db_->rollback_transaction();
            EXPECT_EQ(std::string(error.what()), "Database size limit has been reached");
            limit_reached = true;
        }
    }
    ASSERT_TRUE(limit_reached);

    vfs.fail(test::faulty_vfs_t::write, SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_MAIN_DB, SQLITE_FULL,
             ENOSPC);
    try {
        db_->reduce_size(used_pages(*db_) / 2);
        ADD_FAILURE() << "no error";
    } catch (const ty::store::sqlite_unavailable_error_t& error) {
        EXPECT_EQ(std::string(error.what()), "Cannot execute statement: No space left on device");
        EXPECT_EQ(error.code(), SQLITE_FULL);
        EXPECT_EQ(error.system_errno(), ENOSPC);
    }
    vfs.heal();
    db_.reset();
}

// Every committed step is announced at once, before anything later can fail: a later step that
// fails, or a repack that finds no disk space, takes none of them back.
TEST_F(size_limit_test, committed_steps_are_announced_whatever_fails_later) {
    test::faulty_vfs_t vfs;
    auto log = test::recording_log_t::install();
    struct case_t {
        const char* name;
        bool fail_second_step;  // else the repack fails
    };
    for (const case_t c : {case_t{"a later step fails", true}, case_t{"the repack fails", false}}) {
        SCOPED_TRACE(c.name);
        vfs.heal();
        open(dir_ / (std::string(c.name) + ".db"));
        const std::vector<std::uint64_t> ids = insert_mails(6000, 1200);
        recording_observer_t observer;
        if (c.fail_second_step) {
            // As when descriptors run out: the next journal cannot be opened.
            observer.on_deleted = [&] {
                vfs.fail(test::faulty_vfs_t::open, SQLITE_OPEN_MAIN_JOURNAL, SQLITE_CANTOPEN,
                         EMFILE);
            };
        } else {
            observer.on_repack = [&] {
                vfs.fail(test::faulty_vfs_t::write,
                         SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_TEMP_DB,
                         SQLITE_FULL, ENOSPC);
            };
        }
        log->clear();
        if (c.fail_second_step) {
            EXPECT_THROW(db_->set_size_limit(min_limit_bytes, &observer),
                         ty::store::sqlite_unavailable_error_t);
            EXPECT_EQ(observer.steps.size(), 1u);
            EXPECT_EQ(observer.repacks, 0);
        } else {
            const event_ids_t removed = db_->set_size_limit(min_limit_bytes, &observer);
            EXPECT_EQ(test::id_list(removed), observer.all());
            EXPECT_EQ(observer.repacks, 1);
            EXPECT_GT(vfs.failures(), 0);
            const auto warnings = log->texts(cf_log_warning);
            ASSERT_EQ(warnings.size(), 2u);
            EXPECT_EQ(warnings[0],
                      "Incident database: Cannot repack database file: Cannot "
                      "execute statement: No space left on device");
            EXPECT_NE(warnings[1].find("Incident database: Size limit of 12800 pages is in force "
                                       "as "),
                      std::string::npos)
                << warnings[1];
        }
        vfs.heal();
        // What was announced is gone, the oldest first; everything else is still there.
        const std::vector<std::uint64_t> announced = observer.all();
        ASSERT_FALSE(announced.empty());
        EXPECT_EQ(announced,
                  std::vector<std::uint64_t>(ids.begin(), ids.begin() + announced.size()));
        EXPECT_EQ(stored_ids(*db_),
                  std::vector<std::uint64_t>(ids.begin() + announced.size(), ids.end()));
        // The limit was not taken as in force: the next call repacks and applies it.
        db_->set_size_limit(min_limit_bytes);
        EXPECT_EQ(12800u, scalar(*db_, "PRAGMA max_page_count;"));
        EXPECT_LE(scalar(*db_, "PRAGMA page_count;"), 12800u);
    }
    db_.reset();
}

}  // namespace
