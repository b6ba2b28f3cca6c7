// What one load may cost: its events must fit in one reply, repeated ids are read once, a load
// whose requester has gone is not run, and a remove or accept says when it is done.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>

#include "framework/error.h"
#include "store/event_database.h"
#include "store/reply_size.h"
#include "store/sqlite_database.h"
#include "support/event_ids.h"
#include "support/event_store_support.h"
#include "support/mail_events.h"
#include "support/recording_log.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"
#include "tallyd_client_ipc.pb.h"

namespace {

using ty::store::event_database_t;
using ty::store::sqlite_database_t;
using ids_t = event_database_t::ids_t;
using events_t = event_database_t::events_t;
using test::make_ids;
using ::testing::ElementsAre;

class silent_delegate_t : public event_database_t::delegate_t {
public:
    void on_database_error(const std::exception_ptr&) override {}
    void on_event_inserted(const ty::Event&) override {}
    void on_events_removed(const ids_t& ids) override {
        journal.push_back("removed " + std::to_string(ids.size()));
    }
    void on_events_accepted(const ids_t& ids) override {
        journal.push_back("accepted " + std::to_string(ids.size()));
    }
    std::vector<std::string> journal;
};

class event_load_bounds_test : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = test::recording_log_t::install();
        front_ = std::make_unique<event_database_t>(io_, &delegate_, file_);
    }

    struct loaded_t {
        bool called = false;
        std::exception_ptr error;
        events_t events;
    };

    event_database_t::events_callback_t keep(loaded_t& loaded) {
        return [&loaded](const std::exception_ptr& error, events_t events) {
            loaded.called = true;
            loaded.error = error;
            loaded.events = std::move(events);
        };
    }

    test::temp_dir_t dir_;
    boost::filesystem::path file_ = dir_.path() / "events.db";
    boost::asio::io_context io_;
    silent_delegate_t delegate_;
    std::shared_ptr<test::recording_log_t> log_;
    std::unique_ptr<event_database_t> front_;
};

TEST_F(event_load_bounds_test, repeated_ids_come_back_in_request_order) {
    test::store_mails(io_, *front_, 3);
    loaded_t loaded;
    front_->load_events(make_ids({3, 1, 3, 3, 2, 1, 3}), keep(loaded));
    ASSERT_TRUE(test::run_until(io_, [&] { return loaded.called; }));
    ASSERT_FALSE(loaded.error) << cf_exception_ptr_text(loaded.error);
    EXPECT_THAT(test::id_list(loaded.events), ElementsAre(3, 1, 3, 3, 2, 1, 3));
    // Every place of an id carries the whole event, the last one (moved there) included.
    for (int place : {2, 3, 6}) {
        EXPECT_EQ(loaded.events[place].SerializeAsString(), loaded.events[0].SerializeAsString());
    }
    EXPECT_EQ(loaded.events[5].SerializeAsString(), loaded.events[1].SerializeAsString());
    EXPECT_TRUE(loaded.events[6].HasExtension(ty::mail_event));
}

// A repeated id multiplies the reply, not the request: a few bytes more per repeat ask for the
// whole event again.
TEST_F(event_load_bounds_test, repeats_that_pass_one_frame_fail_with_the_size_error) {
    front_->set_max_event_store_size(1ul << 30);
    test::store_mails(io_, *front_, 1, 1000, 1 << 20);
    struct repeat_case_t {
        int repeats;
        bool fits;
    };
    for (const repeat_case_t& c : {repeat_case_t{63, true}, repeat_case_t{65, false}}) {
        SCOPED_TRACE(c.repeats);
        loaded_t loaded;
        front_->load_events(make_ids(std::vector<unsigned long>(c.repeats, 1)), keep(loaded));
        ASSERT_TRUE(test::run_until(io_, [&] { return loaded.called; }));
        if (c.fits) {
            EXPECT_FALSE(loaded.error) << cf_exception_ptr_text(loaded.error);
            EXPECT_EQ(loaded.events.size(), c.repeats);
        } else {
            EXPECT_EQ(cf_exception_ptr_error_code_value(loaded.error), ov::EC_BAD_MESSAGE_SIZE);
            EXPECT_EQ(cf_exception_ptr_text(loaded.error),
                      "load_events: Invalid IPC message size [ov.Error:7]");
            EXPECT_TRUE(loaded.events.empty());
        }
    }
}

TEST_F(event_load_bounds_test, a_load_is_not_run_once_its_requester_has_gone) {
    test::file_lock_t lock(file_);
    front_->insert_event(test::mail_event(1), nullptr);
    ASSERT_TRUE(lock.wait_for_writer());

    // Queued behind the stalled insert: each load names a requester that goes before the
    // worker reaches it, except the first and the last.
    std::vector<std::string> journal;
    auto live = std::make_shared<int>(0);
    auto gone = std::make_shared<int>(0);
    const std::weak_ptr<const void> live_requester = live;
    const std::weak_ptr<const void> gone_requester = gone;
    auto events_callback = [&journal](const char* name) {
        return [&journal, name](const std::exception_ptr&, events_t) { journal.push_back(name); };
    };
    front_->load_events(ty::EventFilter(), 0, 0, events_callback("live"), live_requester);
    front_->load_events(ty::EventFilter(), 0, 0, events_callback("by filter"), gone_requester);
    front_->load_events(make_ids({1}), events_callback("by ids"), gone_requester);
    front_->load_event_ids(
        ty::EventFilter(),
        [&journal](const std::exception_ptr&, ids_t) { journal.push_back("ids"); }, gone_requester);
    ty::EventReportFilter report_filter;
    report_filter.set_from_timestamp(0);
    report_filter.set_to_timestamp(1);
    front_->load_report(
        report_filter,
        [&journal](const std::exception_ptr&, ty::EventReport) { journal.push_back("report"); },
        gone_requester);
    front_->load_events(make_ids({1}), events_callback("without requester"));
    gone.reset();
    lock.release();

    ASSERT_TRUE(test::run_until(io_, [&] { return journal.size() >= 2; }));
    test::run_ready(io_);
    EXPECT_THAT(journal, ElementsAre("live", "without requester"));
}

TEST_F(event_load_bounds_test, remove_and_accept_complete_after_their_announcement) {
    test::store_mails(io_, *front_, 2);
    std::vector<std::string>& journal = delegate_.journal;
    auto done = [&journal](const char* name) {
        return [&journal, name](const std::exception_ptr& error) {
            journal.push_back(std::string(name) + " " + cf_exception_ptr_text(error));
        };
    };
    front_->accept_events(make_ids({1, 2}), done("accept done"));
    front_->remove_events(make_ids({1, 7}), done("remove done"));
    ASSERT_TRUE(test::run_until(io_, [&] { return journal.size() == 4; }));
    EXPECT_THAT(journal, ElementsAre("accepted 2", "accept done Success", "removed 2",
                                     "remove done Success"));

    // Still queued when the front stops: the completion says so instead of never coming.
    journal.clear();
    test::file_lock_t lock(file_);
    front_->insert_event(test::mail_event(5), nullptr);
    ASSERT_TRUE(lock.wait_for_writer());
    front_->remove_events(make_ids({2}), done("queued remove"));
    lock.release_during([&] { front_->stop(); }, std::chrono::milliseconds(300));
    ASSERT_TRUE(test::run_until(io_, [&] { return !journal.empty(); }));
    EXPECT_THAT(journal, ElementsAre("queued remove Invalid state [ov.Error:69]"));
}

// The row loader stops at the first event that passes the bound, so that a filter matching far
// more than one reply carries never holds more than about one reply.
TEST(event_load_bounds_size_test, loading_by_filter_stops_at_the_first_event_past_the_bound) {
    test::temp_dir_t dir;
    sqlite_database_t database((dir.path() / "events.db").string());
    std::uint64_t all = 0;
    for (int i = 0; i < 4; ++i) {
        database.begin_transaction();
        all += ty::store::listed_event_size(
            database.insert_mail_event(test::padded_mail_event(100 + i, 1000 * (i + 1))));
        database.commit_transaction();
    }
    struct bound_case_t {
        std::uint64_t limit;
        std::uint64_t max_bytes;
        std::size_t loaded;  // 0: refused
    };
    const bound_case_t cases[] = {
        {0, all, 4},
        {0, all - 1, 0},
        {2, all - 1, 2},  // the newest two fit: the limit ends the load first
    };
    for (const bound_case_t& c : cases) {
        SCOPED_TRACE(::testing::Message() << "limit " << c.limit << ", bound " << c.max_bytes);
        try {
            const auto events = database.load_events(ty::EventFilter(), c.limit, 0, c.max_bytes);
            EXPECT_EQ(static_cast<std::size_t>(events.size()), c.loaded);
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(c.loaded, 0u);
            EXPECT_EQ(e.code(), ov::EC_BAD_MESSAGE_SIZE);
        }
    }

    // The bound counts what the events add to a reply, key and length included.
    ty::ServerMessage reply;
    for (const ty::Event& event : database.load_events(ty::EventFilter(), 0, 0))
        *reply.add_events() = event;
    EXPECT_EQ(reply.ByteSizeLong(), all);
}

}  // namespace
