/*
 * Runs the event database on SQLite files in temporary directories and checks the order of its
 * results, what the files hold afterwards and how it behaves on failures. Requests are queued for
 * a worker, and their results reach the test only while it runs the io context on its own thread.
 * Insert and load callbacks and the delegate write to one journal, so a test queues requests,
 * waits for a number of entries and compares them in order. File locks, a faulty file system layer
 * and a fake room probe hold or fail the worker at chosen points. A file is mostly examined
 * directly after its front is closed.
 */
#include "store/event_database.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include "framework/error.h"
#include "store/event_shape.h"
#include "store/size_limit_error.h"
#include "support/event_ids.h"
#include "support/event_store_support.h"
#include "support/faulty_vfs.h"
#include "support/mail_events.h"
#include "support/recording_log.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"

namespace {

using ty::store::event_database_t;
using ids_t = event_database_t::ids_t;
using events_t = event_database_t::events_t;
using test::ids_text;
using test::make_ids;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Callbacks and delegate calls land in one journal, so that their order can be checked.
class journal_delegate_t : public event_database_t::delegate_t {
public:
    // Keeps a reference, so the journal must exist before the delegate and outlive it; the fixture
    // declares them in that order.
    explicit journal_delegate_t(std::vector<std::string>& journal) : journal_(journal) {}

    void on_database_error(const std::exception_ptr& error) override {
        // The exception itself is kept beside its text so that a test can rethrow it and check its
        // type.
        errors.push_back(error);
        journal_.push_back("error " + cf_exception_ptr_text(error));
    }
    void on_event_inserted(const ty::Event& event) override {
        // The whole event is copied for later checks, while the journal gets just the id to keep
        // the expected lists short.
        inserted.push_back(event);
        journal_.push_back("inserted " + std::to_string(event.event_id()));
    }
    void on_events_removed(const ids_t& ids) override {
        // One entry per call, not per id, so a test can see in which batches events were removed.
        removed.push_back(ids);
        journal_.push_back("removed " + ids_text(ids));
    }
    void on_events_accepted(const ids_t& ids) override {
        journal_.push_back("accepted " + ids_text(ids));
    }

    std::vector<std::exception_ptr> errors;
    std::vector<ty::Event> inserted;
    std::vector<ids_t> removed;

private:
    std::vector<std::string>& journal_;
};

// Members are destroyed in reverse order of declaration. The front comes last in the list and so
// goes first, while the delegate, the io context and the directory it works with still exist.
class event_database_test : public ::testing::Test {
protected:
    void SetUp() override { log_ = test::recording_log_t::install(); }

    // Opens whatever path file_ holds at the moment, so a test that wants a fresh database per
    // case changes file_ first. The front gets a plain pointer to the delegate and does not own
    // it.
    std::unique_ptr<event_database_t> open() {
        return std::make_unique<event_database_t>(io_, &delegate_, file_);
    }

    // Runs until the journal has `count` entries.
    void wait_for(std::size_t count) {
        // A failed assertion leaves this helper but not the calling test, which goes on to its own
        // comparison. The condition is "at least", so surplus entries that have already arrived
        // show up in that comparison and not here.
        ASSERT_TRUE(test::run_until(io_, [&] { return journal_.size() >= count; }))
            << "journal has " << journal_.size() << " of " << count << " entries";
    }

    event_database_t::insert_callback_t insert_callback(const std::string& name) {
        // The name is captured by value because the callback runs long after the call that made
        // it. A null error is written as "Success".
        return [this, name](const std::exception_ptr& error) {
            // The journal has no lock; it relies on callbacks running on the test's thread, which
            // is checked here.
            EXPECT_EQ(std::this_thread::get_id(), io_thread_);
            journal_.push_back(name + " " + cf_exception_ptr_text(error));
        };
    }

    event_database_t::events_callback_t events_callback(const std::string& name) {
        return [this, name](const std::exception_ptr& error, const events_t& events) {
            EXPECT_EQ(std::this_thread::get_id(), io_thread_);
            journal_.push_back(name + " " + cf_exception_ptr_text(error) + " [" + ids_text(events) +
                               "]");
            // Overwritten by each load, also by a failed one, so it shows the result of the latest
            // callback.
            last_events_ = events;
        };
    }

    // Inserts events one by one, each after the previous one was stored.
    void insert_mails(int count, std::size_t padding = 0) {
        // Needs an open front_. The journal is cleared afterwards so that the entries a test
        // counts are those of its own requests.
        test::store_mails(io_, *front_, count, 1000, padding);
        journal_.clear();
    }

    test::temp_dir_t dir_;
    // Built from dir_, which therefore has to be declared before it.
    boost::filesystem::path file_ = dir_.path() / "events.db";
    boost::asio::io_context io_;
    std::vector<std::string> journal_;
    journal_delegate_t delegate_{journal_};
    std::shared_ptr<test::recording_log_t> log_;
    // The fixture is constructed on the thread that runs the test body and the io context, so this
    // is the thread on which callbacks are expected.
    std::thread::id io_thread_ = std::this_thread::get_id();
    events_t last_events_;
    std::unique_ptr<event_database_t> front_;
};

TEST_F(event_database_test, results_arrive_posted_on_the_io_thread_in_request_order) {
    front_ = open();
    front_->insert_event(test::mail_event(100), insert_callback("mail"));
    front_->insert_event(test::make_termination(200), insert_callback("termination"));
    // With both numbers zero the load returns both events, newest first, as the journal below
    // shows.
    front_->load_events(ty::EventFilter(), 0, 0, events_callback("load"));
    front_->load_event_ids(
        ty::EventFilter(), [this](const std::exception_ptr& error, const ids_t& ids) {
            journal_.push_back("ids " + cf_exception_ptr_text(error) + " [" + ids_text(ids) + "]");
        });
    ty::EventReportFilter report_filter;
    // The call makes an empty mail filter present; the expected report then carries the mail
    // extension.
    report_filter.MutableExtension(ty::mail_report_filter);
    front_->load_report(
        report_filter, [this](const std::exception_ptr& error, ty::EventReport report) {
            journal_.push_back("report " + cf_exception_ptr_text(error) +
                               (report.HasExtension(ty::mail_report) ? " mail" : " none"));
        });
    // Nothing is ever called inline, even when the worker is quick.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The io context has not been run yet, so an entry here could only come from a callback called
    // directly by the front or its worker.
    EXPECT_THAT(journal_, IsEmpty());

    // Two inserts give two entries each, the callback and the notification; the two loads and the
    // report give one each, which makes seven.
    wait_for(7);
    EXPECT_THAT(journal_,
                ElementsAre("mail Success", "inserted 1", "termination Success", "inserted 2",
                            "load Success [2,1]", "ids Success [2,1]", "report Success mail"));
    ASSERT_EQ(delegate_.inserted.size(), 2u);
    EXPECT_EQ(delegate_.inserted[0].GetExtension(ty::mail_event).scan_start(), 100u);
    EXPECT_EQ(delegate_.inserted[1].tag(), ty::EVENT_UNEXPECTED_APP_TERMINATION);
    // The insert queued before the load is seen by it.
    ASSERT_EQ(last_events_.size(), 2);
    // Index 1 is the first mail, because the list starts with the newest event.
    EXPECT_EQ(last_events_[1].GetExtension(ty::mail_event).mail_from(), "sender@example.org");
}

// Results of inserts queued back to back travel to the io thread together; a callback that
// throws must not take the results behind it along.
TEST_F(event_database_test, a_run_of_inserts_loses_no_result_to_a_throwing_callback) {
    front_ = open();
    constexpr int count = 100;
    for (int i = 0; i < count; ++i) {
        auto record = insert_callback("mail " + std::to_string(i));
        // The entry is written before the throw, so the journal shows that the callback ran even
        // where it fails. With a count of 100 the throwing ones are 0 and 50.
        front_->insert_event(test::mail_event(1000 + i), [record, i](const std::exception_ptr& e) {
            record(e);
            if (i == 0 || i == count / 2) {
                throw std::runtime_error("callback failed");
            }
        });
    }
    front_->load_event_ids(ty::EventFilter(),
                           [this](const std::exception_ptr& error, const ids_t& ids) {
                               journal_.push_back("ids " + cf_exception_ptr_text(error) + " " +
                                                  std::to_string(ids.size()));
                           });

    int thrown = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // 100 callback entries, 98 notifications, since two are lost with their throwing callbacks,
    // and one entry for the ids: 2 * 100 - 1 = 199.
    while (journal_.size() < 2 * count - 1 && std::chrono::steady_clock::now() < deadline) {
        try {
            // A context that ran out of work stays stopped until it is restarted, and the worker
            // may post more after that moment.
            io_.restart();
            // The exception of a callback leaves through this call. Running one handler at a time
            // for a short while lets the loop count it, go on with the next result and still watch
            // the deadline.
            io_.run_one_for(std::chrono::milliseconds(20));
        } catch (const std::runtime_error&) {
            ++thrown;
        }
    }
    EXPECT_EQ(thrown, 2);
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) {
        // A callback that threw leaves its own notification behind with it.
        expected.push_back("mail " + std::to_string(i) + " Success");
        if (i != 0 && i != count / 2) {
            // A new database numbers its events from 1, so mail i gets id i + 1; the notifications
            // missing from the list are those for 1 and 51.
            expected.push_back("inserted " + std::to_string(i + 1));
        }
    }
    // All 100 events are stored, including the two whose callbacks threw: what a callback does has
    // no effect on the data.
    expected.push_back("ids Success " + std::to_string(count));
    EXPECT_EQ(journal_, expected);
}

TEST_F(event_database_test, remove_and_accept_report_the_requested_ids) {
    struct case_t {
        const char* name;
        bool remove;
        std::initializer_list<unsigned long> ids;
        const char* reported;
        const char* left;  // events that load afterwards, accepted ones marked with '+'
    };
    // The delegate is told the ids as they were requested, so the unknown 99 is reported too and
    // an empty request gives an empty report. What really changed is seen in the last column.
    const case_t cases[] = {
        {"remove one and an unknown id", true, {1, 99}, "removed 1,99", "2"},
        {"remove nothing", true, {}, "removed ", "2,1"},
        {"accept one and an unknown id", false, {2, 99}, "accepted 2,99", "2+,1"},
        {"accept nothing", false, {}, "accepted ", "2,1"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works in its own directory, which is removed at the end of the round.
        test::temp_dir_t dir;
        file_ = dir.path() / "events.db";
        front_ = open();
        insert_mails(2);
        if (c.remove) {
            front_->remove_events(make_ids(c.ids));
        } else {
            front_->accept_events(make_ids(c.ids));
        }
        // Queued behind the change, so the load sees its effect and no waiting is needed between
        // the two.
        front_->load_events(ty::EventFilter(), 0, 0, events_callback("load"));
        wait_for(2);
        EXPECT_EQ(journal_[0], c.reported);
        std::string left;
        for (const ty::Event& event : last_events_) {
            // Builds a text such as "2+,1": newest first, a plus sign after an accepted event.
            left += (left.empty() ? "" : ",") + std::to_string(event.event_id()) +
                    (event.is_accepted() ? "+" : "");
        }
        EXPECT_EQ(left, c.left);
        // The front must be closed before the directory of this round goes away.
        front_.reset();
        journal_.clear();
    }
}

TEST_F(event_database_test, load_by_ids_keeps_order_and_fails_whole_on_a_missing_id) {
    front_ = open();
    insert_mails(2);

    // An id asked for twice is returned twice, and the order is that of the request and not that
    // of the database.
    front_->load_events(make_ids({2, 1, 2}), events_callback("found"));
    front_->load_events(make_ids({1, 42}), events_callback("missing"));
    // The failed load makes two entries, one from its callback and one from the delegate; the
    // successful load makes one.
    wait_for(3);
    EXPECT_THAT(journal_, ElementsAre("found Success [2,1,2]", "missing No such event: 42 []",
                                      "error No such event: 42"));
    // Event 1 exists, but it is not handed out as a partial result when 42 is missing.
    EXPECT_TRUE(last_events_.empty());
}

// The event row is already written when the mail row fails: the insert must be rolled back as a
// whole, and the next insert must find no transaction left open.
TEST_F(event_database_test, a_failed_insert_is_rolled_back_and_reported_to_callback_then_delegate) {
    front_ = open();
    // The trigger needs the mail table, so it is added through a second connection after the
    // database was opened. RAISE(FAIL) stops the statement but keeps earlier changes and leaves
    // the transaction open, so undoing the event row is left to the store.
    test::sqlite_probe_t(file_).exec(
        "CREATE TRIGGER refuse_mail BEFORE INSERT ON mail_event WHEN NEW.scan_start = 666 "
        "BEGIN SELECT RAISE(FAIL, 'refused'); END;");
    front_->insert_event(test::mail_event(666), insert_callback("bad"));
    front_->insert_event(test::mail_event(100), insert_callback("good"));
    front_->load_event_ids(
        ty::EventFilter(), [this](const std::exception_ptr& error, const ids_t& ids) {
            journal_.push_back("ids " + cf_exception_ptr_text(error) + " [" + ids_text(ids) + "]");
        });
    // The failed insert gives two entries, the good one two and the ids one.
    wait_for(5);
    ASSERT_EQ(delegate_.inserted.size(), 1u);
    // Taken from the notification and not written as a number, because the test makes no claim
    // about whether a failed insert uses up an id.
    const std::string id = std::to_string(delegate_.inserted[0].event_id());
    EXPECT_THAT(journal_, ElementsAre("bad Cannot execute statement: refused",
                                      "error Cannot execute statement: refused", "good Success",
                                      "inserted " + id, "ids Success [" + id + "]"));
}

TEST_F(event_database_test, full_file_announces_removed_ids_oldest_first_then_stores) {
    // The page size is fixed when a database is created, so the file has to be prepared before the
    // front opens it. Small pages keep the limit low: 12,800 * 512 = 6,553,600 bytes.
    test::create_small_page_file(file_);
    front_ = open();
    front_->set_max_event_store_size(0);  // the minimum: 12,800 pages of 512 bytes

    // About 60 KB each: the file is full after roughly a hundred of them.
    const std::size_t padding = 60000;
    unsigned long stored = 0;
    // An insert ends with either an "inserted" or an "error" entry, both of which come after its
    // callback. Searching backwards from position 0 tests for a prefix.
    const auto settled = [this] {
        return !journal_.empty() && (journal_.back().rfind("inserted ", 0) == 0 ||
                                     journal_.back().rfind("error ", 0) == 0);
    };
    while (delegate_.removed.empty()) {
        ASSERT_LT(stored, 400u) << "the size limit was never reached";
        // Cleared in each round so that the wait looks at this insert alone; after the loop the
        // journal holds just the round in which events were removed.
        journal_.clear();
        front_->insert_event(test::padded_mail_event(stored + 1, padding),
                             insert_callback("insert"));
        ASSERT_TRUE(test::run_until(io_, settled));
        ASSERT_TRUE(delegate_.errors.empty()) << journal_.back();
        // Counts successful inserts, so it equals the id of the newest event in this new database.
        ++stored;
    }
    // The ids removed to make room come first and oldest first, then the insert succeeds.
    ASSERT_GE(journal_.size(), 3u);
    EXPECT_EQ(journal_[journal_.size() - 2], "insert Success");
    EXPECT_EQ(journal_.back(), "inserted " + std::to_string(stored));
    // Runs on across the batches, so removed ids must be 1, 2, 3 and so on without a gap. After
    // the loop it is one past the last removed id: if 1 to 5 were removed it is 6, which must then
    // be the oldest event left.
    unsigned long expected = 1;
    for (const ids_t& ids : delegate_.removed) {
        for (unsigned long id : ids) {
            EXPECT_EQ(id, expected++);
        }
    }
    EXPECT_TRUE(delegate_.errors.empty());

    front_.reset();
    test::sqlite_probe_t db(file_);
    // The limit is checked on the closed file, in pages, which is the unit it was set up in.
    EXPECT_LE(db.scalar("PRAGMA page_count;"), 12800);
    // Compares the announced removals with the real content: the events up to here are gone and
    // none beyond them.
    EXPECT_EQ(db.scalar("SELECT MIN(event_id) FROM event;"), static_cast<std::int64_t>(expected));
    EXPECT_EQ(db.scalar("SELECT MAX(event_id) FROM event;"), static_cast<std::int64_t>(stored));
}

TEST_F(event_database_test, an_event_over_a_quarter_of_the_size_limit_is_refused_first) {
    struct case_t {
        const char* name;
        // Tells a front that never received a size from one that was given 0; both must behave
        // alike.
        bool configure;
        unsigned long limit;
        std::size_t padding;
        bool stored;
    };
    // With 512-byte pages: no configured size means 12,800 pages (a quarter is 1,638,400
    // bytes); 40,000,000 bytes give a quarter of 10,000,000.
    const case_t cases[] = {
        {"no size configured, 2 MB event", false, 0, 2000000, false},
        {"size 0 configured, 2 MB event", true, 0, 2000000, false},
        {"40 MB configured, 2 MB event", true, 40000000, 2000000, true},
        {"no size configured, 1.5 MB event", false, 0, 1500000, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        test::temp_dir_t dir;
        file_ = dir.path() / "events.db";
        test::create_small_page_file(file_);
        front_ = open();
        if (c.configure) {
            front_->set_max_event_store_size(c.limit);
        }
        // Three small events with ids 1 to 3 are there to show that nothing is removed to make
        // room for an event that is refused.
        insert_mails(3);

        // 2,000,000 bytes are over the quarter of 1,638,400 and are refused, 1,500,000 are below
        // it and are stored. With 40,000,000 configured the larger one is far below its quarter.
        front_->insert_event(test::padded_mail_event(5000, c.padding), insert_callback("large"));
        front_->load_event_ids(ty::EventFilter(),
                               [this](const std::exception_ptr&, const ids_t& ids) {
                                   journal_.push_back("ids " + ids_text(ids));
                               });
        if (c.stored) {
            wait_for(3);
            // The new event gets id 4 and the three older ones stay, so the limit was not reached
            // in the accepted cases.
            EXPECT_THAT(journal_, ElementsAre("large Success", "inserted 4", "ids 4,3,2,1"));
        } else {
            wait_for(3);
            const std::string text = "Event does not fit into the database size limit";
            EXPECT_THAT(journal_, ElementsAre("large " + text, "error " + text, "ids 3,2,1"));
            ASSERT_EQ(delegate_.errors.size(), 1u);
            // The journal shows only the text; rethrowing checks that the error has the type
            // callers can catch.
            EXPECT_THROW(std::rethrow_exception(delegate_.errors[0]),
                         ty::store::event_cannot_fit_error_t);
        }
        // Checked for both outcomes. For a refused event it shows that the size is judged before
        // older events are given up.
        EXPECT_TRUE(delegate_.removed.empty());
        front_.reset();
        journal_.clear();
        // The delegate serves all cases, so its errors are emptied for the next one, which expects
        // exactly one or none.
        delegate_.errors.clear();
    }
}

// The room a repack finds, as the test sets it; counts how often it is asked (on the worker).
struct fake_room_t {
    // Atomic because the worker reads the flag and raises the counter while the test thread
    // changes the one and reads the other.
    std::atomic<bool> enough{false};
    std::atomic<int> asked{0};

    ty::store::room_probe_t probe() {
        // The function keeps a pointer to this object, which must therefore outlive the front that
        // uses it. The path is ignored.
        return [this](const std::string&) {
            ++asked;
            ty::store::file_system_room_t room;
            room.device = 1;
            // Either 2 to the power of 50 bytes, far more than these files need, or nothing at
            // all.
            room.available_bytes = enough ? std::uint64_t{1} << 50 : 0;
            return room;
        };
    }
};

// A repack that failed on a full disk is tried again only once there is room for it, however
// much mail comes meanwhile, and its failure is a Warning once. Once the disk has room again it
// is done once, and the limit stands.
TEST_F(event_database_test, a_repack_that_found_no_room_waits_for_room_and_warns_once) {
    using namespace std::chrono_literals;
    test::faulty_vfs_t vfs;
    // Prepared before the front is opened, and larger than the limit set later, so that a repack
    // is needed at all.
    test::small_page_file_of_mails(file_);
    fake_room_t room;
    const auto retry_interval = 10ms;
    // Declared after the file system layer it uses, so that it goes first.
    auto front =
        std::make_unique<event_database_t>(io_, &delegate_, file_, retry_interval, room.probe());
    // The lowest limit again, 6,553,600 bytes, here compared with the size of the file itself.
    const std::uintmax_t limit_bytes = 12800 * 512;
    const auto attempts = [this] {
        // The debug message is the test's view of the worker: its count is the number of repacks
        // begun since the log was cleared.
        return log_->count(cf_log_debug, "Incident database: Repack database file");
    };
    const auto warnings = [this] { return log_->texts(cf_log_warning); };
    std::uint64_t next_mail = 100000;
    // Mail that comes when a retry is due, `intervals` times.
    const auto mail_after_the_interval = [&](int intervals, int mails) {
        for (int i = 0; i < intervals; ++i) {
            // Twice the interval, so that a retry is surely due when the next mail arrives.
            std::this_thread::sleep_for(2 * retry_interval);
            test::store_mails(io_, *front, mails, next_mail);
            // Moves on by the number of mails stored, so later batches do not start from the same
            // number again.
            next_mail += mails;
        }
    };

    // The copy finds the disk full.
    vfs.fail(test::faulty_vfs_t::write, SQLITE_OPEN_TEMP_DB, SQLITE_FULL, ENOSPC);
    // Cleared before the size is set, so the counts below include what the new limit causes and
    // nothing from opening the file.
    log_->clear();
    front->set_max_event_store_size(0);
    // Two warnings mark the end of the first attempt: one for the failed repack and one for the
    // limit that is in force with a reservation.
    ASSERT_TRUE(test::run_until(io_, [&] { return warnings().size() == 2; }));
    mail_after_the_interval(20, 3);
    // The probe was asked at least once per interval, so the single attempt below is due to the
    // missing room and not to a timer that never fired.
    EXPECT_GE(room.asked, 20) << "the retry was not due while mail flowed";
    EXPECT_EQ(attempts(), 1);
    EXPECT_EQ(vfs.failures(), 1);
    // The failed copy has left the database at its old size.
    EXPECT_GT(boost::filesystem::file_size(file_), limit_bytes);

    // The disk seems to have room, but the copy fails all the same: one more attempt, at Debug.
    room.enough = true;
    mail_after_the_interval(1, 1);
    EXPECT_EQ(attempts(), 2);
    EXPECT_EQ(vfs.failures(), 2);
    // Both failures are logged, yet the warnings at the end hold only the first; the repeat is
    // reported at a lower level.
    EXPECT_EQ(log_->starting_with("Incident database: Cannot repack database file: ").size(), 2u);

    // With the writes working again, the next mail after the interval is enough to start the
    // repack that succeeds.
    vfs.heal();
    mail_after_the_interval(1, 1);
    EXPECT_EQ(attempts(), 3);
    EXPECT_LE(boost::filesystem::file_size(file_), limit_bytes);
    EXPECT_TRUE(
        log_->contains(cf_log_info, "Incident database: Size limit of 12800 pages is in force"));
    // In force: nothing is pending any more.
    const int asked = room.asked;
    mail_after_the_interval(5, 3);
    EXPECT_EQ(room.asked, asked);
    EXPECT_EQ(attempts(), 3);

    const auto warned = warnings();
    // Counted over the whole test since the log was cleared: the retries added no further warning.
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[0],
              "Incident database: Cannot repack database file: Cannot execute statement: No space "
              "left on device");
    // Only the beginning is compared, as the rest of the message is not pinned by this test.
    EXPECT_EQ(warned[1].rfind("Incident database: Size limit of 12800 pages is in force as ", 0),
              0u)
        << warned[1];
    // A repack that fails is a matter for the log and is not reported to the delegate as a
    // database error.
    EXPECT_TRUE(delegate_.errors.empty());
}

// Events handed over for storing are stored before the worker stops; everything else queued is
// refused, and nothing reaches the delegate or an insert callback any more.
TEST_F(event_database_test, stopping_stores_the_queued_events_and_refuses_the_rest) {
    front_ = open();
    test::file_lock_t lock(file_);

    // The first insert waits in its COMMIT until the lock goes; the rest queue behind it.
    front_->insert_event(test::mail_event(1), insert_callback("running"));
    // Makes sure that the worker has taken the first insert before the others are queued, so that
    // it is known which request is running and which ones wait.
    ASSERT_TRUE(lock.wait_for_writer());
    front_->insert_event(test::mail_event(2), insert_callback("queued insert"));
    front_->load_events(ty::EventFilter(), 0, 0, events_callback("queued load"));
    front_->remove_events(make_ids({1}));
    // An insert without a callback is allowed and must be stored like the others.
    front_->insert_event(test::make_termination(3), nullptr);

    // Stopping has to wait for the insert that is held up by the lock, so the lock is released
    // while stop() runs; calling it with the lock held would leave the worker waiting. The result
    // is the number of events that could not be stored.
    const std::size_t lost = lock.release_during([this] { return front_->stop(); });
    front_.reset();
    EXPECT_EQ(lost, 0u);

    wait_for(1);
    // Runs whatever else has been posted, so that an unwanted callback or notification would be in
    // the journal before it is compared.
    test::run_ready(io_);
    const std::string refused = cf_exception_ptr_text(
        cf_error_code_to_exception_ptr(ov::make_error_code(ov::EC_INVALID_STATE)));
    // One entry for five requests: the inserts are stored silently, the removal is dropped
    // silently, and the load alone gets an answer.
    EXPECT_THAT(journal_, ElementsAre("queued load " + refused + " []"));
    EXPECT_TRUE(delegate_.inserted.empty());
    EXPECT_TRUE(delegate_.removed.empty());

    // Every event is stored; the removal queued between them never ran.
    test::sqlite_probe_t db(file_);
    // Mails 1 and 2 and the termination. Had the removal of event 1 run, two would be left.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM event;"), 3);
}

// A front given up for another file hands its queued events over instead of storing them.
TEST_F(event_database_test, handing_over_returns_the_queued_events_in_order) {
    front_ = open();
    test::file_lock_t lock(file_);
    front_->insert_event(test::mail_event(1), insert_callback("running"));
    ASSERT_TRUE(lock.wait_for_writer());
    front_->insert_event(test::mail_event(2), insert_callback("queued mail"));
    front_->load_events(make_ids({1}), events_callback("queued load"));
    front_->insert_event(test::make_termination(3), insert_callback("queued termination"));

    // As with stopping, the running insert must be able to finish, so the lock goes while the call
    // is waiting.
    std::vector<event_database_t::queued_insert_t> queued =
        lock.release_during([this] { return front_->hand_over(); });
    front_.reset();

    // The running insert is not among them, because the worker had already begun it; the queued
    // load is refused and not handed over.
    ASSERT_EQ(queued.size(), 2u);
    // Asking for the wrong alternative of the variant throws, so this checks the kind of the event
    // as well as its place: 2 and 3 are the numbers given when they were queued.
    EXPECT_EQ(std::get<ty::MailEvent>(queued[0].event).scan_start(), 2u);
    EXPECT_EQ(std::get<ty::UnexpectedAppTermination>(queued[1].event).timestamp(), 3u);
    // The callback came back with its event and still works without the front. It writes to the
    // journal at once, ahead of the refusal of the load, which waits until the io context is run
    // below.
    queued[1].callback(nullptr);
    wait_for(2);
    const std::string refused = cf_exception_ptr_text(
        cf_error_code_to_exception_ptr(ov::make_error_code(ov::EC_INVALID_STATE)));
    EXPECT_THAT(journal_,
                ElementsAre("queued termination Success", "queued load " + refused + " []"));
    test::sqlite_probe_t db(file_);
    // Only the insert that was running has reached this file; storing the others is now up to
    // whoever took them over.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM event;"), 1);
}

// Inserts taken over from a front that was given up must not hold up the requests of the one
// that takes them: those go first, and inserts that come meanwhile queue behind the taken ones.
TEST_F(event_database_test, taken_over_inserts_wait_behind_the_own_requests_in_their_order) {
    front_ = open();
    test::file_lock_t lock(file_);
    front_->insert_event(test::mail_event(1), insert_callback("running"));
    // With the worker held in its first insert, the requests below are all queued before it can
    // choose the next one.
    ASSERT_TRUE(lock.wait_for_writer());

    const auto taken_over = [this](auto event, const std::string& name) {
        event_database_t::queued_insert_t insert;
        // The shape is measured first, since the event is moved away in the next step.
        insert.shape = ty::store::measure_event(event);
        insert.event = std::move(event);
        insert.callback = insert_callback(name);
        front_->insert_event(std::move(insert));
    };
    taken_over(test::mail_event(2), "taken mail");
    front_->load_event_ids(
        ty::EventFilter(), [this](const std::exception_ptr& error, const ids_t& ids) {
            journal_.push_back("ids " + cf_exception_ptr_text(error) + " [" + ids_text(ids) + "]");
        });
    taken_over(test::make_termination(3), "taken termination");
    front_->insert_event(test::mail_event(4), insert_callback("new mail"));
    // Queued last, but it overtakes the new mail, which waits behind the taken inserts. It
    // therefore returns event 1 alone.
    front_->load_events(ty::EventFilter(), 0, 0, events_callback("load"));
    lock.release();

    // Four inserts with two entries each and two loads with one each.
    wait_for(10);
    EXPECT_THAT(journal_,
                ElementsAre("running Success", "inserted 1", "ids Success [1]", "load Success [1]",
                            "taken mail Success", "inserted 2", "taken termination Success",
                            "inserted 3", "new mail Success", "inserted 4"));
    ASSERT_EQ(delegate_.inserted.size(), 4u);
    // The ids follow the order of storing, so the content is compared too: places 1 and 3 must be
    // the taken mail and the new one.
    EXPECT_EQ(delegate_.inserted[1].GetExtension(ty::mail_event).scan_start(), 2u);
    EXPECT_EQ(delegate_.inserted[3].GetExtension(ty::mail_event).scan_start(), 4u);
}

TEST_F(event_database_test, refused_requests_carry_the_invalid_state_code) {
    front_ = open();
    test::file_lock_t lock(file_);
    front_->insert_event(test::mail_event(1), nullptr);
    ASSERT_TRUE(lock.wait_for_writer());
    // Starts out null and so doubles as the sign that the callback has run.
    std::exception_ptr refused;
    front_->load_event_ids(ty::EventFilter(),
                           [&refused](const std::exception_ptr& error, const ids_t& ids) {
                               EXPECT_TRUE(ids.empty());
                               refused = error;
                           });
    // Destroying the front without calling stop() refuses waiting requests as well. It too has to
    // wait for the running insert, hence the release during the call.
    lock.release_during([this] { front_.reset(); });
    // The refusal is posted to the io context and arrives after the front is gone, so the context
    // and the captured variable must outlive it.
    ASSERT_TRUE(test::run_until(io_, [&] { return refused != nullptr; }));
    // Compares the code and not the text, as callers would do to tell a refusal from a database
    // failure.
    EXPECT_EQ(cf_exception_ptr_error_code_value(refused), ov::EC_INVALID_STATE);
}

}  // namespace
