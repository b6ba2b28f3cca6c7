/*
 * Opens sqlite_database_t on files in different states (absent, current, older, newer, damaged)
 * and checks what the constructor makes of each, then how its statement cache keeps and drops
 * entries. Results are judged from outside: a probe with its own connection reads the schema and
 * rows, and a recording log shows which upgrade steps ran. Most tests keep the database or probe
 * in a block of its own, so that one connection is closed before the next step reads or changes
 * the file. The older file is built from SQL text held here, not by the code under test.
 */
#include "store/sqlite_database.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "event.pb.h"
#include "store/sqlite_error.h"
#include "support/files.h"
#include "support/recording_log.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"

namespace {

using ty::store::sqlite_database_t;
using ty::store::sqlite_error_t;
using strings_t = std::vector<std::string>;

// The tests append the version number to this prefix, so "1" gives the message of the step that
// reaches version 1. The trailing space belongs to the text.
const char* const scheme_updated = "Incident database: Database scheme was updated to version ";

// A file as the first schema left it (user_version 0, no mirelo_task, no smtp_status and
// bcc_status), with one row in every table.
const char* const version_0_file =
    "CREATE TABLE event (event_id INTEGER PRIMARY KEY AUTOINCREMENT, event_type INTEGER NOT "
    "NULL, timestamp INTEGER NOT NULL, is_incident BOOL NOT NULL, is_accepted BOOL NOT NULL);"
    "CREATE TABLE mail_event (mail_event_id INTEGER PRIMARY KEY AUTOINCREMENT, event_id INTEGER "
    "NOT NULL, incident_text TEXT, interface INTEGER NOT NULL, scan_start INTEGER NOT NULL, "
    "milter_status INTEGER, repacked BOOL, sender_hostname TEXT, sender_ip TEXT, mail_from "
    "TEXT, size INTEGER, message_id TEXT, error_message TEXT, FOREIGN KEY(event_id) REFERENCES "
    "event(event_id) ON DELETE CASCADE);"
    "CREATE TABLE rcpt_to (recipient_id INTEGER PRIMARY KEY AUTOINCREMENT, mail_event_id "
    "INTEGER NOT NULL, recipient_email TEXT, FOREIGN KEY(mail_event_id) REFERENCES "
    "mail_event(mail_event_id) ON DELETE CASCADE);"
    "CREATE TABLE spam_report (spam_report_id INTEGER PRIMARY KEY AUTOINCREMENT, mail_event_id "
    "INTEGER NOT NULL, state INTEGER, score INTEGER, details TEXT, version TEXT, FOREIGN "
    "KEY(mail_event_id) REFERENCES mail_event(mail_event_id) ON DELETE CASCADE);"
    "CREATE TABLE mime_part (mime_part_id INTEGER PRIMARY KEY AUTOINCREMENT, mail_event_id "
    "INTEGER NOT NULL, mime_path TEXT NOT NULL, content_type TEXT NOT NULL, decoded_part_size "
    "INTEGER, attachment_name TEXT, FOREIGN KEY(mail_event_id) REFERENCES "
    "mail_event(mail_event_id) ON DELETE CASCADE);"
    "CREATE TABLE url (url_id INTEGER PRIMARY KEY AUTOINCREMENT, mime_part_id INTEGER NOT NULL, "
    "url TEXT NOT NULL, host TEXT NOT NULL, category_mask INTEGER, FOREIGN KEY(mime_part_id) "
    "REFERENCES mime_part(mime_part_id) ON DELETE CASCADE);"
    "CREATE TABLE scan_report (scan_report_id INTEGER PRIMARY KEY AUTOINCREMENT, mime_part_id "
    "INTEGER NOT NULL, parent_id INTEGER, object TEXT NOT NULL, size INTEGER, archive_type "
    "INTEGER, archive_name TEXT, scan_error INTEGER, cured BOOL, cured_by_deletion BOOL, boot "
    "BOOL, heuristic_analysis BOOL, scan_timeout_ms INTEGER, compression_ratio INTEGER, "
    "core_fingerprint TEXT, new_path TEXT, user_time REAL, system_time REAL, FOREIGN "
    "KEY(mime_part_id) REFERENCES mime_part(mime_part_id) ON DELETE CASCADE, FOREIGN "
    "KEY(parent_id) REFERENCES scan_report(scan_report_id) ON DELETE CASCADE);"
    "CREATE TABLE packer (packer_id INTEGER PRIMARY KEY AUTOINCREMENT, scan_report_id INTEGER "
    "NOT NULL, packer_name TEXT NOT NULL, FOREIGN KEY(scan_report_id) REFERENCES "
    "scan_report(scan_report_id) ON DELETE CASCADE);"
    "CREATE TABLE virus (virus_id INTEGER PRIMARY KEY AUTOINCREMENT, scan_report_id INTEGER NOT "
    "NULL, virus_type INTEGER NOT NULL, virus_name TEXT NOT NULL, FOREIGN KEY(scan_report_id) "
    "REFERENCES scan_report(scan_report_id) ON DELETE CASCADE);"
    "CREATE TABLE unexpected_termination (unexpected_termination_id INTEGER PRIMARY KEY "
    "AUTOINCREMENT, event_id INTEGER NOT NULL, application INTEGER NOT NULL, pid INTEGER, "
    "timestamp INTEGER NOT NULL, signo INTEGER, exit_code INTEGER, version TEXT, FOREIGN "
    "KEY(event_id) REFERENCES event(event_id) ON DELETE CASCADE);"
    "INSERT INTO event VALUES (1, 1, 1000, 1, 0);"
    "INSERT INTO mail_event VALUES (1, 1, 'virus found', 1, 1000, 3, 0, 'mx.example', "
    "'192.0.2.1', 'a@example.org', 2048, '<m1@example.org>', NULL);"
    "INSERT INTO rcpt_to VALUES (1, 1, 'b@example.net');"
    "INSERT INTO spam_report VALUES (1, 1, 1, 250, 'details', '7.1');"
    "INSERT INTO mime_part VALUES (1, 1, '1.2', 'application/zip', 1500, 'a.zip');"
    "INSERT INTO url VALUES (1, 1, 'http://example.com/x', 'example.com', 4104);"
    "INSERT INTO scan_report VALUES (1, 1, NULL, 'a.zip', 1500, 1, 'zip', NULL, 0, NULL, NULL, "
    "NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
    "INSERT INTO scan_report VALUES (2, 1, 1, 'a.zip/x.exe', 700, NULL, NULL, NULL, NULL, NULL, "
    "NULL, NULL, NULL, NULL, NULL, NULL, 0.25, NULL);"
    "INSERT INTO packer VALUES (1, 2, 'UPX');"
    "INSERT INTO virus VALUES (1, 2, 1, 'EICAR');"
    "INSERT INTO event VALUES (2, 2, 1100, 1, 1);"
    "INSERT INTO unexpected_termination VALUES (1, 2, 2, 4321, 1100, 11, NULL, '3.0');";

// Compared as a whole vector with a query ordered by name, so a new table must be added at its
// sorted place. sqlite_sequence is SQLite's own table, which appears as soon as a table uses
// AUTOINCREMENT.
const strings_t all_tables = {
    "event",   "mail_event",  "mime_part",   "mirelo_task",     "packer",
    "rcpt_to", "scan_report", "spam_report", "sqlite_sequence", "unexpected_termination",
    "url",     "virus"};

// An INTEGER PRIMARY KEY is the rowid itself and brings no index, so the list holds explicitly
// created indexes. A UNIQUE constraint in the schema would add an sqlite_autoindex entry and break
// the comparison.
const strings_t all_indexes = {"mail_event_index",
                               "mime_part_index",
                               "mirelo_task_index",
                               "packer_index",
                               "rcpt_to_index",
                               "scan_report_mime_index",
                               "scan_report_parent_index",
                               "spam_report_id_index",
                               "unexpected_termination_index",
                               "url_index",
                               "virus_index"};

// The type goes into the SQL text unescaped, so pass plain words such as table or index. The ORDER
// BY makes the result comparable with the sorted lists above.
strings_t sorted_names(test::sqlite_probe_t& probe, const std::string& type) {
    return probe.column("SELECT name FROM sqlite_master WHERE type = '" + type +
                        "' ORDER BY name;");
}

// GoogleTest builds a new fixture object for each test, so each one starts in its own directory
// with no database file at path.
class sqlite_database_test : public ::testing::Test {
protected:
    // The log has to be in place before a test body opens a database, because the upgrade messages
    // are written while the constructor runs.
    void SetUp() override { log = test::recording_log_t::install(); }

    // Counts the upgrade steps that were logged, whatever version they name.
    std::size_t scheme_messages() const {
        std::size_t n = 0;
        // rfind with position 0 can match only at the start of the text, so a message with the
        // prefix further on does not count. The comparison adds 0 or 1.
        for (const auto& text : log->texts(cf_log_debug))
            n += text.rfind(scheme_updated, 0) == 0;
        return n;
    }

    // Must stay above path, whose initializer uses it: members are initialized in the order of
    // declaration.
    test::temp_dir_t dir;
    std::string path = dir / "events.db";
    // Empty until SetUp installs the log.
    std::shared_ptr<test::recording_log_t> log;
};

// SQLite reports user_version 0 for an empty file, so a new file takes the same single step to 1
// as an old version 0 file, and one message is expected.
TEST_F(sqlite_database_test, new_file_gets_the_current_schema) {
    { sqlite_database_t database(path); }
    EXPECT_TRUE(log->contains(cf_log_debug, std::string(scheme_updated) + "1"));
    EXPECT_EQ(scheme_messages(), 1u);

    test::sqlite_probe_t probe(path);
    EXPECT_EQ(probe.value("PRAGMA user_version;"), "1");
    EXPECT_EQ(sorted_names(probe, "table"), all_tables);
    EXPECT_EQ(sorted_names(probe, "index"), all_indexes);
    // cid is the position of the column. ALTER TABLE ADD COLUMN can only append, so smtp_status
    // and bcc_status, which version 0 lacks, stand last here as they do in an upgraded file.
    EXPECT_EQ(probe.column("SELECT name FROM pragma_table_info('mail_event') ORDER BY cid;"),
              (strings_t{"mail_event_id", "event_id", "incident_text", "interface", "scan_start",
                         "milter_status", "repacked", "sender_hostname", "sender_ip", "mail_from",
                         "size", "message_id", "error_message", "smtp_status", "bcc_status"}));
    // Each row becomes one text of name, type and NOT NULL flag, so "platform TEXT 1" is a
    // mandatory text column. notnull is quoted because it is also an SQL keyword. The primary key
    // shows 0 since the flag reports just a declared NOT NULL.
    EXPECT_EQ(probe.column("SELECT name || ' ' || type || ' ' || \"notnull\" FROM "
                           "pragma_table_info('mirelo_task') ORDER BY cid;"),
              (strings_t{"mirelo_task_id INTEGER 0", "mime_part_id INTEGER 1", "platform TEXT 1",
                         "verdict TEXT 1", "maliciousness INTEGER 0", "error INTEGER 0"}));
}

TEST_F(sqlite_database_test, reopening_a_current_file_runs_no_upgrade) {
    { sqlite_database_t database(path); }
    // The first open has logged its own step; without clearing, the count below would be 1.
    log->clear();
    { sqlite_database_t database(path); }
    EXPECT_EQ(scheme_messages(), 0u);
    test::sqlite_probe_t probe(path);
    EXPECT_EQ(probe.value("PRAGMA user_version;"), "1");
}

// Checks an upgrade on three levels: the schema must equal that of a new file, the old rows must
// still be there, and load_event must be able to read them.
TEST_F(sqlite_database_test, version_0_file_is_upgraded_with_its_rows) {
    {
        test::sqlite_probe_t probe(path);
        probe.exec(version_0_file);
    }
    std::string before;
    {
        test::sqlite_probe_t probe(path);
        before = probe.value("SELECT group_concat(mail_from || size) FROM mail_event;");
    }

    // Stays open to the end, unlike in the tests above, because the events are loaded through it
    // after the probe has looked at the file.
    sqlite_database_t database(path);
    EXPECT_TRUE(log->contains(cf_log_debug, std::string(scheme_updated) + "1"));

    test::sqlite_probe_t probe(path);
    EXPECT_EQ(probe.value("PRAGMA user_version;"), "1");
    EXPECT_EQ(sorted_names(probe, "table"), all_tables);
    EXPECT_EQ(sorted_names(probe, "index"), all_indexes);
    EXPECT_EQ(probe.rows("SELECT smtp_status, bcc_status FROM mail_event;"),
              (std::vector<strings_t>{{"NULL", "NULL"}}));
    EXPECT_EQ(probe.value("SELECT group_concat(mail_from || size) FROM mail_event;"), before);
    // Each of these tables got exactly one row. Dropping and rebuilding a parent table with
    // foreign keys on would remove child rows through ON DELETE CASCADE, which is why the children
    // are counted as well. scan_report has two rows and is checked apart.
    for (const char* table : {"rcpt_to", "spam_report", "mime_part", "url", "packer", "virus",
                              "unexpected_termination"})
        EXPECT_EQ(probe.value(std::string("SELECT COUNT(*) FROM ") + table + ";"), "1") << table;
    EXPECT_EQ(probe.value("SELECT COUNT(*) FROM scan_report;"), "2");

    // The old rows load as events.
    ty::Event mail = database.load_event(1);
    const ty::MailEvent& m = mail.GetExtension(ty::mail_event);
    EXPECT_EQ(m.mail_from(), "a@example.org");
    // The added column is NULL in old rows and has to load as an absent field, not as status 0.
    EXPECT_FALSE(m.has_smtp_status());
    // ASSERT instead of EXPECT: the lines below index into the list and must not run when it is
    // empty.
    ASSERT_EQ(m.mime_part_size(), 1);
    // Two scan_report rows give one item: row 1 has no parent and is the report of the part
    // itself, row 2 has parent_id 1 and becomes its item. The virus row points to report 2, so its
    // name is found on the item.
    ASSERT_EQ(m.mime_part(0).scan_report().item_size(), 1);
    EXPECT_EQ(m.mime_part(0).scan_report().item(0).virus(0).name(), "EICAR");
    // The stored mask is 4104 = 4096 + 8, two set bits, hence two categories.
    EXPECT_EQ(m.mime_part(0).url(0).category_size(), 2);
    ty::Event termination = database.load_event(2);
    EXPECT_TRUE(termination.is_accepted());
    EXPECT_EQ(termination.GetExtension(ty::unexpected_app_termination).signo(), 11u);
}

// The steps that run are those above the stored number: from -1 both 0 and 1, whereas a new file
// at 0 logs one step.
TEST_F(sqlite_database_test, negative_version_runs_step_0_then_step_1) {
    {
        test::sqlite_probe_t probe(path);
        probe.exec("PRAGMA user_version = -1;");
    }
    { sqlite_database_t database(path); }
    EXPECT_TRUE(log->contains(cf_log_debug, std::string(scheme_updated) + "0"));
    EXPECT_TRUE(log->contains(cf_log_debug, std::string(scheme_updated) + "1"));
    test::sqlite_probe_t probe(path);
    EXPECT_EQ(probe.value("PRAGMA user_version;"), "1");
}

// A file of a later version is intact, so the refusal must be a different error from the one for
// broken files, and nothing may be written to it.
TEST_F(sqlite_database_test, newer_file_is_refused_and_left_unchanged) {
    {
        test::sqlite_probe_t probe(path);
        probe.exec("CREATE TABLE future (x INTEGER); PRAGMA user_version = 2;");
    }
    // Read after the probe is closed, so its writes are in the file. Comparing the raw bytes also
    // catches a change confined to the file header, which a look at the tables would miss.
    const std::string before = test::read_file(path);
    try {
        sqlite_database_t database(path);
        FAIL() << "opened";
    } catch (const sqlite_error_t& e) {
        // C++ takes the first handler that matches, so the narrower type has to stand before
        // std::runtime_error.
        FAIL() << "not a broken file: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Database scheme version greater than currently supported");
    }
    EXPECT_EQ(test::read_file(path), before);
    test::sqlite_probe_t probe(path);
    // The table has no AUTOINCREMENT, so not even sqlite_sequence is expected beside it.
    EXPECT_EQ(sorted_names(probe, "table"), strings_t{"future"});
}

// Damage has to come out of the constructor itself as sqlite_error_t, not later from the first
// query.
TEST_F(sqlite_database_test, broken_files_fail_to_open_as_sqlite_errors) {
    std::string valid;
    {
        // A file written by the real code, so that the cut cases begin with a genuine header and
        // fail for what is missing behind it.
        std::string model = dir / "model.db";
        { sqlite_database_t database(model); }
        valid = test::read_file(model);
    }
    // Makes sure the cuts at 40, 100 and 1000 bytes really shorten the file and stop before the
    // end of a 4096-byte page.
    ASSERT_GT(valid.size(), 4096u);
    struct case_t {
        const char* name;
        std::string bytes;
    };
    // An SQLite header is 100 bytes long: one case keeps exactly that, one stops inside it, and
    // one ends within the first page. The first two cases have no valid header at all.
    const case_t cases[] = {
        {"garbage", std::string(8192, 'x')},
        {"text", "this is not a database at all\n"},
        {"header only", valid.substr(0, 100)},
        {"cut at 1000 bytes", valid.substr(0, 1000)},
        {"cut inside the header", valid.substr(0, 40)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a file of its own, so nothing a former case left behind can influence it.
        const std::string file = dir / (std::string(c.name) + ".db");
        test::write_file(file, c.bytes);
        // The variable needs its name: sqlite_database_t(file); as a statement would declare a new
        // variable called file instead of opening the path.
        EXPECT_THROW(sqlite_database_t database(file), sqlite_error_t);
    }
}

// An upgrade step is one transaction: when it fails half-way nothing of it stays, and the file
// still says version 0.
TEST_F(sqlite_database_test, failed_upgrade_step_leaves_version_0_intact) {
    {
        test::sqlite_probe_t probe(path);
        probe.exec(version_0_file);
        // The second ALTER of the step will fail on this column.
        probe.exec("ALTER TABLE mail_event ADD COLUMN bcc_status INTEGER;");
    }
    // The type of the exception is left open; what counts here is the state of the file
    // afterwards.
    EXPECT_ANY_THROW(sqlite_database_t database(path));

    test::sqlite_probe_t probe(path);
    // user_version is stored in the database header and takes part in the transaction, so a
    // rollback restores it together with the tables.
    EXPECT_EQ(probe.value("PRAGMA user_version;"), "0");
    EXPECT_EQ(probe.value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'mirelo_task';"), "0");
    // smtp_status is the other column of this step. Finding it would mean that work done before
    // the failing ALTER was kept.
    EXPECT_EQ(probe.value("SELECT COUNT(*) FROM pragma_table_info('mail_event') "
                          "WHERE name = 'smtp_status';"),
              "0");
    EXPECT_EQ(probe.value("SELECT COUNT(*) FROM event;"), "2");

    // Repaired, the next open redoes the whole step.
    probe.exec("ALTER TABLE mail_event DROP COLUMN bcc_status;");
    // Had smtp_status survived the failure, this open would stop on a duplicate column, and the
    // file could no longer be upgraded.
    EXPECT_NO_THROW(sqlite_database_t database(path));
    EXPECT_EQ(probe.value("PRAGMA user_version;"), "1");
}

TEST_F(sqlite_database_test, statement_cache_keeps_the_64_most_recent_texts) {
    sqlite_database_t database(path);
    auto text = [](int i) { return "SELECT " + std::to_string(i) + ";"; };
    // 64 different texts fill the cache exactly. The guard returned by each call is a temporary
    // that is released at once, so these entries are free to be evicted later.
    for (int i = 0; i < 64; ++i)
        database.select_statement(text(i));
    // The texts run while opening have been pushed out.
    EXPECT_EQ(database.cached_statements(), 64u);
    EXPECT_FALSE(database.statement_cached("PRAGMA user_version;"));

    // A hit returns the same prepared statement and makes the text the most recent one.
    const ty::store::sqlite_statement_t* first = nullptr;
    {
        // Text 0 is the oldest entry by now. Using it moves it to the recent end, and the block
        // releases it again before the next text is requested.
        auto use = database.select_statement(text(0));
        first = &*use;
        EXPECT_EQ(use->scalar<std::int64_t>(), 0);
    }
    // The 65th text forces one entry out. From oldest to newest the order is 1, 2, ... 63, 0, so
    // text 1 goes while 0 and 2 stay. Eviction by age of insertion would drop 0 instead.
    database.select_statement(text(64));
    EXPECT_EQ(database.cached_statements(), 64u);
    EXPECT_TRUE(database.statement_cached(text(0)));
    EXPECT_FALSE(database.statement_cached(text(1)));
    EXPECT_TRUE(database.statement_cached(text(2)));
    auto again = database.select_statement(text(0));
    // The same address shows that the hit handed out the existing object and did not prepare the
    // text again.
    EXPECT_EQ(&*again, first);
}

// The cache may exceed its limit for a statement that someone still holds; evicting it would pull
// it away in the middle of its rows.
TEST_F(sqlite_database_test, statement_in_use_is_never_evicted) {
    sqlite_database_t database(path);
    // Yields 1, 2, 3 in separate steps, so the statement has a position to lose: a reset or a new
    // preparation would start again at 1.
    auto held = database.select_statement(
        "WITH RECURSIVE c(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM c WHERE v < 3) "
        "SELECT v FROM c;");
    // execute() returns false while there is a row to read and true once the statement is done.
    ASSERT_FALSE(held->execute());
    EXPECT_EQ(held->column<std::int64_t>(0), 1);
    // Enough other texts to push it out of the cache twice over.
    for (int i = 0; i < 130; ++i)
        database.select_statement("SELECT " + std::to_string(i) + ";");
    // The 64 cached texts plus the one in use make 65.
    EXPECT_LE(database.cached_statements(), 65u);
    // Going on with 2 proves that the position survived 130 other texts, more than two full turns
    // of 64.
    ASSERT_FALSE(held->execute());
    EXPECT_EQ(held->column<std::int64_t>(0), 2);
    ASSERT_FALSE(held->execute());
    EXPECT_EQ(held->column<std::int64_t>(0), 3);
    EXPECT_TRUE(held->execute());
}

// The larger value is 2^30 - 1; it must come out as plain digits with no exponent or separator.
TEST(sqlite_database_max_page_count_test, text) {
    EXPECT_EQ(ty::store::max_page_count_statement(12800), "PRAGMA max_page_count = 12800;");
    EXPECT_EQ(ty::store::max_page_count_statement(1073741823),
              "PRAGMA max_page_count = 1073741823;");
}

}  // namespace
