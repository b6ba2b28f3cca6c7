// GCC 12 with the sanitizers at -O2 reports the empty group key inside Boost.Signals2's connect
// as maybe uninitialized, a false positive in library code. Clang has no such warning and
// rejects the unknown name.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "store/event_store.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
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
#include "store/event_shape.h"
#include "store/reply_size.h"
#include "store/sqlite_database.h"
#include "store/sqlite_error.h"
#include "support/event_ids.h"
#include "support/event_store_support.h"
#include "support/faulty_vfs.h"
#include "support/files.h"
#include "support/mail_events.h"
#include "support/recording_log.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"

namespace {

namespace fs = boost::filesystem;
using ty::store::event_store_t;
using ids_t = event_store_t::ids_t;
using events_t = event_store_t::events_t;
using test::ids_text;
using test::make_ids;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Streaming a Boost path puts it in double quotes and escapes special characters. The expected log
// lines are built through the same operator, so they match whatever characters the temporary
// directory's name contains.
std::string quoted(const fs::path& path) {
    std::ostringstream text;
    text << path;
    return text.str();
}

using test::small_page_file_of_mails;

// Fixture with one event loop, one scratch directory and one recorded log per test. Store
// callbacks and signals write strings into journal_, and they run only while a test drives io_
// from its own thread, so the tests need no locking and can compare the exact order of entries.
class event_store_test : public ::testing::Test {
protected:
    // The log is replaced before a test body opens a store, so messages written by the store's
    // constructor are recorded too. Tests that loop over cases share this one log and have to
    // clear it between cases.
    void SetUp() override { log_ = test::recording_log_t::install(); }

    // The retry interval decides when a request or insert may repeat something that failed
    // earlier, such as opening the file or applying the limit. Tests pass zero to make the repeat
    // due at once, or an hour to keep it from falling due while they run.
    std::unique_ptr<event_store_t> open(const fs::path& store_dir,
                                        std::chrono::steady_clock::duration retry_interval =
                                            event_store_t::default_retry_interval) {
        return std::make_unique<event_store_t>(io_, store_dir.string(), retry_interval);
    }

    // Inserts one mail and returns what its callback got.
    std::exception_ptr try_insert(event_store_t& store, ty::MailEvent mail) {
        // A separate flag is needed because a null exception pointer is the result of a successful
        // insert, so the result alone cannot show whether the callback has run.
        bool done = false;
        std::exception_ptr result;
        store.insert_event(std::move(mail), [&](const std::exception_ptr& error) {
            result = error;
            done = true;
        });
        // The callback writes to locals of this function, so the loop is driven here until it has
        // run. Signals posted behind the callback may still be waiting on return, which is why
        // callers that check for them call run_ready afterwards.
        EXPECT_TRUE(test::run_until(io_, [&] { return done; }));
        return result;
    }

    // Loads every event and returns what the callback got.
    std::pair<std::exception_ptr, events_t> load_all(event_store_t& store) {
        bool done = false;
        std::pair<std::exception_ptr, events_t> result;
        // An empty filter with both numbers zero sets no bound on the result: one test below gets
        // 2000 events back from this call.
        store.load_events(ty::EventFilter(), 0, 0,
                          [&](const std::exception_ptr& error, events_t e) {
                              result = {error, std::move(e)};
                              done = true;
                          });
        EXPECT_TRUE(test::run_until(io_, [&] { return done; }));
        return result;
    }

    // Waits for at least this many entries, not exactly this many, because one turn of the loop
    // can add several. Tests that must rule out extra entries run the ready handlers next and
    // compare the whole journal. The assertion is fatal for this helper only: after a timeout the
    // calling test goes on to its own checks.
    void wait_for(std::size_t count) {
        ASSERT_TRUE(test::run_until(io_, [&] { return journal_.size() >= count; }))
            << "journal has " << journal_.size() << " of " << count << " entries";
    }

    std::vector<std::string> texts(int level) const { return log_->texts(level); }

    // Members are destroyed in reverse order, so the loop, with any handlers still queued in it,
    // goes before the directory is removed. Stores are locals of the test bodies and are gone
    // before any of these members.
    test::temp_dir_t dir_;
    boost::asio::io_context io_;
    std::vector<std::string> journal_;
    std::shared_ptr<test::recording_log_t> log_;
};

// Version 0 is the plain name events.db, and version n is events_n.db. Each case prepares a
// directory, opens a store there and checks which version became current and what was logged on
// the way.
TEST_F(event_store_test, opens_the_highest_version_found_in_the_directory) {
    struct case_t {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> directories;
        std::uint32_t version;
        const char* ignored;  // a file the scan skips with a Warning
    };
    // The highest number wins by value, not by text: 10 beats 2. A leading zero, a suffix, a
    // prefix, other letter case or a directory of the right name makes an entry no version at all,
    // and it is passed over without a Warning. A well-formed number above 2147483647 is skipped
    // too, but with a Warning, so 2147483648 next to 2 leaves version 2 current.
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
            // SQLite takes a file of zero bytes as an empty database, so these files can be opened
            // and filled with a schema.
            test::write_file(dir.path() / name, "");
        }
        for (const std::string& name : c.directories) {
            fs::create_directory(dir.path() / name);
        }
        // The log is shared by all cases. Without this, the Warning of one case would count in the
        // next.
        log_->clear();
        auto store = open(dir.path());
        EXPECT_TRUE(store->has_database());
        EXPECT_EQ(store->current_version(), c.version);
        const fs::path current = event_store_t::database_file(dir.path(), c.version);
        // The prepared files were empty, so a size above zero shows that the store opened this
        // very file and wrote its schema there, and did not just pick the number.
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
    // The parent exists here, so the store can create the one missing level and put version 0 into
    // it.
    const fs::path missing = dir_.path() / "store";
    auto store = open(missing);
    EXPECT_TRUE(fs::is_directory(missing));
    EXPECT_TRUE(fs::is_regular_file(missing / "events.db"));

    const fs::path file = dir_.path() / "file";
    test::write_file(file, "x");
    EXPECT_THROW(open(file), ov::ErrorCode);

    // The parent is missing: one level only is created.
    const fs::path deep = dir_.path() / "a" / "b";
    // The exception is caught by hand because its value matters as well as its type: a directory
    // that cannot be created is reported as a configuration error.
    try {
        open(deep);
        FAIL() << "a store in a missing parent opened";
    } catch (ov::ErrorCode code) {
        EXPECT_EQ(code, ov::EC_BAD_CONFIG);
    }
    const auto errors = texts(cf_log_error);
    // Two opens have failed by now, but there is a single Error line: refusing a regular file in
    // place of the directory throws without logging at this level, while a failed creation logs
    // first.
    ASSERT_EQ(errors.size(), 1u);
    // Only the beginning is compared, since the rest of the line is the system's own text for the
    // failure. Searching backwards from position 0 can match nowhere but at the start.
    EXPECT_EQ(errors[0].rfind(
                  "Incident store: Cannot create database directory " + quoted(deep) + ": ", 0),
              0u)
        << errors[0];
}

// The store goes on to the version after the newest file and does not fall back to an older file
// that would open: with versions 0 and 3 present and 3 unreadable, the new file is version 4.
TEST_F(event_store_test, garbage_in_the_newest_file_moves_to_the_next_version) {
    std::string garbage;
    // 300 repeats of 28 characters give 8,400 bytes, well over the 100-byte header of an SQLite
    // file, so the content is read as a header and rejected, not taken for an empty database.
    for (int i = 0; i < 300; ++i) {
        garbage += "this is not a database file ";
    }
    test::write_file(dir_.path() / "events.db", "");
    test::write_file(dir_.path() / "events_3.db", garbage);
    // The text the database itself gives for this file.
    std::string reason;
    {
        // The expected text comes from opening a copy in another directory. The wording belongs to
        // the SQLite library, and the file under test must stay untouched until the store meets
        // it.
        test::temp_dir_t other;
        test::write_file(other.path() / "copy.db", garbage);
        try {
            ty::store::sqlite_database_t database((other.path() / "copy.db").string());
        } catch (const std::exception& e) {
            reason = cf_exception_text(e);
        }
    }
    // If the copy had opened without an exception, the reason would be empty and the comparison of
    // the log line below would prove nothing.
    ASSERT_FALSE(reason.empty());

    auto store = open(dir_.path());
    EXPECT_TRUE(store->has_database());
    EXPECT_EQ(store->current_version(), 4u);
    EXPECT_THAT(texts(cf_log_error), ElementsAre("Incident store: Database error: " + reason));
    // The broken file stays as it was; the new one works.
    std::ifstream in((dir_.path() / "events_3.db").string(), std::ios::binary);
    // Compared byte for byte, because a broken store is evidence to be kept: opening it must not
    // have truncated it or written a header over it.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
    test::store_mails(io_, *store, 1, 100);
    test::sqlite_probe_t db(dir_.path() / "events_4.db");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM event;"), 1);
}

// With a current file of S bytes the total is S + 70. A limit of S + 71 removes nothing. A limit
// of S + 70 is reached, so events.db goes and the remaining S + 40 is below it. With S + 40 the
// total still equals the limit after the first removal, so events_1.db goes as well. Zero means no
// limit, and the current file stays even when it alone exceeds the limit.
TEST_F(event_store_test, broken_stores_go_oldest_first_while_the_total_reaches_the_limit) {
    struct case_t {
        const char* name;
        // The size of the current file is not known until the store has written its schema, so
        // most limits in the table are given as an offset from it.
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
        // Read after the store has opened, because opening turns the empty file into one with a
        // schema. Taken earlier, it would be zero and the boundary cases would miss their
        // boundary.
        const std::uint64_t current_size = fs::file_size(dir.path() / "events_2.db");
        log_->clear();

        store->set_max_event_store_size(c.relative ? current_size + c.limit : c.limit);

        std::vector<std::string> lines;
        for (const std::string& name : c.removed) {
            lines.push_back("Incident store: Broken store " + quoted(dir.path() / name) +
                            " was removed");
            EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
        }
        // Setting a limit can write other Debug lines too. Picking the removals out by their
        // prefix lets the comparison check their number and order without depending on the rest.
        std::vector<std::string> removal_lines;
        for (const std::string& line : texts(cf_log_debug)) {
            if (line.rfind("Incident store: Broken store ", 0) == 0) {
                removal_lines.push_back(line);
            }
        }
        EXPECT_EQ(removal_lines, lines);
        // Removal starts with the lowest version, so events.db survives only if nothing was
        // removed, and events_1.db survives unless both were.
        EXPECT_EQ(fs::exists(dir.path() / "events.db"), c.removed.empty());
        EXPECT_EQ(fs::exists(dir.path() / "events_1.db"), c.removed.size() < 2);
        EXPECT_TRUE(fs::exists(dir.path() / "events_2.db"));
    }
}

// Requests are carried out in the order they were made, and each success is announced by its own
// signal. The journal therefore shows the order of the work as well as the content of the signals.
TEST_F(event_store_test, signals_carry_the_stored_event_and_the_ids) {
    auto store = open(dir_.path());
    store->events_added.connect([this](const events_t& events) {
        ASSERT_EQ(events.size(), 1);
        // A termination event carries no mail extension. Asking for the extension first tells the
        // two kinds apart; reading it unasked would return an empty default mail.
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

    // A null callback is allowed: the event is stored and announced all the same. Ids are given
    // out by the file, starting at 1, and are already set in the event that the signal carries.
    store->insert_event(test::mail_event(100), nullptr);
    store->insert_event(test::make_termination(200), nullptr);
    // Id 5 was never stored, yet the signal and the log count it: subscribers get the ids that
    // were asked for, not the rows that were found. The empty acceptance below is likewise
    // announced, with an empty list.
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

// The order matters to the requester: it gets its error before the subscribers hear of the damage,
// and by the time both have run the store is working on version 1.
TEST_F(event_store_test, a_broken_file_during_a_load_answers_first_then_moves_on) {
    auto store = open(dir_.path());
    test::store_mails(io_, *store, 1, 100);
    {
        // The event row stays without its mail row: the file is inconsistent.
        test::sqlite_probe_t db(dir_.path() / "events.db");
        // The deletion goes through a second connection, behind the store's back. The store
        // notices nothing until it reads the event and looks for the mail that belongs to it.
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
    // Gives any surplus callback or alarm a chance to reach the journal before it is compared in
    // full.
    test::run_ready(io_);
    EXPECT_THAT(journal_, ElementsAre("load Cannot find MailEvent details: 1 0",
                                      "database_error Cannot find MailEvent details: 1"));
    EXPECT_EQ(store->current_version(), 1u);
    EXPECT_THAT(texts(cf_log_error),
                Contains("Incident store: Database error: Cannot find MailEvent details: 1"));
    EXPECT_TRUE(fs::exists(dir_.path() / "events.db"));
    // The new file accepts events and numbers them on its own, while the damaged one is left in
    // the directory as a broken store.
    test::store_mails(io_, *store, 1, 200);
    test::sqlite_probe_t db(dir_.path() / "events_1.db");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM event;"), 1);
}

TEST_F(event_store_test, a_file_that_replaces_a_broken_one_keeps_the_size_limit) {
    auto store = open(dir_.path());
    // One byte is far below the smallest limit the store works with, so each application of the
    // limit leaves a recognisable Debug line, which is counted at the end.
    store->set_max_event_store_size(1);
    test::store_mails(io_, *store, 1, 100);
    // The probe is a temporary, so its connection is closed again at the end of this statement and
    // holds no lock when the store next uses the file.
    test::sqlite_probe_t(dir_.path() / "events.db").exec("DELETE FROM mail_event;");
    store->load_events(make_ids({1}),
                       [this](const std::exception_ptr&, events_t) { journal_.push_back("load"); });
    wait_for(1);
    // This insert is queued behind the load that met the damage. Once it is stored, the switch to
    // the new file is complete and the version and log can be checked.
    test::store_mails(io_, *store, 1, 200);
    ASSERT_EQ(store->current_version(), 1u);

    // The limit is applied once to the first file and once more to its replacement.
    int applied = 0;
    // Adds one for each line that contains the text. A count of 1 would mean that the replacement
    // file runs without the limit.
    for (const std::string& text : texts(cf_log_debug)) {
        applied +=
            text.find("Specified database size limit 1 bytes is too small") != std::string::npos;
    }
    EXPECT_EQ(applied, 2);
}

// The events queued on a damaged file are stored in the file that replaces it, the event that
// met the damage first; other queued requests are refused.
TEST_F(event_store_test, a_file_switch_moves_the_queued_events_to_the_new_file) {
    auto store = open(dir_.path());
    test::store_mails(io_, *store, 1, 100);
    test::sqlite_probe_t(dir_.path() / "events.db").exec("DELETE FROM mail_event;");
    store->database_error.connect(
        [this](const std::exception_ptr&) { journal_.push_back("database_error"); });
    // Builds a callback that records a name and an error code, where 0 stands for success. The
    // name is captured by value because the callback runs long after this factory has returned.
    const auto record = [this](const std::string& name) {
        return [this, name](const std::exception_ptr& error) {
            journal_.push_back(name + " " +
                               std::to_string(cf_exception_ptr_error_code_value(error)));
        };
    };

    // The load finds the damage (an event row without its mail row); everything queued behind
    // it moves on.
    store->load_events(make_ids({1}), [this](const std::exception_ptr& error, events_t) {
        journal_.push_back("load " + cf_exception_ptr_text(error));
    });
    store->insert_event(test::mail_event(200), record("mail 200"));
    store->load_event_ids(ty::EventFilter(), [this](const std::exception_ptr& error, ids_t) {
        journal_.push_back("ids " + std::to_string(cf_exception_ptr_error_code_value(error)));
    });
    store->insert_event(test::mail_event(300), record("mail 300"));
    store->insert_event(test::make_termination(400), record("termination 400"));
    wait_for(6);
    test::run_ready(io_);

    // The refused id request was queued between two inserts but answers before both: refusals are
    // given out at the switch, while the inserts first have to be carried out on the new file. The
    // inserts keep their own order.
    EXPECT_THAT(journal_, ElementsAre("load Cannot find MailEvent details: 1", "database_error",
                                      "ids 69", "mail 200 0", "mail 300 0", "termination 400 0"));
    EXPECT_THAT(texts(cf_log_warning), IsEmpty());
    EXPECT_EQ(store->current_version(), 1u);
    test::sqlite_probe_t moved(dir_.path() / "events_1.db");
    // All three moved events are in the new file and nowhere else. The old file still has the one
    // event row that lost its mail.
    EXPECT_EQ(moved.scalar("SELECT COUNT(*) FROM event;"), 3);
    test::sqlite_probe_t old(dir_.path() / "events.db");
    EXPECT_EQ(old.scalar("SELECT COUNT(*) FROM event;"), 1);
}

// A request for an id that does not exist is the requester's mistake and says nothing about the
// file. It is logged at Debug level, and the version stays at 0.
TEST_F(event_store_test, a_bad_request_keeps_the_file) {
    auto store = open(dir_.path());
    std::exception_ptr failure;
    store->load_events(make_ids({7}),
                       [&failure](const std::exception_ptr& error, events_t) { failure = error; });
    // Waiting for a non-null error doubles as a check: if the load succeeded, this would time out
    // and the test would fail here.
    ASSERT_TRUE(test::run_until(io_, [&] { return failure != nullptr; }));
    // A switch to a new file would be announced after the callback. Running what is ready makes
    // sure a wrong one would show in the checks below.
    test::run_ready(io_);
    EXPECT_EQ(cf_exception_ptr_text(failure), "No such event: 7");
    EXPECT_EQ(store->current_version(), 0u);
    EXPECT_THAT(texts(cf_log_debug), Contains("Incident store: Database: No such event: 7"));
    EXPECT_THAT(texts(cf_log_error), IsEmpty());
}

// A directory under a version's name makes that version impossible to open. Version 0 is tried
// first and does not count as an attempt to create a new version; versions 1 to 16 are the sixteen
// attempts.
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
        // With 15 blocked versions, 0 to 15 fail, which gives 16 Errors, and version 16 opens.
        // With 16 blocked there are 17 failures and one closing line that says the store gave up,
        // 18 in all. The constructor returns in both cases, so the caller has to ask whether there
        // is a database.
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
    // Blocks every version the store may try, using its own constant, so the setup still holds if
    // the number of attempts changes.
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
    // These callbacks capture the local helper by reference. That holds because the test waits for
    // all of them before it returns.
    store->insert_event(test::mail_event(1), [&](const std::exception_ptr& error) {
        journal_.push_back("insert " + code(error));
    });
    store->insert_event(test::make_termination(2), nullptr);
    // Removal and acceptance are given no callback here, so they leave no trace at all: a signal
    // would claim that something had changed. That leaves five journal entries for the seven
    // requests.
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
    // Nothing may have been called yet. Callbacks arrive through the loop even when the refusal is
    // known at once, so a caller is never re-entered from inside its own request.
    EXPECT_THAT(journal_, IsEmpty());
    wait_for(5);
    test::run_ready(io_);
    // Refused loads hand over empty results next to the error, so a receiver that ignores the
    // error sees no events rather than leftovers.
    EXPECT_THAT(journal_,
                ElementsAre("insert 69", "load 69 0", "load ids 69 0", "ids 69 0", "report 69 0"));
    // The second refusal is counted, and its count written when the store goes at the latest.
    EXPECT_THAT(texts(cf_log_warning),
                ElementsAre("Incident store: No database is open, event was not stored"));
    // Two events were refused, but the log had one line so far. Destroying the store writes the
    // count still held back, here 1, so no refusal goes unreported.
    store.reset();
    EXPECT_THAT(texts(cf_log_warning),
                ElementsAre("Incident store: No database is open, event was not stored",
                            "Incident store: 1 more events were not stored: No database is open"));
}

// Nothing a peer handed over is dropped when the store goes (at shutdown, or when the store
// directory changes): the queued events are stored first, the queued loads are refused.
TEST_F(event_store_test, destroying_the_store_stores_queued_events_and_refuses_the_rest) {
    auto store = open(dir_.path());
    // The lock keeps the first insert waiting at the file. Everything requested after it therefore
    // stays in the queue, which is the state this test needs at the moment of destruction.
    test::file_lock_t lock(dir_.path() / "events.db");
    const auto record = [this](const std::string& name) {
        return [this, name](const std::exception_ptr& error) {
            journal_.push_back(name + " " +
                               std::to_string(cf_exception_ptr_error_code_value(error)));
        };
    };
    store->insert_event(test::mail_event(1), record("running"));
    // Without this wait the first insert might itself still be queued when the store is destroyed,
    // and the test would not cover a running request.
    ASSERT_TRUE(lock.wait_for_writer());
    store->insert_event(test::mail_event(2), record("queued mail"));
    store->load_event_ids(ty::EventFilter(), [this](const std::exception_ptr& error, ids_t) {
        journal_.push_back("ids " + std::to_string(cf_exception_ptr_error_code_value(error)));
    });
    store->insert_event(test::make_termination(3), record("queued termination"));

    // Destruction waits for the insert that is blocked by the lock, so the lock has to be released
    // while the destructor is under way. Releasing it only afterwards would hang the test.
    lock.release_during([&] { store.reset(); });
    EXPECT_THAT(texts(cf_log_warning), IsEmpty());
    wait_for(1);
    test::run_ready(io_);
    // The inserts are stored, but their callbacks are not called once the store is gone. The
    // refused request still gets its answer, because that was posted to the loop, which outlives
    // the store.
    EXPECT_THAT(journal_, ElementsAre("ids 69"));
    test::sqlite_probe_t db(dir_.path() / "events.db");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM event;"), 3);
}

// A replaced store waits only for the request it is running: its queued events are stored and
// announced by the store that replaces it, its other requests are refused, and its subscribers
// are told that their subscriptions ended. Destroyed at once, the successor still stores them.
TEST_F(event_store_test, a_replaced_store_hands_its_queued_events_to_its_successor) {
    // The second round destroys the successor before the loop has run, so the handed-over events
    // can be stored only by its destructor.
    for (const bool successor_runs : {true, false}) {
        SCOPED_TRACE(successor_runs ? "successor runs" : "successor destroyed at once");
        journal_.clear();
        // Declared ahead of the stores, so both directories are still there when the stores are
        // destroyed, including when an assertion ends the test early.
        test::temp_dir_t old_dir;
        test::temp_dir_t new_dir;
        auto old_store = open(old_dir.path());
        auto successor = open(new_dir.path());
        old_store->database_error.connect([this](const std::exception_ptr& error) {
            // A null error on this signal means that the subscription ended without damage.
            // Calling the text helper only for a real error keeps the two kinds apart in the
            // journal.
            journal_.push_back(error ? "old alarm " + cf_exception_ptr_text(error) : "old alarm");
        });
        successor->events_added.connect([this](const events_t& events) {
            // The scan start identifies the mail here. Event ids would not do, since each file
            // numbers its events anew and mail 2 becomes event 1 in the new store.
            journal_.push_back("added " +
                               std::to_string(events[0].GetExtension(ty::mail_event).scan_start()));
        });
        const auto record = [this](const std::string& name) {
            return [this, name](const std::exception_ptr& error) {
                journal_.push_back(name + " " +
                                   std::to_string(cf_exception_ptr_error_code_value(error)));
            };
        };

        test::file_lock_t lock(old_dir.path() / "events.db");
        old_store->insert_event(test::mail_event(1), record("running"));
        ASSERT_TRUE(lock.wait_for_writer());
        old_store->insert_event(test::mail_event(2), record("mail 2"));
        old_store->load_event_ids(ty::EventFilter(), [this](const std::exception_ptr& error,
                                                            ids_t) {
            journal_.push_back("ids " + std::to_string(cf_exception_ptr_error_code_value(error)));
        });
        old_store->insert_event(test::mail_event(3), record("mail 3"));

        // The handover waits for the running insert, so the lock is released while the call is in
        // progress. Afterwards the old store has nothing left to store and can be destroyed
        // straight away.
        lock.release_during([&] { old_store->hand_over_to(*successor); },
                            std::chrono::milliseconds(300));
        old_store.reset();
        if (!successor_runs) {
            successor.reset();
        }
        EXPECT_TRUE(
            test::run_until(io_, [&] { return journal_.size() >= (successor_runs ? 6u : 2u); }));
        test::run_ready(io_);

        // The end of the subscription and the refusal come first, then each event in its old
        // order, with its callback ahead of the announcement. The callback of the running insert
        // is not called. If the successor is destroyed, the first two entries are all there is.
        if (successor_runs) {
            EXPECT_THAT(journal_, ElementsAre("old alarm", "ids 69", "mail 2 0", "added 2",
                                              "mail 3 0", "added 3"));
        } else {
            EXPECT_THAT(journal_, ElementsAre("old alarm", "ids 69"));
        }
        EXPECT_THAT(texts(cf_log_warning), IsEmpty());
        // The insert that was already running finished in the old file. Only the queued ones
        // moved, so no mail is lost and none is stored twice.
        EXPECT_THAT(test::sqlite_rows((old_dir.path() / "events.db").string(),
                                      "SELECT scan_start FROM mail_event;"),
                    ElementsAre("1"));
        EXPECT_THAT(test::sqlite_rows((new_dir.path() / "events.db").string(),
                                      "SELECT scan_start FROM mail_event ORDER BY event_id;"),
                    ElementsAre("2", "3"));
    }
}

TEST_F(event_store_test, an_event_that_cannot_fit_fails_alone) {
    // Small pages make the minimum limit small. With 512-byte pages its 12,800 pages are 6,553,600
    // bytes, and a quarter of that, the most one event may take, is 1,638,400. The 2,000,000 bytes
    // of padding below are over it.
    test::create_small_page_file(dir_.path() / "events.db");
    auto store = open(dir_.path());
    store->set_max_event_store_size(0);
    test::store_mails(io_, *store, 1, 1);

    std::exception_ptr failure;
    bool called = false;
    store->insert_event(test::padded_mail_event(2, 2000000), [&](const std::exception_ptr& error) {
        failure = error;
        called = true;
    });
    ASSERT_TRUE(test::run_until(io_, [&] { return called; }));
    // Lets any switch of the file that the refusal might wrongly cause take place before the
    // version is checked.
    test::run_ready(io_);
    EXPECT_EQ(cf_exception_ptr_text(failure), "Event does not fit into the database size limit");
    EXPECT_THAT(texts(cf_log_warning),
                ElementsAre("Incident store: Event was not stored: Event does not fit into the "
                            "database size limit"));
    EXPECT_TRUE(store->has_database());
    EXPECT_EQ(store->current_version(), 0u);
    test::store_mails(io_, *store, 1, 3);
    test::sqlite_probe_t db(dir_.path() / "events.db");
    // The mails before and after the refused one are stored. The small one was not deleted to make
    // room, since no room could have been enough.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM event;"), 2);
}

// Reducing the file works by deleting events. With none to delete the limit cannot be reached, and
// the store ends the loop with a configuration error instead of running over its limit.
TEST_F(event_store_test, a_size_limit_that_cannot_be_met_ends_the_loop_with_its_code) {
    {
        // A file that is larger than the smallest limit but holds no events.
        test::create_small_page_file(dir_.path() / "events.db");
        test::sqlite_probe_t db(dir_.path() / "events.db");
        db.exec("CREATE TABLE ballast (data BLOB);");
        // 8,000 rows of 1,000 bytes are 8,000,000 bytes, more than the 6,553,600 of the smallest
        // limit with 512-byte pages. The block closes this connection before the store opens the
        // file.
        db.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8000) "
            "INSERT INTO ballast SELECT randomblob(1000) FROM n;");
    }
    auto store = open(dir_.path());
    store->set_max_event_store_size(0);
    // The error comes out of the running loop, not out of the call that set the limit. The
    // condition is never met, so the wait can end only by this exception or by the time allowed.
    try {
        test::run_until(
            io_, [] { return false; }, std::chrono::seconds(60));
        FAIL() << "the loop was not ended";
    } catch (ov::ErrorCode code) {
        EXPECT_EQ(code, ov::EC_BAD_CONFIG);
    }
}

// Running out of descriptors, memory or disk says nothing about the file: the request fails
// (an event is logged as not stored), the file stays in use, and the next request succeeds
// once the shortage is over.
TEST_F(event_store_test, failures_that_say_nothing_about_the_file_keep_it) {
    // Declared before any store, so it outlives every connection that was opened through it.
    test::faulty_vfs_t vfs;
    struct case_t {
        const char* name;
        test::faulty_vfs_t::operation_t operation;
        // A mask of SQLite's open flags, which says whether the journal, the database file or
        // several kinds of file are affected.
        int file_kinds;
        int code;
        int system_errno;
    };
    // An open that fails is SQLITE_CANTOPEN whatever the cause. The system error and the kind of
    // file make the difference: none of these four speaks against the database file itself,
    // whereas a later test has the file refused with EACCES or EPERM and sees it given up.
    const case_t cases[] = {
        {"no descriptor for the journal", test::faulty_vfs_t::open, SQLITE_OPEN_MAIN_JOURNAL,
         SQLITE_CANTOPEN, EMFILE},
        {"read-only file system", test::faulty_vfs_t::open, SQLITE_OPEN_MAIN_JOURNAL,
         SQLITE_CANTOPEN, EROFS},
        {"journal write fails", test::faulty_vfs_t::write, SQLITE_OPEN_MAIN_JOURNAL,
         SQLITE_IOERR_WRITE, EIO},
        {"file write fails", test::faulty_vfs_t::write, SQLITE_OPEN_MAIN_DB, SQLITE_IOERR_WRITE,
         ENOSPC},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        test::temp_dir_t dir;
        auto store = open(dir.path());
        int alarms = 0;
        store->database_error.connect([&alarms](const std::exception_ptr&) { ++alarms; });
        test::store_mails(io_, *store, 1, 1);
        log_->clear();

        vfs.fail(c.operation, c.file_kinds, c.code, c.system_errno);
        const std::exception_ptr failure = try_insert(*store, test::mail_event(2));
        // The fault ends as soon as the insert has been answered, so the next insert meets a
        // working file system and shows that the store needs no restart.
        vfs.heal();
        test::run_ready(io_);
        ASSERT_TRUE(failure);
        EXPECT_THROW(std::rethrow_exception(failure), ty::store::sqlite_unavailable_error_t);
        EXPECT_THAT(texts(cf_log_warning), ElementsAre("Incident store: Event was not stored: " +
                                                       cf_exception_ptr_text(failure)));
        EXPECT_THAT(texts(cf_log_error), IsEmpty());
        EXPECT_EQ(alarms, 0);

        EXPECT_FALSE(try_insert(*store, test::mail_event(3)));
        EXPECT_EQ(store->current_version(), 0u);
        EXPECT_FALSE(fs::exists(event_store_t::database_file(dir.path(), 1)));
        const auto [error, events] = load_all(*store);
        EXPECT_FALSE(error);
        // The mails before and after the fault are there. The refused one is not: it failed for
        // good and was not kept for a later attempt.
        EXPECT_EQ(events.size(), 2);
    }
}

// A full disk is named as such, not as the size limit: a removal or acceptance it stops is a
// Warning, and the events it refuses are one Warning and a count, not a line each. Nothing is
// deleted to make room and the file stays.
TEST_F(event_store_test, a_full_disk_is_named_and_its_refusals_are_counted) {
    test::faulty_vfs_t vfs;
    auto store = open(dir_.path());
    test::store_mails(io_, *store, 3, 1);
    int removals = 0;
    int alarms = 0;
    store->events_removed.connect([&removals](const ids_t&) { ++removals; });
    store->database_error.connect([&alarms](const std::exception_ptr&) { ++alarms; });
    log_->clear();
    const std::string full = "Cannot execute statement: No space left on device";
    // Both the journal and the database file are covered, so the statement fails wherever SQLite
    // writes first.
    vfs.fail(test::faulty_vfs_t::write, SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_MAIN_DB, SQLITE_FULL,
             ENOSPC);

    std::vector<std::string> done;
    const auto record = [&done](const std::string& name) {
        return [&done, name](const std::exception_ptr& error) {
            done.push_back(name + " " + cf_exception_ptr_text(error));
        };
    };
    store->remove_events(make_ids({1}), record("remove"));
    store->accept_events(make_ids({2}), record("accept"));
    ASSERT_TRUE(test::run_until(io_, [&] { return done.size() == 2; }));
    EXPECT_THAT(done, ElementsAre("remove " + full, "accept " + full));
    // The first refusal is logged in full, and the other 29 are expected to turn up as counts. How
    // many count lines they are spread over depends on timing.
    const int refused = 30;
    for (int i = 0; i < refused; ++i) {
        EXPECT_EQ(cf_exception_ptr_text(try_insert(*store, test::mail_event(100 + i))), full);
    }
    test::run_ready(io_);
    vfs.heal();
    // A removal that failed must not be announced, or subscribers would drop events that the file
    // still has.
    EXPECT_EQ(removals, 0);
    EXPECT_EQ(alarms, 0);
    EXPECT_EQ(load_all(*store).second.size(), 3);
    // The last count is written on destruction, so the warnings can be read only after this.
    store.reset();

    const std::vector<std::string> warnings = texts(cf_log_warning);
    ASSERT_GE(warnings.size(), 4u);
    EXPECT_EQ(warnings[0], "Incident store: Events were not removed: " + full);
    EXPECT_EQ(warnings[1], "Incident store: Events were not accepted: " + full);
    EXPECT_EQ(warnings[2], "Incident store: Event was not stored: " + full);
    // One count at the end of each interval, and the rest when the store goes.
    int counted = 0;
    for (std::size_t i = 3; i < warnings.size(); ++i) {
        const std::string suffix = " more events were not stored: " + full;
        ASSERT_EQ(warnings[i].substr(warnings[i].size() - suffix.size()), suffix) << warnings[i];
        // The number follows directly after the prefix, and the conversion stops at the first
        // character that is no digit. "Incident store: 29 more events" adds 29.
        counted += std::stoi(warnings[i].substr(std::string("Incident store: ").size()));
    }
    EXPECT_EQ(counted, refused - 1);
    // SQLite reports a full disk and a database that has reached its page limit with the same
    // code. This shows that the two are told apart: taking the first for the second would delete
    // events without freeing anything useful.
    EXPECT_THAT(texts(cf_log_debug),
                Not(Contains(testing::HasSubstr("Database size limit has been reached"))));
}

// A file that cannot be opened now (no descriptor left, say) is never replaced by a new
// version: the store runs without a database and opens the same file again with the next
// configuration revision, or with a request once the reopen interval has passed.
TEST_F(event_store_test, a_file_that_cannot_be_opened_now_is_opened_again_later) {
    test::faulty_vfs_t vfs;
    {
        // Fills version 0 with two mails and closes it again. Both cases below open this same
        // file, so it must come through the first case unchanged.
        auto store = open(dir_.path());
        test::store_mails(io_, *store, 1, 1);
        test::store_mails(io_, *store, 1, 2);
    }
    struct case_t {
        const char* name;
        std::chrono::hours retry_interval;
        bool by_revision;
    };
    // With an interval of zero each request may try to open the file. With an hour no request can
    // within the test, so only the new revision is left to do it.
    for (const case_t c : {case_t{"by a late request", std::chrono::hours(0), false},
                           case_t{"by a configuration revision", std::chrono::hours(1), true}}) {
        SCOPED_TRACE(c.name);
        log_->clear();
        vfs.fail(test::faulty_vfs_t::open, SQLITE_OPEN_MAIN_DB, SQLITE_CANTOPEN, EMFILE);
        // The constructor does not throw although the file cannot be opened; the store starts
        // without a database.
        auto store = open(dir_.path(), c.retry_interval);
        EXPECT_FALSE(store->has_database());
        EXPECT_THAT(texts(cf_log_error),
                    ElementsAre("Incident store: Database error: Cannot open database "
                                "connection: unable to open database file"));
        EXPECT_FALSE(fs::exists(event_store_t::database_file(dir_.path(), 1)));

        // Still failing: the next attempt fails alike and leaves nothing behind.
        if (c.by_revision) {
            store->set_max_event_store_size(0);
        } else {
            // Here the request itself is what triggers the attempt. The file still cannot be
            // opened, so the request is refused with an error.
            EXPECT_TRUE(load_all(*store).first);
        }
        EXPECT_FALSE(store->has_database());

        vfs.heal();
        if (c.by_revision) {
            // Not due yet for a request.
            const auto refused = load_all(*store);
            // The fault is gone, but the interval is not over, so the request is turned down
            // without touching the file. Setting the limit then opens it regardless of the
            // interval, even though the limit is the same as before.
            EXPECT_EQ(cf_exception_ptr_error_code_value(refused.first), ov::EC_INVALID_STATE);
            store->set_max_event_store_size(0);
        }
        // In the case without a revision, this load opens the file and is then answered from it,
        // so the requester does not have to ask again.
        const auto [error, events] = load_all(*store);
        EXPECT_FALSE(error) << cf_exception_ptr_text(error);
        EXPECT_EQ(events.size(), 2);
        EXPECT_TRUE(store->has_database());
        EXPECT_EQ(store->current_version(), 0u);
        // A single Notice: the attempts that failed wrote none, and recovery is logged once.
        EXPECT_THAT(texts(cf_log_notice),
                    ElementsAre("Incident store: Database " +
                                quoted(event_store_t::database_file(dir_.path(), 0)) + " is open"));
        EXPECT_FALSE(fs::exists(event_store_t::database_file(dir_.path(), 1)));
    }
}

// A newest file that this process may not open, or may only read (its mode or owner), can never
// hold another event: it is left as a broken store and the events go to a new version, as for a
// damaged file. The faulty layer stands in for the mode, which does not stop root.
TEST_F(event_store_test, a_file_the_process_may_not_use_is_left_for_a_new_version) {
    test::faulty_vfs_t vfs;
    struct case_t {
        const char* name;
        test::faulty_vfs_t::operation_t operation;
        int code;
        int system_errno;
        const char* reason;
    };
    // In the third case the open itself succeeds, but for reading only, and the damage shows at
    // the first write. All three must end alike, since a store that cannot write is of no use.
    const case_t cases[] = {
        {"open refused", test::faulty_vfs_t::open, SQLITE_CANTOPEN, EACCES,
         "unable to open database file: Permission denied"},
        {"open not permitted", test::faulty_vfs_t::open, SQLITE_CANTOPEN, EPERM,
         "unable to open database file: Operation not permitted"},
        {"opened for reading only", test::faulty_vfs_t::open_read_only, SQLITE_OK, EACCES,
         "attempt to write a readonly database"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        test::temp_dir_t dir;
        const fs::path old_file = event_store_t::database_file(dir.path(), 0);
        {
            auto store = open(dir.path());
            test::store_mails(io_, *store, 1, 1);
        }
        log_->clear();
        // The last two arguments let no open pass first and make just one fail, so the old file is
        // refused and the new version that follows opens normally.
        vfs.fail(c.operation, SQLITE_OPEN_MAIN_DB, c.code, c.system_errno, 0, 1);
        auto store = open(dir.path());
        vfs.heal();
        EXPECT_EQ(store->current_version(), 1u);
        EXPECT_THAT(texts(cf_log_error),
                    ElementsAre(std::string("Incident store: Database error: Cannot open database "
                                            "connection: ") +
                                c.reason));
        // The new file starts its own numbering, so the mail stored after the switch is announced
        // as event 1 although the old file also has an event 1.
        std::vector<std::uint64_t> added;
        store->events_added.connect([&added](const events_t& events) {
            for (const ty::Event& event : events) {
                added.push_back(event.event_id());
            }
        });
        EXPECT_FALSE(try_insert(*store, test::mail_event(2)));
        test::run_ready(io_);
        EXPECT_THAT(added, ElementsAre(1u));
        test::sqlite_probe_t fresh(event_store_t::database_file(dir.path(), 1));
        EXPECT_EQ(fresh.scalar("SELECT COUNT(*) FROM event;"), 1);
        // The old file is kept as it was.
        test::sqlite_probe_t old(old_file);
        EXPECT_EQ(old.scalar("SELECT COUNT(*) FROM event;"), 1);
    }
}

// A file emptied or a table dropped from under the store is a damaged file, though SQLite only
// says that a table is missing: the store moves to a new file, tells its subscribers, and the
// event that met the damage is stored there.
TEST_F(event_store_test, a_schema_gone_from_under_the_store_moves_to_a_new_file) {
    struct case_t {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    // Both kinds of damage are done while the store has the file open. SQLite sees the changed
    // schema at the next statement and reports the missing table with its generic error code,
    // which by itself would look like a fault of the request.
    const case_t cases[] = {
        {"file truncated to nothing",
         [](const fs::path& file) { ASSERT_EQ(::truncate(file.c_str(), 0), 0); }},
        {"table dropped by another connection",
         [](const fs::path& file) { test::sqlite_probe_t(file).exec("DROP TABLE rcpt_to;"); }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        test::temp_dir_t dir;
        auto store = open(dir.path());
        std::vector<std::string> alarms;
        store->database_error.connect([&alarms](const std::exception_ptr& error) {
            alarms.push_back(cf_exception_ptr_text(error));
        });
        test::store_mails(io_, *store, 1, 1);
        log_->clear();
        c.damage(event_store_t::database_file(dir.path(), 0));

        const std::exception_ptr result = try_insert(*store, test::mail_event(2));
        // The insert that ran into the damage still reports success, because the event was stored
        // in the new file before its callback was called. The damage shows only in the alarm and
        // the log.
        EXPECT_FALSE(result) << cf_exception_ptr_text(result);
        ASSERT_EQ(alarms.size(), 1u);
        EXPECT_NE(alarms[0].find("no such table"), std::string::npos) << alarms[0];
        EXPECT_THAT(texts(cf_log_error),
                    ElementsAre("Incident store: Database error: " + alarms[0]));
        EXPECT_EQ(store->current_version(), 1u);
        test::store_mails(io_, *store, 1, 3);
        test::sqlite_probe_t db(event_store_t::database_file(dir.path(), 1));
        // Two events: the one that met the damage and the one stored after the switch. The very
        // first mail stays behind with the old file.
        EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM event;"), 2);
    }
}

// SQLite's generic error from a request's own data (an integer overflow in a sum) fails that
// request; the schema is intact, so the file stays.
TEST_F(event_store_test, an_integer_overflow_in_a_report_fails_that_request_only) {
    auto store = open(dir_.path());
    for (std::uint64_t scan_start : {100, 101}) {
        ty::MailEvent mail = test::mail_event(scan_start);
        // Together with the addition below, each size becomes 2^62 + 2^61, about 6.9e18. That fits
        // into a signed 64-bit column, whose maximum is about 9.2e18, but the sum of two, about
        // 13.8e18, does not.
        mail.set_size(std::uint64_t{1} << 62);
        mail.set_milter_status(ty::MailEvent::MILTER_ACCEPT);
        mail.set_size(mail.size() + (std::uint64_t{1} << 61));
        EXPECT_FALSE(try_insert(*store, mail));
    }
    int alarms = 0;
    store->database_error.connect([&alarms](const std::exception_ptr&) { ++alarms; });
    ty::EventReportFilter filter;
    // The range is wide enough to take in both mails. With one of them outside it, the sum would
    // not overflow and the report would succeed.
    filter.set_from_timestamp(0);
    filter.set_to_timestamp(1000);
    filter.MutableExtension(ty::mail_report_filter)->set_load_total_stat(true);
    std::exception_ptr failure;
    bool done = false;
    store->load_report(filter, [&](const std::exception_ptr& error, ty::EventReport) {
        failure = error;
        done = true;
    });
    ASSERT_TRUE(test::run_until(io_, [&] { return done; }));
    test::run_ready(io_);
    EXPECT_EQ(cf_exception_ptr_text(failure), "Cannot execute statement: integer overflow");
    EXPECT_EQ(alarms, 0);
    EXPECT_EQ(store->current_version(), 0u);
    EXPECT_THAT(texts(cf_log_error), IsEmpty());
    EXPECT_EQ(load_all(*store).second.size(), 2);
}

// A reduction in several steps is one removal for the subscribers, with every id it deleted,
// told before the file is repacked.
TEST_F(event_store_test, a_reduction_is_announced_once_before_the_repack) {
    // Holds the ids of the stored events, oldest first. The file is larger than the minimum limit,
    // so setting that limit forces a reduction.
    const std::vector<std::uint64_t> stored = small_page_file_of_mails(dir_.path() / "events.db");
    auto store = open(dir_.path());
    const std::string repack = "Incident database: Repack database file";
    std::vector<ids_t> removals;
    bool repacked_first = false;
    store->events_removed.connect([&](const ids_t& ids) {
        removals.push_back(ids);
        // Looks at the log from inside the signal, the one moment at which the order can be seen.
        // The flag stays set once it is true, so a later signal cannot hide an early repack.
        repacked_first = repacked_first || testing::Value(texts(cf_log_debug), Contains(repack));
    });
    store->set_max_event_store_size(0);
    // The load is queued behind the new limit, so once it answers, the reduction is finished, and
    // the events it returns are those that survived.
    const auto [error, events] = load_all(*store);
    ASSERT_FALSE(error);

    // Proves that the reduction took at least two steps. In a single step one announcement would
    // be no achievement.
    EXPECT_THAT(texts(cf_log_debug),
                Contains(testing::HasSubstr("Incident database: Database size reducing [2]")));
    EXPECT_THAT(texts(cf_log_debug), Contains(repack));
    ASSERT_EQ(removals.size(), 1u);
    // Announcing first means that subscribers learn of the deletion without waiting for the
    // repack, which rewrites the whole file.
    EXPECT_FALSE(repacked_first);
    // The removed ids must be the oldest ones without a gap. If 1,000 were stored and 300 were
    // left, these would be the first 700.
    EXPECT_EQ(test::id_list(removals[0]),
              std::vector<std::uint64_t>(stored.begin(), stored.end() - events.size()));
}

// The events a size reduction deleted are announced even when a later step fails: that takes
// none of them back, and the limit is applied when it is tried again.
TEST_F(event_store_test, a_reduction_that_fails_half_way_announces_what_it_deleted) {
    test::faulty_vfs_t vfs;
    const std::vector<std::uint64_t> stored = small_page_file_of_mails(dir_.path() / "events.db");
    auto store = open(dir_.path());
    std::vector<std::uint64_t> announced;
    store->events_removed.connect([&announced](const ids_t& ids) {
        announced.insert(announced.end(), ids.begin(), ids.end());
    });
    // The first step commits; the second cannot open its journal.
    vfs.fail(test::faulty_vfs_t::open, SQLITE_OPEN_MAIN_JOURNAL, SQLITE_CANTOPEN, EMFILE, 1);
    store->set_max_event_store_size(0);
    ASSERT_TRUE(test::run_until(io_, [&] { return !texts(cf_log_warning).empty(); }));
    test::run_ready(io_);
    vfs.heal();
    EXPECT_THAT(texts(cf_log_warning),
                ElementsAre("Incident store: Size limit was not applied: Cannot execute "
                            "statement: unable to open database file"));
    // Guards the comparison that follows, which would also hold for an empty list.
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(announced,
              std::vector<std::uint64_t>(stored.begin(), stored.begin() + announced.size()));
    {
        test::sqlite_probe_t db(dir_.path() / "events.db");
        // The file and the announcements agree: each id that was announced is gone from the file,
        // and nothing else is missing.
        EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM event;"),
                  static_cast<std::int64_t>(stored.size() - announced.size()));
    }
    EXPECT_EQ(store->current_version(), 0u);

    const std::size_t first_round = announced.size();
    // Setting the same limit again is enough to repeat the reduction. It goes on from what the
    // first round left, so the ids it announces are added behind the earlier ones.
    store->set_max_event_store_size(0);
    ASSERT_TRUE(test::run_until(io_, [&] { return announced.size() > first_round; }));
    // Queued behind the reduction: once stored, the file has been repacked under the limit.
    test::store_mails(io_, *store, 1, 100000);
    EXPECT_THAT(texts(cf_log_warning), ::testing::SizeIs(1));
    test::sqlite_probe_t db(dir_.path() / "events.db");
    EXPECT_LE(db.scalar("PRAGMA page_count;"), 12800);
}

// A lowered limit that could not be put in force (the disk full when the reduction began, or
// when the file was to be repacked) is tried again before the first insert that comes once the
// retry interval has passed, without waiting for another revision, and stands once in force.
TEST_F(event_store_test, a_limit_that_was_not_applied_is_tried_again_before_a_later_insert) {
    test::faulty_vfs_t vfs;
    struct case_t {
        const char* name;
        // Decides which stage fails. A full disk for the journal stops the deletion itself, while
        // one for temporary files lets the deletion through and stops the repack, which builds its
        // copy in a temporary database.
        int full_files;  // the files that find the disk full
        std::chrono::steady_clock::duration retry_interval;
        std::vector<std::string> warnings;  // their beginnings
        bool retried;
    };
    const std::vector<std::string> not_applied = {"Incident store: Size limit was not applied: "};
    const std::vector<std::string> not_repacked = {
        "Incident database: Cannot repack database file: ",
        "Incident database: Size limit of 12800 pages is in force as "};
    const case_t cases[] = {
        {"reduction failed, interval passed", SQLITE_OPEN_MAIN_JOURNAL, std::chrono::seconds(0),
         not_applied, true},
        {"reduction failed, interval not passed", SQLITE_OPEN_MAIN_JOURNAL, std::chrono::hours(1),
         not_applied, false},
        {"repack failed, interval passed", SQLITE_OPEN_TEMP_DB, std::chrono::seconds(0),
         not_repacked, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        test::temp_dir_t dir;
        const fs::path file = event_store_t::database_file(dir.path(), 0);
        const std::vector<std::uint64_t> stored = small_page_file_of_mails(file);
        auto store = open(dir.path(), c.retry_interval);
        std::vector<std::uint64_t> removed;
        store->events_removed.connect([&removed](const ids_t& ids) {
            removed.insert(removed.end(), ids.begin(), ids.end());
        });
        log_->clear();
        vfs.fail(test::faulty_vfs_t::write, c.full_files, SQLITE_FULL, ENOSPC);
        store->set_max_event_store_size(0);
        // Waits for the full number of warnings, since a failed repack writes two and healing
        // between them could change the outcome.
        ASSERT_TRUE(test::run_until(
            io_, [&] { return texts(cf_log_warning).size() == c.warnings.size(); }));
        vfs.heal();
        // Kept to show that in the case without a retry nothing more is deleted after this point.
        const std::size_t removed_first = removed.size();

        // Space is back; no revision comes.
        EXPECT_FALSE(try_insert(*store, test::mail_event(100000)));
        EXPECT_FALSE(try_insert(*store, test::mail_event(100001)));
        test::run_ready(io_);
        const auto warnings = texts(cf_log_warning);
        // The retry must succeed quietly: no warning is added to those from the first attempt.
        ASSERT_EQ(warnings.size(), c.warnings.size());
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_EQ(warnings[i].rfind(c.warnings[i], 0), 0u) << warnings[i];
        }
        // Each attempt to apply the limit writes this line once, whether it succeeds or not, so
        // the count is the number of attempts.
        int reductions = 0;
        for (const std::string& text : texts(cf_log_debug)) {
            reductions += text.find("Reduce database file size") != std::string::npos;
        }
        // Once more before the first of the two inserts, and not again.
        EXPECT_EQ(reductions, c.retried ? 2 : 1);
        test::sqlite_probe_t db(file);
        if (c.retried) {
            EXPECT_LE(db.scalar("PRAGMA page_count;"), 12800);
            ASSERT_FALSE(removed.empty());
        } else {
            // Without a retry the file stays over the limit, yet both inserts were accepted: a
            // limit that could not be applied does not stop the store from taking events.
            EXPECT_GT(db.scalar("PRAGMA page_count;"), 12800);
            EXPECT_EQ(removed.size(), removed_first);
        }
        // Whatever was deleted was announced, oldest first.
        EXPECT_EQ(removed,
                  std::vector<std::uint64_t>(stored.begin(), stored.begin() + removed.size()));
        // The two late inserts are added to the stored mails and the announced removals are taken
        // off. A deletion that was not announced would break this sum.
        EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM event;"),
                  static_cast<std::int64_t>(stored.size() + 2 - removed.size()));
    }
}

// An event far beyond real mail is refused before it is queued, with its count in the Warning:
// nothing is deleted to make room for it and the events behind it are not held up.
TEST_F(event_store_test, an_event_beyond_real_mail_is_refused_before_anything_is_written) {
    struct case_t {
        const char* name;
        std::function<void(ty::MailEvent&)> shape;
        std::string reason;
    };
    const case_t cases[] = {
        {"rows",
         [](ty::MailEvent& mail) {
             // 100,000 recipients are one row each, and the rest of the mail takes three more,
             // which gives the 100,003 in the message.
             for (int i = 0; i < 100000; ++i)
                 mail.add_rcpt_to("");
         },
         "Event would take 100003 rows, at most 100000 are stored"},
        {"nesting",
         [](ty::MailEvent& mail) {
             auto* part = mail.add_mime_part();
             part->set_path("1");
             part->set_content_type("application/zip");
             ov::ScanReport* report = part->mutable_scan_report();
             report->set_object("archive");
             // The outermost report is level 1 and the loop adds levels 2 to 98, each inside the
             // one before.
             for (int level = 2; level <= 98; ++level) {
                 report = report->add_item();
                 report->set_object("level " + std::to_string(level));
             }
         },
         "Event nests scan reports 98 levels deep, at most 64 are stored"},
        {"message",
         [](ty::MailEvent& mail) {
             // One byte more than a reply can carry: the text, its key and a 4-byte length.
             const std::uint64_t body = ty::store::max_event_body_bytes() + 1;
             // The 5 bytes are a one-byte key and a four-byte length. Protobuf needs four bytes
             // for lengths from 2,097,152 to 268,435,455, so the sum holds while the bound lies in
             // that range. The check below would show if it no longer did.
             mail.set_incident_text(std::string(body - mail.ByteSizeLong() - 5, 'x'));
             EXPECT_EQ(mail.ByteSizeLong(), body);
         },
         "Event takes " + std::to_string(ty::store::max_event_body_bytes() + 1) +
             " bytes, at most " + std::to_string(ty::store::max_event_body_bytes()) +
             " fit into one message"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        test::temp_dir_t dir;
        auto store = open(dir.path());
        int removals = 0;
        store->events_removed.connect([&removals](const ids_t&) { ++removals; });
        // One ordinary mail is stored first, so there is something that could be lost if the store
        // tried to make room.
        test::store_mails(io_, *store, 1, 1);
        log_->clear();
        ty::MailEvent mail = test::mail_event(2);
        c.shape(mail);
        const std::exception_ptr failure = try_insert(*store, mail);
        test::run_ready(io_);
        EXPECT_EQ(cf_exception_ptr_text(failure), c.reason);
        EXPECT_THAT(texts(cf_log_warning),
                    ElementsAre("Incident store: Event was not stored: " + c.reason));
        EXPECT_EQ(removals, 0);
        EXPECT_EQ(load_all(*store).second.size(), 1);
    }

    // At the bound itself the event is stored and loads whole.
    auto store = open(dir_.path());
    ty::MailEvent deep = test::mail_event(3);
    auto* part = deep.add_mime_part();
    part->set_path("1");
    part->set_content_type("application/zip");
    ov::ScanReport* report = part->mutable_scan_report();
    report->set_object("level 1");
    // Level 1 is set above, so the loop ends with exactly the permitted depth.
    for (std::uint32_t level = 2; level <= ty::store::max_scan_report_depth; ++level) {
        report = report->add_item();
        report->set_object("level " + std::to_string(level));
    }
    EXPECT_FALSE(try_insert(*store, deep));
    const auto [error, events] = load_all(*store);
    ASSERT_EQ(events.size(), 1);
    // Comparing the serialized mails covers every nested level, so a report cut off at some depth
    // would be noticed.
    EXPECT_EQ(events[0].GetExtension(ty::mail_event).SerializeAsString(), deep.SerializeAsString());
}

// The size check measures what an event takes as rows, not as a message: many small repeated
// fields cost far more in the file. Such an event is refused while every stored event is kept.
TEST_F(event_store_test, an_event_too_large_as_rows_is_refused_before_anything_is_deleted) {
    // The file starts with 2,000 mails, so a store that made room before it checked the size would
    // have plenty to delete.
    small_page_file_of_mails(dir_.path() / "events.db", 2000, 1500);
    auto store = open(dir_.path());
    store->set_max_event_store_size(0);
    int removals = 0;
    store->events_removed.connect([&removals](const ids_t&) { ++removals; });
    // A small message: 90,000 empty recipients take about 180 kB as a message but megabytes as
    // rows, more than a quarter of the smallest limit (6.5 MB with 512-byte pages).
    ty::MailEvent mail = test::mail_event(5000);
    // 90,000 rows are still below the bound of 100,000 on the number of rows, so this mail is
    // refused for its size and not for its row count.
    for (int i = 0; i < 90000; ++i) {
        mail.add_rcpt_to("");
    }
    // An empty recipient is two bytes in the message, a key and a zero length, so 90,000 of them
    // take 180,000 bytes. The quarter is 1,638,400 bytes, and a check of the message size alone
    // would let the mail through.
    ASSERT_LT(mail.ByteSizeLong(), 512u * 12800 / 4);
    const std::exception_ptr failure = try_insert(*store, mail);
    test::run_ready(io_);
    EXPECT_EQ(cf_exception_ptr_text(failure), "Event does not fit into the database size limit");
    EXPECT_EQ(removals, 0);
    EXPECT_EQ(load_all(*store).second.size(), 2000);
}

}  // namespace
