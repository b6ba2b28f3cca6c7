/*
 * Checks what the event store writes to its SQLite file and what it reads back. A typical test
 * inserts a mail or termination event through the fixture, which commits it, then compares the
 * event returned by the insert, the event loaded by id and the raw rows seen by a probe on the
 * same path. Other tests cover the query text built from a filter, filtered loads, deletion, and
 * how failures are told apart by exception type. Several of them rely on a new database numbering
 * its events from 1, so the order of inserts decides the ids they expect.
 */
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "event.pb.h"
#include "store/sqlite_database.h"
#include "store/sqlite_error.h"
#include "support/event_ids.h"
#include "support/mail_events.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"
#include "tallyd_client_ipc.pb.h"

namespace {

using google::protobuf::util::MessageDifferencer;
using ty::store::make_event_query;
using ty::store::sqlite_database_t;
using ty::store::sqlite_error_t;
using strings_t = std::vector<std::string>;

// Takes back what the store does not keep of a scan report (see test::fill_scan_report).
void clear_unstored(ov::ScanReport& r) {
    // A field that starts being stored has to leave this list; otherwise the loaded event carries
    // it while the expected one does not, and the comparison fails.
    r.clear_compressed_size();
    r.clear_cloud();
    r.clear_log();
    r.clear_packer_type();
    r.clear_archive_type();
    r.clear_se_version();
    r.clear_core_engine_version();
    r.clear_virus_records();
    r.clear_base_stamp();
    r.clear_fork_pid();
    // Reports nest, so the same fields are cleared at each depth, down to a payload inside a.exe
    // inside invoice.zip.
    for (ov::ScanReport& item : *r.mutable_item())
        clear_unstored(item);
}

// Presence counts in this comparison: an optional field set to its default value differs from an
// absent one, so an empty string is not taken for a missing one.
void expect_equal(const google::protobuf::Message& actual,
                  const google::protobuf::Message& expected) {
    std::string difference;
    MessageDifferencer differencer;
    // Has to be set up before Compare runs. Expected is the first argument there, so the text
    // reads as the change from expected to actual, and a field that actual lacks shows as deleted.
    differencer.ReportDifferencesToString(&difference);
    EXPECT_TRUE(differencer.Compare(expected, actual)) << difference;
}

class event_rows_test : public ::testing::Test {
protected:
    // Runs one insert in its own transaction, committed before the return so that a probe can see
    // the rows. If the insert throws, the commit is skipped and the transaction stays open, so a
    // test that expects a failure has to manage the transaction itself.
    ty::Event insert(const ty::MailEvent& m) {
        database.begin_transaction();
        ty::Event event = database.insert_mail_event(m);
        database.commit_transaction();
        return event;
    }
    ty::Event insert(const ty::UnexpectedAppTermination& t) {
        database.begin_transaction();
        ty::Event event = database.insert_termination(t);
        database.commit_transaction();
        return event;
    }

    // Declaration order matters: path is built from dir, and database from path. Destruction runs
    // in reverse, so the database closes before its directory object goes.
    test::temp_dir_t dir;
    std::string path = dir / "events.db";
    sqlite_database_t database{path};
};

TEST_F(event_rows_test, rich_mail_event_survives_insert_and_load) {
    const ty::MailEvent sent = test::every_field_mail_event();
    const ty::Event stored = insert(sent);
    EXPECT_EQ(stored.event_id(), 1u);
    EXPECT_EQ(stored.tag(), ty::EVENT_MAIL);
    EXPECT_EQ(stored.timestamp(), 1700000000u);
    EXPECT_TRUE(stored.is_incident());
    EXPECT_FALSE(stored.is_accepted());
    // The event returned by the insert still carries the whole message, including the scan report
    // fields that never reach the database.
    expect_equal(stored.GetExtension(ty::mail_event), sent);

    // The loaded event should equal the returned one except for the unstored scan report fields,
    // so those are cleared in a copy.
    ty::Event expected = stored;
    ty::MailEvent* m = expected.MutableExtension(ty::mail_event);
    clear_unstored(*m->mutable_mime_part(0)->mutable_scan_report());
    expect_equal(database.load_event(stored.event_id()), expected);

    // The rows as SQLite holds them.
    test::sqlite_probe_t probe(path);
    // The self-join shows each report beside its parent, and LEFT JOIN keeps the root, which has
    // none. Ordering by id also pins the insert order: a report's children come before its next
    // sibling, so payload precedes b.txt.
    EXPECT_EQ(probe.rows("SELECT r.object, COALESCE(p.object, '-') FROM scan_report r LEFT JOIN "
                         "(SELECT scan_report_id AS id, object FROM scan_report) p "
                         "ON p.id = r.parent_id ORDER BY r.scan_report_id;"),
              (std::vector<strings_t>{{"invoice.zip", "-"},
                                      {"invoice.zip/a.exe", "invoice.zip"},
                                      {"invoice.zip/a.exe/payload", "invoice.zip/a.exe"},
                                      {"invoice.zip/b.txt", "invoice.zip"}}));
    // Categories 3 and 12 give 8 + 4096 = 4104; a URL without categories holds NULL, not 0.
    EXPECT_EQ(probe.column("SELECT COALESCE(category_mask, 'NULL') FROM url ORDER BY url_id;"),
              (strings_t{"4104", "NULL"}));
    EXPECT_EQ(probe.column("SELECT recipient_email FROM rcpt_to ORDER BY recipient_id;"),
              (strings_t{"bob@example.net", "carol@example.net"}));
    EXPECT_EQ(probe.rows("SELECT smtp_status, bcc_status, milter_status FROM mail_event;"),
              (std::vector<strings_t>{{"4", "2", "3"}}));
}

TEST_F(event_rows_test, optional_parts_stay_absent) {
    ty::MailEvent m = test::bare_mail_event(5);
    m.set_incident_text("");  // present but empty: no incident
    ty::MailEvent::MimePart* part = m.add_mime_part();
    part->set_path("1");
    part->set_content_type("text/plain");
    const ty::Event stored = insert(m);
    EXPECT_FALSE(stored.is_incident());

    const ty::Event loaded = database.load_event(stored.event_id());
    EXPECT_FALSE(loaded.is_incident());
    // The empty incident_text must come back as present, although it does not make the event an
    // incident.
    expect_equal(loaded.GetExtension(ty::mail_event), m);
    test::sqlite_probe_t probe(path);
    EXPECT_EQ(probe.value("SELECT COUNT(*) FROM spam_report;"), "0");
    EXPECT_EQ(probe.value("SELECT COUNT(*) FROM scan_report;"), "0");
}

TEST_F(event_rows_test, strings_end_at_a_nul_byte) {
    ty::MailEvent m = test::bare_mail_event(5);
    // The explicit length of 24 (17 characters, the NUL, then 6) keeps the tail in the string;
    // without it the constructor would stop at the NUL and the test would prove nothing.
    m.set_mail_from(std::string("alice@example.org\0hidden", 24));
    const ty::Event stored = insert(m);
    EXPECT_EQ(database.load_event(stored.event_id()).GetExtension(ty::mail_event).mail_from(),
              "alice@example.org");
}

// Categories are bits combined with OR: a repeat never carries into the next category.
TEST_F(event_rows_test, url_categories_are_stored_as_a_mask) {
    struct case_t {
        std::vector<ov::UrlCategory> sent;
        const char* mask;
        std::vector<int> loaded;
    };
    // Each category sets the bit of its own number, and loading lists the set bits in ascending
    // order, so the order sent is lost. Adding instead of OR would turn the repeated category 3
    // into 8 + 8 = 16, which reads back as category 4.
    const case_t cases[] = {
        {{ov::UC_ADULT_CONTENT, ov::UC_SOCIAL_NETWORKS}, "4104", {3, 12}},
        {{ov::UC_SOCIAL_NETWORKS, ov::UC_ADULT_CONTENT}, "4104", {3, 12}},
        {{ov::UC_ADULT_CONTENT, ov::UC_ADULT_CONTENT}, "8", {3}},
        {{ov::UC_INFECTION_SOURCE, ov::UC_BLACK_LIST}, "1048578", {1, 20}},
        {{}, "NULL", {}},
    };
    for (const auto& c : cases) {
        ty::MailEvent m = test::bare_mail_event(5);
        ty::MailEvent::MimePart* part = m.add_mime_part();
        part->set_path("1");
        part->set_content_type("text/html");
        ty::MailEvent::Url* url = part->add_url();
        url->set_url("http://x.example/");
        url->set_host("x.example");
        for (ov::UrlCategory category : c.sent)
            url->add_category(category);
        const ty::Event stored = insert(m);
        SCOPED_TRACE(c.mask);

        test::sqlite_probe_t probe(path);
        // The cases share one database, so rows pile up; the highest url_id belongs to this case.
        EXPECT_EQ(probe.value("SELECT COALESCE(category_mask, 'NULL') FROM url ORDER BY url_id "
                              "DESC LIMIT 1;"),
                  c.mask);
        // Kept in a variable because loaded refers into it; a reference into the temporary result
        // would dangle.
        const ty::Event event = database.load_event(stored.event_id());
        const auto& loaded = event.GetExtension(ty::mail_event).mime_part(0).url(0).category();
        EXPECT_EQ(std::vector<int>(loaded.begin(), loaded.end()), c.loaded);
    }
}

// verdict is optional in the message but NOT NULL in the table: an absent one is stored as "".
TEST_F(event_rows_test, sandbox_task_without_verdict_is_stored) {
    ty::MailEvent m = test::bare_mail_event(5);
    ty::MailEvent::MimePart* part = m.add_mime_part();
    part->set_path("1");
    part->set_content_type("application/pdf");
    part->add_mirelo_task()->set_platform("win7");
    const ty::Event stored = insert(m);

    test::sqlite_probe_t probe(path);
    // COALESCE makes a NULL visible as text, which separates the two nullable columns from the
    // empty verdict.
    EXPECT_EQ(probe.rows("SELECT platform, verdict, COALESCE(maliciousness, 'NULL'), "
                         "COALESCE(error, 'NULL') FROM mirelo_task;"),
              (std::vector<strings_t>{{"win7", "", "NULL", "NULL"}}));
    const ty::Event event = database.load_event(stored.event_id());
    const auto& task = event.GetExtension(ty::mail_event).mime_part(0).mirelo_task(0);
    EXPECT_EQ(task.platform(), "win7");
    // The absent verdict comes back as a present empty string, so this message does not survive
    // the round trip unchanged and its fields are checked one by one.
    EXPECT_TRUE(task.has_verdict());
    EXPECT_EQ(task.verdict(), "");
    EXPECT_FALSE(task.has_maliciousness());
    EXPECT_FALSE(task.has_error());
}

TEST_F(event_rows_test, terminations_survive_insert_and_load) {
    ty::UnexpectedAppTermination by_signal;
    by_signal.set_app(ov::APP_SCANNER);
    by_signal.set_pid(4321);
    by_signal.set_timestamp(1700000100);
    by_signal.set_signo(9);
    by_signal.set_version("2.0.1");

    ty::UnexpectedAppTermination by_exit;
    by_exit.set_app(ov::APP_UPDATER);
    by_exit.set_timestamp(1700000200);
    by_exit.set_exit_code(ov::EC_BAD_CONFIG);

    // Without a time: stored as 0 like the event row, and loaded back as a present 0.
    ty::UnexpectedAppTermination bare;
    bare.set_app(ov::APP_KEELD);

    struct case_t {
        const char* name;
        const ty::UnexpectedAppTermination& sent;
        const char* signo_exit;
    };
    // The signal and the exit code are stored independently, and whichever is absent becomes NULL,
    // not 0.
    const case_t cases[] = {
        {"signal", by_signal, "9 NULL"},
        {"exit code", by_exit, "NULL 102"},
        {"bare", bare, "NULL NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ty::Event stored = insert(c.sent);
        EXPECT_EQ(stored.tag(), ty::EVENT_UNEXPECTED_APP_TERMINATION);
        EXPECT_TRUE(stored.is_incident());
        EXPECT_EQ(stored.timestamp(), c.sent.timestamp());

        ty::Event expected = stored;
        ty::UnexpectedAppTermination* t = expected.MutableExtension(ty::unexpected_app_termination);
        // Reading an absent timestamp yields 0, so for the bare case this line turns the missing
        // field into the present 0 that loading produces.
        t->set_timestamp(c.sent.timestamp());
        expect_equal(database.load_event(stored.event_id()), expected);

        test::sqlite_probe_t probe(path);
        EXPECT_EQ(probe.value("SELECT COALESCE(signo, 'NULL') || ' ' || COALESCE(exit_code, "
                              "'NULL') FROM unexpected_termination WHERE event_id = " +
                              std::to_string(stored.event_id()) + ";"),
                  c.signo_exit);
    }
}

// Pins the exact text: conditions keep a fixed order, an unset field adds none, and a field set to
// false still adds "= 0". A limit or event_id_lt of 0 means no bound. Types appear as
// placeholders, not as numbers.
TEST(event_rows_make_event_query_test, texts) {
    const std::string head =
        "SELECT event_id, event_type, timestamp, is_incident, is_accepted FROM event ";
    ty::EventFilter empty;
    ty::EventFilter incidents_of_both_types;
    incidents_of_both_types.set_is_incident(true);
    incidents_of_both_types.add_types(ty::EVENT_MAIL);
    incidents_of_both_types.add_types(ty::EVENT_UNEXPECTED_APP_TERMINATION);
    ty::EventFilter everything;
    everything.set_is_incident(false);
    everything.set_is_accepted(true);
    everything.set_from_timestamp(10);
    everything.set_to_timestamp(20);
    everything.add_types(ty::EVENT_MAIL);
    ty::EventFilter huge_times;
    huge_times.set_from_timestamp(std::numeric_limits<std::uint64_t>::max());

    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct case_t {
        const ty::EventFilter& filter;
        std::uint64_t limit;
        std::uint64_t event_id_lt;
        std::string text;
    };
    // The expected numbers below show the clamp: 2^64 - 1 is written as 2^63 - 1, or
    // 9223372036854775807.
    const case_t cases[] = {
        {empty, 0, 0, head + "ORDER BY event_id DESC ;"},
        {incidents_of_both_types, 10, 500,
         head + "WHERE event_id < 500 AND is_incident = 1 AND event_type in (?, ?) "
                "ORDER BY event_id DESC LIMIT 10 ;"},
        {everything, 1, 0,
         head + "WHERE is_incident = 0 AND is_accepted = 1 AND timestamp >= 10 AND "
                "timestamp <= 20 AND event_type in (?) ORDER BY event_id DESC LIMIT 1 ;"},
        // Numbers of 2^63 and more would be REAL literals, which LIMIT refuses.
        {empty, max, 0, head + "ORDER BY event_id DESC LIMIT 9223372036854775807 ;"},
        {huge_times, 0, max,
         head + "WHERE event_id < 9223372036854775807 AND timestamp >= 9223372036854775807 "
                "ORDER BY event_id DESC ;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(make_event_query(c.filter, c.limit, c.event_id_lt), c.text);
}

TEST_F(event_rows_test, load_events_filters_and_orders_newest_first) {
    ty::MailEvent incident = test::bare_mail_event(100);
    incident.set_incident_text("virus");
    ty::UnexpectedAppTermination crash;
    crash.set_app(ov::APP_SCANNER);
    crash.set_timestamp(150);
    // The trailing numbers are the ids these inserts receive, and the expectations below depend on
    // this order.
    insert(test::bare_mail_event(50));   // 1
    insert(incident);                    // 2
    insert(crash);                       // 3
    insert(test::bare_mail_event(200));  // 4
    database.accept_event(2);
    database.accept_event(999);  // no such event: no error

    const auto ids = [](const sqlite_database_t::events_t& events) {
        return test::id_list(events);
    };
    ty::EventFilter all;
    ty::EventFilter mails;
    mails.add_types(ty::EVENT_MAIL);
    ty::EventFilter incidents;
    incidents.set_is_incident(true);
    ty::EventFilter accepted;
    accepted.set_is_accepted(true);
    ty::EventFilter window;
    window.set_from_timestamp(100);
    window.set_to_timestamp(150);
    ty::EventFilter repeated_types;
    // One placeholder per entry would make the statement fail, so the load has to cope with
    // repeats before it binds them.
    for (int i = 0; i < 40000; ++i)
        repeated_types.add_types(ty::EVENT_UNEXPECTED_APP_TERMINATION);

    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(ids(database.load_events(all, 0, 0)), (std::vector<std::uint64_t>{4, 3, 2, 1}));
    EXPECT_EQ(ids(database.load_events(all, max, max)), (std::vector<std::uint64_t>{4, 3, 2, 1}));
    // The id bound is exclusive and applies before the limit: below 4 remain 3, 2 and 1, and the
    // newest two are kept.
    EXPECT_EQ(ids(database.load_events(all, 2, 4)), (std::vector<std::uint64_t>{3, 2}));
    EXPECT_EQ(ids(database.load_events(mails, 0, 0)), (std::vector<std::uint64_t>{4, 2, 1}));
    EXPECT_EQ(ids(database.load_events(incidents, 0, 0)), (std::vector<std::uint64_t>{3, 2}));
    EXPECT_EQ(ids(database.load_events(accepted, 0, 0)), (std::vector<std::uint64_t>{2}));
    // Both ends of the window are inclusive: event 2 is at 100 and event 3 at 150.
    EXPECT_EQ(ids(database.load_events(window, 0, 0)), (std::vector<std::uint64_t>{3, 2}));
    // More repeats than SQLite takes parameters in one statement.
    EXPECT_EQ(ids(database.load_events(repeated_types, 0, 0)), (std::vector<std::uint64_t>{3}));

    const auto events = database.load_events(incidents, 0, 0);
    EXPECT_EQ(events.Get(0).GetExtension(ty::unexpected_app_termination).app(), ov::APP_SCANNER);
    // Accepting event 2 set its flag but left it an incident, so the incident filter still finds
    // it.
    EXPECT_TRUE(events.Get(1).is_accepted());
    EXPECT_EQ(events.Get(1).GetExtension(ty::mail_event).incident_text(), "virus");
}

TEST_F(event_rows_test, deleting_an_event_removes_every_row_below_it) {
    // A mail with nested parts is needed here: a bare one leaves tables such as scan_report empty,
    // and their zero counts would prove nothing.
    const ty::Event mail = insert(test::every_field_mail_event());
    ty::UnexpectedAppTermination crash;
    crash.set_app(ov::APP_SCANNER);
    const ty::Event termination = insert(crash);
    database.delete_event(mail.event_id());
    database.delete_event(termination.event_id());
    database.delete_event(12345);  // no such event: no error

    test::sqlite_probe_t probe(path);
    for (const char* table :
         {"event", "mail_event", "rcpt_to", "spam_report", "mime_part", "url", "scan_report",
          "packer", "virus", "mirelo_task", "unexpected_termination"})
        EXPECT_EQ(probe.value(std::string("SELECT COUNT(*) FROM ") + table + ";"), "0") << table;
    // A missing event must raise a plain runtime_error. The sqlite_error_t handler stands first so
    // that such an error cannot be accepted by the one below it.
    try {
        database.load_event(mail.event_id());
        FAIL() << "deleted event loaded";
    } catch (const sqlite_error_t& e) {
        FAIL() << "treated as a broken file: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "No such event: 1");
    }
}

TEST_F(event_rows_test, inconsistent_rows_fail_the_load) {
    const ty::Event mail = insert(test::bare_mail_event(5));
    const ty::Event other = insert(test::bare_mail_event(6));
    {
        // The block ends the probe's life before the database reads the altered rows.
        test::sqlite_probe_t probe(path);
        probe.exec("UPDATE event SET event_type = 7 WHERE event_id = " +
                   std::to_string(mail.event_id()) + ";");
        probe.exec("DELETE FROM mail_event WHERE event_id = " + std::to_string(other.event_id()) +
                   ";");
    }
    try {
        database.load_event(mail.event_id());
        FAIL() << "loaded";
    } catch (const sqlite_error_t& e) {
        FAIL() << "treated as a broken file: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unknown event type: 7");
    }
    // Unlike the unknown type above, an event row without its mail_event row must raise
    // sqlite_error_t. Any other exception leaves the test body and fails it.
    try {
        database.load_event(other.event_id());
        FAIL() << "loaded";
    } catch (const sqlite_error_t& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot find MailEvent details: 2");
    }
}

// Data that breaks a constraint fails this request only; the file stays in use.
TEST_F(event_rows_test, constraint_failure_fails_the_request_only) {
    ty::UnexpectedAppTermination without_app;  // application is NOT NULL
    without_app.set_timestamp(5);
    // Opened by hand, not through insert(), because the failed insert has to be followed by a
    // rollback.
    database.begin_transaction();
    try {
        database.insert_termination(without_app);
        FAIL() << "inserted";
    } catch (const sqlite_error_t& e) {
        FAIL() << "treated as a broken file: " << e.what();
    } catch (const std::runtime_error& e) {
        // typeid compares the dynamic type, so a class derived from runtime_error would not pass
        // either.
        EXPECT_EQ(typeid(e), typeid(std::runtime_error));
    }
    database.rollback_transaction();
    database.rollback_transaction();  // nothing open any more: refused by SQLite, swallowed

    // SQLite refuses to begin a transaction inside another, so this insert also shows that the
    // rollback closed the failed one. The single event counted next shows that nothing of the
    // failed insert stayed behind.
    const ty::Event next = insert(test::bare_mail_event(7));
    EXPECT_EQ(database.load_events(ty::EventFilter(), 0, 0).size(), 1);
    EXPECT_EQ(database.load_event(next.event_id()).timestamp(), 7u);
}

}  // namespace
