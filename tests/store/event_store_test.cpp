// GCC 12 with the sanitizers at -O2 reports the empty group key inside Boost.Signals2's connect
// as maybe uninitialized, a false positive in library code. Clang has no such warning and
// rejects the unknown name.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "store/event_store.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/error.h"
#include "framework/log.h"
#include "store/sqlite_database.h"
#include "support/event_store_support.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"

namespace {

namespace fs = boost::filesystem;
using ty::store::event_store_t;
using ids_t = event_store_t::ids_t;
using events_t = event_store_t::events_t;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string quoted(const fs::path& path) {
    std::ostringstream text;
    text << path;
    return text.str();
}

std::string ids_text(const ids_t& ids) {
    std::string text;
    for (unsigned long id : ids) {
        text += (text.empty() ? "" : ",") + std::to_string(id);
    }
    return text;
}

ids_t make_ids(std::initializer_list<unsigned long> values) {
    ids_t ids;
    for (unsigned long value : values) {
        ids.Add(value);
    }
    return ids;
}

class event_store_test : public ::testing::Test {
protected:
    void SetUp() override { log_ = test::recording_log_t::install(); }

    std::unique_ptr<event_store_t> open(const fs::path& store_dir) {
        return std::make_unique<event_store_t>(io_, store_dir.string());
    }

    // Inserts one mail and waits until it is stored.
    void insert_mail(event_store_t& store, std::uint64_t scan_start, std::size_t padding = 0) {
        bool done = false;
        store.insert_event(test::make_mail(scan_start, padding),
                           [&done](const std::exception_ptr& error) {
                               EXPECT_FALSE(error) << cf_exception_ptr_text(error);
                               done = true;
                           });
        ASSERT_TRUE(test::run_until(io_, [&] { return done; }));
    }

    void wait_for(std::size_t count) {
        ASSERT_TRUE(test::run_until(io_, [&] { return journal_.size() >= count; }))
            << "journal has " << journal_.size() << " of " << count << " entries";
    }

    std::vector<std::string> texts(int level) const { return log_->texts(level); }

    test::temp_dir_t dir_;
    boost::asio::io_context io_;
    std::vector<std::string> journal_;
    std::shared_ptr<test::recording_log_t> log_;
};

TEST_F(event_store_test, opens_the_highest_version_found_in_the_directory) {
    struct case_t {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> directories;
        std::uint32_t version;
        const char* ignored;  // a file the scan skips with a Warning
    };
    const std::vector<case_t> cases = {
        {"empty directory", {}, {}, 0, nullptr},
        {"three versions", {"events.db", "events_2.db", "events_10.db"}, {}, 10, nullptr},
        {"names that are no version",
         {"events.db", "events_02.db", "events_0.db", "events_x.db", "events_7.db.bak",
          "xevents_8.db", "events_9.DB"},
         {"events_5.db"},
         0,
         nullptr},
        {"largest signed 32-bit version",
         {"events_3.db", "events_2147483647.db"},
         {},
         2147483647,
         nullptr},
        {"version beyond 32 bits",
         {"events_2.db", "events_2147483648.db"},
         {},
         2,
         "events_2147483648.db"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        test::temp_dir_t dir;
        for (const std::string& name : c.files) {
            test::write_file(dir.path() / name, "");
        }
        for (const std::string& name : c.directories) {
            fs::create_directory(dir.path() / name);
        }
        log_->clear();
        auto store = open(dir.path());
        EXPECT_TRUE(store->has_database());
        EXPECT_EQ(store->current_version(), c.version);
        const fs::path current = event_store_t::database_file(dir.path(), c.version);
        EXPECT_GT(fs::file_size(current), 0u) << current;
        EXPECT_THAT(texts(cf_log_error), IsEmpty());
        if (c.ignored != nullptr) {
            EXPECT_THAT(texts(cf_log_warning),
                        ElementsAre("Incident store: Store file " + quoted(dir.path() / c.ignored) +
                                    " is ignored: its version number is out of range"));
        } else {
            EXPECT_THAT(texts(cf_log_warning), IsEmpty());
        }
    }
}

TEST_F(event_store_test, creates_a_missing_store_directory_and_refuses_a_file_in_its_place) {
    const fs::path missing = dir_.path() / "store";
    auto store = open(missing);
    EXPECT_TRUE(fs::is_directory(missing));
    EXPECT_TRUE(fs::is_regular_file(missing / "events.db"));

    const fs::path file = dir_.path() / "file";
    test::write_file(file, "x");
    EXPECT_THROW(open(file), ov::ErrorCode);

    // The parent is missing: one level only is created.
    const fs::path deep = dir_.path() / "a" / "b";
    try {
        open(deep);
        FAIL() << "a store in a missing parent opened";
    } catch (ov::ErrorCode code) {
        EXPECT_EQ(code, ov::EC_BAD_CONFIG);
    }
    const auto errors = texts(cf_log_error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(
                  "Incident store: Cannot create database directory " + quoted(deep) + ": ", 0),
              0u)
        << errors[0];
}

TEST_F(event_store_test, garbage_in_the_newest_file_moves_to_the_next_version) {
    std::string garbage;
    for (int i = 0; i < 300; ++i) {
        garbage += "this is not a database file ";
    }
    test::write_file(dir_.path() / "events.db", "");
    test::write_file(dir_.path() / "events_3.db", garbage);
    // The text the database itself gives for this file.
    std::string reason;
    {
        test::temp_dir_t other;
        test::write_file(other.path() / "copy.db", garbage);
        try {
            ty::store::sqlite_database_t database((other.path() / "copy.db").string());
        } catch (const std::exception& e) {
            reason = cf_exception_text(e);
        }
    }
    ASSERT_FALSE(reason.empty());

    auto store = open(dir_.path());
    EXPECT_TRUE(store->has_database());
    EXPECT_EQ(store->current_version(), 4u);
    EXPECT_THAT(texts(cf_log_error), ElementsAre("Incident store: Database error: " + reason));
    // The broken file stays as it was; the new one works.
    std::ifstream in((dir_.path() / "events_3.db").string(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
    insert_mail(*store, 100);
    test::raw_db_t db(dir_.path() / "events_4.db");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM event;"), 1);
}

TEST_F(event_store_test, broken_stores_go_oldest_first_while_the_total_reaches_the_limit) {
    struct case_t {
        const char* name;
        bool relative;  // the limit is added to the size of the current file
        std::uint64_t limit;
        std::vector<std::string> removed;
    };
    // Broken stores of 30 and 40 bytes next to the current file.
    const std::vector<case_t> cases = {
        {"no limit", false, 0, {}},
        {"total below the limit", true, 71, {}},
        {"total equal to the limit", true, 70, {"events.db"}},
        {"equal again after the first", true, 40, {"events.db", "events_1.db"}},
        {"limit below the current file", false, 1, {"events.db", "events_1.db"}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        test::temp_dir_t dir;
        test::write_file(dir.path() / "events.db", std::string(30, 'a'));
        test::write_file(dir.path() / "events_1.db", std::string(40, 'b'));
        test::write_file(dir.path() / "events_2.db", "");
        auto store = open(dir.path());
        ASSERT_EQ(store->current_version(), 2u);
        const std::uint64_t current_size = fs::file_size(dir.path() / "events_2.db");
        log_->clear();

        store->set_max_event_store_size(c.relative ? current_size + c.limit : c.limit);

        std::vector<std::string> lines;
        for (const std::string& name : c.removed) {
            lines.push_back("Incident store: Broken store " + quoted(dir.path() / name) +
                            " was removed");
            EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
        }
        std::vector<std::string> removal_lines;
        for (const std::string& line : texts(cf_log_debug)) {
            if (line.rfind("Incident store: Broken store ", 0) == 0) {
                removal_lines.push_back(line);
            }
        }
        EXPECT_EQ(removal_lines, lines);
        EXPECT_EQ(fs::exists(dir.path() / "events.db"), c.removed.empty());
        EXPECT_EQ(fs::exists(dir.path() / "events_1.db"), c.removed.size() < 2);
        EXPECT_TRUE(fs::exists(dir.path() / "events_2.db"));
    }
}

TEST_F(event_store_test, signals_carry_the_stored_event_and_the_ids) {
    auto store = open(dir_.path());
    store->events_added.connect([this](const events_t& events) {
        ASSERT_EQ(events.size(), 1);
        std::string body = events[0].HasExtension(ty::mail_event)
                               ? events[0].GetExtension(ty::mail_event).mail_from()
                               : "termination";
        journal_.push_back("added " + std::to_string(events[0].event_id()) + " " + body);
    });
    store->events_removed.connect(
        [this](const ids_t& ids) { journal_.push_back("removed " + ids_text(ids)); });
    store->events_accepted.connect(
        [this](const ids_t& ids) { journal_.push_back("accepted " + ids_text(ids)); });
    store->database_error.connect([this](const std::exception_ptr& error) {
        journal_.push_back("error " + cf_exception_ptr_text(error));
    });

    store->insert_event(test::make_mail(100), nullptr);
    store->insert_event(test::make_termination(200), nullptr);
    store->remove_events(make_ids({1, 5}));
    store->accept_events(make_ids({2}));
    store->accept_events(make_ids({}));
    wait_for(5);
    EXPECT_THAT(journal_, ElementsAre("added 1 sender@example.org", "added 2 termination",
                                      "removed 1,5", "accepted 2", "accepted "));
    EXPECT_THAT(texts(cf_log_debug),
                testing::IsSupersetOf({"Incident store: Mail event was inserted (ID: 1)",
                                       "Incident store: UnexpectedAppTermination event was "
                                       "inserted (ID: 2)",
                                       "Incident store: 2 events were removed",
                                       "Incident store: 1 events were accepted by user",
                                       "Incident store: 0 events were accepted by user"}));
}

TEST_F(event_store_test, a_broken_file_during_a_load_answers_first_then_moves_on) {
    auto store = open(dir_.path());
    insert_mail(*store, 100);
    {
        // The event row stays without its mail row: the file is inconsistent.
        test::raw_db_t db(dir_.path() / "events.db");
        db.exec("DELETE FROM mail_event;");
    }
    store->database_error.connect([this](const std::exception_ptr& error) {
        journal_.push_back("database_error " + cf_exception_ptr_text(error));
    });
    store->load_events(make_ids({1}), [this](const std::exception_ptr& error, events_t events) {
        journal_.push_back("load " + cf_exception_ptr_text(error) + " " +
                           std::to_string(events.size()));
    });
    wait_for(2);
    test::run_ready(io_);
    EXPECT_THAT(journal_, ElementsAre("load Cannot find MailEvent details: 1 0",
                                      "database_error Cannot find MailEvent details: 1"));
    EXPECT_EQ(store->current_version(), 1u);
    EXPECT_THAT(texts(cf_log_error),
                Contains("Incident store: Database error: Cannot find MailEvent details: 1"));
    EXPECT_TRUE(fs::exists(dir_.path() / "events.db"));
    insert_mail(*store, 200);
    test::raw_db_t db(dir_.path() / "events_1.db");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM event;"), 1);
}

TEST_F(event_store_test, a_file_that_replaces_a_broken_one_keeps_the_size_limit) {
    auto store = open(dir_.path());
    store->set_max_event_store_size(1);
    insert_mail(*store, 100);
    test::raw_db_t(dir_.path() / "events.db").exec("DELETE FROM mail_event;");
    store->load_events(make_ids({1}),
                       [this](const std::exception_ptr&, events_t) { journal_.push_back("load"); });
    wait_for(1);
    insert_mail(*store, 200);
    ASSERT_EQ(store->current_version(), 1u);

    // The limit is applied once to the first file and once more to its replacement.
    int applied = 0;
    for (const std::string& text : texts(cf_log_debug)) {
        applied +=
            text.find("Specified database size limit 1 bytes is too small") != std::string::npos;
    }
    EXPECT_EQ(applied, 2);
}

TEST_F(event_store_test, a_file_switch_refuses_the_requests_queued_on_the_broken_file) {
    auto store = open(dir_.path());
    insert_mail(*store, 100);
    test::raw_db_t(dir_.path() / "events.db").exec("DELETE FROM mail_event;");
    store->database_error.connect(
        [this](const std::exception_ptr&) { journal_.push_back("database_error"); });
    const auto record = [this](const std::string& name) {
        return [this, name](const std::exception_ptr& error) {
            journal_.push_back(name + " " +
                               std::to_string(cf_exception_ptr_error_code_value(error)));
        };
    };

    // The load fails on the broken file; the insert behind it waits in its COMMIT, so that two
    // more inserts are still queued when the store gives the file up.
    test::file_lock_t lock(dir_.path() / "events.db");
    store->load_events(make_ids({1}), [this](const std::exception_ptr& error, events_t) {
        journal_.push_back("load " + cf_exception_ptr_text(error));
    });
    store->insert_event(test::make_mail(200), record("running"));
    ASSERT_TRUE(lock.wait_for_writer());
    store->insert_event(test::make_mail(300), record("queued mail"));
    store->insert_event(test::make_termination(400), record("queued termination"));
    std::thread releaser([&lock] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        lock.release();
    });
    wait_for(4);
    releaser.join();
    test::run_ready(io_);

    EXPECT_THAT(journal_, ElementsAre("load Cannot find MailEvent details: 1", "database_error",
                                      "queued mail 69", "queued termination 69"));
    EXPECT_THAT(texts(cf_log_warning),
                ElementsAre("Incident store: 2 queued events were not stored"));
    EXPECT_EQ(store->current_version(), 1u);
    // The insert that was running finished in the old file.
    test::raw_db_t db(dir_.path() / "events.db");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM event;"), 2);
}

TEST_F(event_store_test, a_bad_request_keeps_the_file) {
    auto store = open(dir_.path());
    std::exception_ptr failure;
    store->load_events(make_ids({7}),
                       [&failure](const std::exception_ptr& error, events_t) { failure = error; });
    ASSERT_TRUE(test::run_until(io_, [&] { return failure != nullptr; }));
    test::run_ready(io_);
    EXPECT_EQ(cf_exception_ptr_text(failure), "No such event: 7");
    EXPECT_EQ(store->current_version(), 0u);
    EXPECT_THAT(texts(cf_log_debug), Contains("Incident store: Database: No such event: 7"));
    EXPECT_THAT(texts(cf_log_error), IsEmpty());
}

TEST_F(event_store_test, creating_databases_gives_up_after_sixteen_versions) {
    struct case_t {
        const char* name;
        int blocked_versions;  // versions 1 .. n are directories, so none of them opens
        bool opens;
    };
    const case_t cases[] = {
        {"fifteen fail, the sixteenth opens", 15, true},
        {"sixteen fail", 16, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        test::temp_dir_t dir;
        fs::create_directory(dir.path() / "events.db");
        for (int version = 1; version <= c.blocked_versions; ++version) {
            fs::create_directory(event_store_t::database_file(dir.path(), version));
        }
        log_->clear();
        auto store = open(dir.path());
        EXPECT_EQ(store->has_database(), c.opens);
        const auto errors = texts(cf_log_error);
        if (c.opens) {
            EXPECT_EQ(store->current_version(), 16u);
            EXPECT_EQ(errors.size(), 16u);
        } else {
            ASSERT_EQ(errors.size(), 18u);
            EXPECT_EQ(errors.back(), "Incident store: Cannot create a database in " +
                                         quoted(dir.path()) +
                                         " after 16 attempts, events are not stored");
        }
    }
}

TEST_F(event_store_test, without_a_database_requests_get_a_posted_invalid_state) {
    fs::create_directory(dir_.path() / "events.db");
    for (std::uint32_t version = 1; version <= event_store_t::max_create_attempts; ++version) {
        fs::create_directory(event_store_t::database_file(dir_.path(), version));
    }
    auto store = open(dir_.path());
    ASSERT_FALSE(store->has_database());
    store->events_removed.connect([this](const ids_t&) { journal_.push_back("removed"); });
    store->events_accepted.connect([this](const ids_t&) { journal_.push_back("accepted"); });
    log_->clear();

    const auto code = [](const std::exception_ptr& error) {
        return std::to_string(cf_exception_ptr_error_code_value(error));
    };
    store->insert_event(test::make_mail(1), [&](const std::exception_ptr& error) {
        journal_.push_back("insert " + code(error));
    });
    store->insert_event(test::make_termination(2), nullptr);
    store->remove_events(make_ids({1}));
    store->accept_events(make_ids({1}));
    store->load_events(ty::EventFilter(), 10, 0, [&](const std::exception_ptr& error, events_t e) {
        journal_.push_back("load " + code(error) + " " + std::to_string(e.size()));
    });
    store->load_events(make_ids({1}), [&](const std::exception_ptr& error, events_t e) {
        journal_.push_back("load ids " + code(error) + " " + std::to_string(e.size()));
    });
    store->load_event_ids(ty::EventFilter(), [&](const std::exception_ptr& error, ids_t ids) {
        journal_.push_back("ids " + code(error) + " " + std::to_string(ids.size()));
    });
    store->load_report(ty::EventReportFilter(), [&](const std::exception_ptr& error,
                                                    ty::EventReport report) {
        journal_.push_back("report " + code(error) + " " + std::to_string(report.ByteSizeLong()));
    });
    EXPECT_THAT(journal_, IsEmpty());
    wait_for(5);
    test::run_ready(io_);
    EXPECT_THAT(journal_,
                ElementsAre("insert 69", "load 69 0", "load ids 69 0", "ids 69 0", "report 69 0"));
    EXPECT_THAT(texts(cf_log_warning),
                ElementsAre("Incident store: No database is open, event was not stored",
                            "Incident store: No database is open, event was not stored"));
}

TEST_F(event_store_test, destroying_the_store_refuses_queued_requests_and_counts_lost_events) {
    auto store = open(dir_.path());
    test::file_lock_t lock(dir_.path() / "events.db");
    const auto record = [this](const std::string& name) {
        return [this, name](const std::exception_ptr& error) {
            journal_.push_back(name + " " +
                               std::to_string(cf_exception_ptr_error_code_value(error)));
        };
    };
    store->insert_event(test::make_mail(1), record("running"));
    ASSERT_TRUE(lock.wait_for_writer());
    store->insert_event(test::make_mail(2), record("queued mail"));
    store->insert_event(test::make_termination(3), record("queued termination"));
    store->load_event_ids(ty::EventFilter(), [this](const std::exception_ptr& error, ids_t) {
        journal_.push_back("ids " + std::to_string(cf_exception_ptr_error_code_value(error)));
    });

    std::thread releaser([&lock] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        lock.release();
    });
    store.reset();
    releaser.join();
    EXPECT_THAT(texts(cf_log_warning),
                ElementsAre("Incident store: 2 queued events were not stored"));
    wait_for(3);
    test::run_ready(io_);
    EXPECT_THAT(journal_, ElementsAre("queued mail 69", "queued termination 69", "ids 69"));
}

TEST_F(event_store_test, an_event_that_cannot_fit_fails_alone) {
    test::create_small_page_file(dir_.path() / "events.db");
    auto store = open(dir_.path());
    store->set_max_event_store_size(0);
    insert_mail(*store, 1);

    std::exception_ptr failure;
    bool called = false;
    store->insert_event(test::make_mail(2, 2000000), [&](const std::exception_ptr& error) {
        failure = error;
        called = true;
    });
    ASSERT_TRUE(test::run_until(io_, [&] { return called; }));
    test::run_ready(io_);
    EXPECT_EQ(cf_exception_ptr_text(failure), "Event does not fit into the database size limit");
    EXPECT_THAT(texts(cf_log_warning),
                ElementsAre("Incident store: Event was not stored: Event does not fit into the "
                            "database size limit"));
    EXPECT_TRUE(store->has_database());
    EXPECT_EQ(store->current_version(), 0u);
    insert_mail(*store, 3);
    test::raw_db_t db(dir_.path() / "events.db");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM event;"), 2);
}

TEST_F(event_store_test, a_size_limit_that_cannot_be_met_ends_the_loop_with_its_code) {
    {
        // A file that is larger than the smallest limit but holds no events.
        test::create_small_page_file(dir_.path() / "events.db");
        test::raw_db_t db(dir_.path() / "events.db");
        db.exec("CREATE TABLE ballast (data BLOB);");
        db.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8000) "
            "INSERT INTO ballast SELECT randomblob(1000) FROM n;");
    }
    auto store = open(dir_.path());
    store->set_max_event_store_size(0);
    try {
        test::run_until(
            io_, [] { return false; }, std::chrono::seconds(60));
        FAIL() << "the loop was not ended";
    } catch (ov::ErrorCode code) {
        EXPECT_EQ(code, ov::EC_BAD_CONFIG);
    }
}

}  // namespace
