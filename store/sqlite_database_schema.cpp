// Schema of the incident database: tables, indexes, upgrade steps and the fixed statement set.
// The table and column layout is the file format; change it only through a new upgrade step.

#include <stdexcept>
#include <string>

#include "framework/log.h"
#include "store/report_sql.h"
#include "store/sqlite_database.h"
#include "store/sqlite_error.h"
#include "store/sqlite_transaction.h"

namespace ty::store {

namespace {

// In creation order. mail_event is created without smtp_status and bcc_status: upgrade 1 adds
// them, so that new and upgraded files end with the same layout.
const char* const create_tables[] = {
    "CREATE TABLE IF NOT EXISTS event ("
    "event_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "event_type INTEGER NOT NULL, "
    "timestamp INTEGER NOT NULL, "
    "is_incident BOOL NOT NULL, "
    "is_accepted BOOL NOT NULL);",

    "CREATE TABLE IF NOT EXISTS mail_event ("
    "mail_event_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "event_id INTEGER NOT NULL, "
    "incident_text TEXT, "
    "interface INTEGER NOT NULL, "
    "scan_start INTEGER NOT NULL, "
    "milter_status INTEGER, "
    "repacked BOOL, "
    "sender_hostname TEXT, "
    "sender_ip TEXT, "
    "mail_from TEXT, "
    "size INTEGER, "
    "message_id TEXT, "
    "error_message TEXT, "
    "FOREIGN KEY(event_id) REFERENCES event(event_id) ON DELETE CASCADE);",

    "CREATE TABLE IF NOT EXISTS rcpt_to ("
    "recipient_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "mail_event_id INTEGER NOT NULL, "
    "recipient_email TEXT, "
    "FOREIGN KEY(mail_event_id) REFERENCES mail_event(mail_event_id) ON DELETE CASCADE);",

    "CREATE TABLE IF NOT EXISTS spam_report ("
    "spam_report_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "mail_event_id INTEGER NOT NULL, "
    "state INTEGER, "
    "score INTEGER, "
    "details TEXT, "
    "version TEXT, "
    "FOREIGN KEY(mail_event_id) REFERENCES mail_event(mail_event_id) ON DELETE CASCADE);",

    "CREATE TABLE IF NOT EXISTS mime_part ("
    "mime_part_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "mail_event_id INTEGER NOT NULL, "
    "mime_path TEXT NOT NULL, "
    "content_type TEXT NOT NULL, "
    "decoded_part_size INTEGER, "
    "attachment_name TEXT, "
    "FOREIGN KEY(mail_event_id) REFERENCES mail_event(mail_event_id) ON DELETE CASCADE);",

    "CREATE TABLE IF NOT EXISTS url ("
    "url_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "mime_part_id INTEGER NOT NULL, "
    "url TEXT NOT NULL, "
    "host TEXT NOT NULL, "
    "category_mask INTEGER, "
    "FOREIGN KEY(mime_part_id) REFERENCES mime_part(mime_part_id) ON DELETE CASCADE);",

    "CREATE TABLE IF NOT EXISTS scan_report ("
    "scan_report_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "mime_part_id INTEGER NOT NULL, "
    "parent_id INTEGER, "
    "object TEXT NOT NULL, "
    "size INTEGER, "
    "archive_type INTEGER, "
    "archive_name TEXT, "
    "scan_error INTEGER, "
    "cured BOOL, "
    "cured_by_deletion BOOL, "
    "boot BOOL, "
    "heuristic_analysis BOOL, "
    "scan_timeout_ms INTEGER, "
    "compression_ratio INTEGER, "
    "core_fingerprint TEXT, "
    "new_path TEXT, "
    "user_time REAL, "
    "system_time REAL, "
    "FOREIGN KEY(mime_part_id) REFERENCES mime_part(mime_part_id) ON DELETE CASCADE, "
    "FOREIGN KEY(parent_id) REFERENCES scan_report(scan_report_id) ON DELETE CASCADE);",

    "CREATE TABLE IF NOT EXISTS packer ("
    "packer_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "scan_report_id INTEGER NOT NULL, "
    "packer_name TEXT NOT NULL, "
    "FOREIGN KEY(scan_report_id) REFERENCES scan_report(scan_report_id) ON DELETE CASCADE);",

    "CREATE TABLE IF NOT EXISTS virus ("
    "virus_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "scan_report_id INTEGER NOT NULL, "
    "virus_type INTEGER NOT NULL, "
    "virus_name TEXT NOT NULL, "
    "FOREIGN KEY(scan_report_id) REFERENCES scan_report(scan_report_id) ON DELETE CASCADE);",

    "CREATE TABLE IF NOT EXISTS unexpected_termination ("
    "unexpected_termination_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "event_id INTEGER NOT NULL, "
    "application INTEGER NOT NULL, "
    "pid INTEGER, "
    "timestamp INTEGER NOT NULL, "
    "signo INTEGER, "
    "exit_code INTEGER, "
    "version TEXT, "
    "FOREIGN KEY(event_id) REFERENCES event(event_id) ON DELETE CASCADE);",
};

// Kept apart from create_tables because upgrade step 1 creates it: a file at version 0 has no
// mirelo_task until that step runs. The texts that name this table therefore cannot be compiled
// before upgrade_schema is done. IF NOT EXISTS makes the text harmless on a file that already has
// the table.
const char* const create_mirelo_task_table =
    "CREATE TABLE IF NOT EXISTS mirelo_task ("
    "mirelo_task_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "mime_part_id INTEGER NOT NULL, "
    "platform TEXT NOT NULL, "
    "verdict TEXT NOT NULL, "
    "maliciousness INTEGER, "
    "error INTEGER, "
    "FOREIGN KEY(mime_part_id) REFERENCES mime_part(mime_part_id) ON DELETE CASCADE);";

// Shared by upgrade_to_1 and create_indexes, so the two cannot drift apart. The second run finds
// the index present and does nothing; on a file already at version 1 it puts the index back if it
// has been dropped.
const char* const create_mirelo_task_index =
    "CREATE INDEX IF NOT EXISTS mirelo_task_index ON mirelo_task (mime_part_id);";

// One index for each foreign key column. SQLite does not create these by itself, and a cascading
// delete has to look up the child rows by that column: without the index, deleting one event would
// scan whole child tables at each level, from mail_event through mime_part down to virus. The last
// entry needs mirelo_task, so this list must run after the upgrade steps.
const char* const create_indexes[] = {
    "CREATE INDEX IF NOT EXISTS mail_event_index ON mail_event (event_id);",
    "CREATE INDEX IF NOT EXISTS rcpt_to_index ON rcpt_to (mail_event_id);",
    "CREATE INDEX IF NOT EXISTS spam_report_id_index ON spam_report (mail_event_id);",
    "CREATE INDEX IF NOT EXISTS mime_part_index ON mime_part (mail_event_id);",
    "CREATE INDEX IF NOT EXISTS url_index ON url (mime_part_id);",
    "CREATE INDEX IF NOT EXISTS scan_report_parent_index ON scan_report (parent_id);",
    "CREATE INDEX IF NOT EXISTS scan_report_mime_index ON scan_report (mime_part_id);",
    "CREATE INDEX IF NOT EXISTS packer_index ON packer (scan_report_id);",
    "CREATE INDEX IF NOT EXISTS virus_index ON virus (scan_report_id);",
    "CREATE INDEX IF NOT EXISTS unexpected_termination_index ON unexpected_termination "
    "(event_id);",
    create_mirelo_task_index,
};

// Runs inside the single transaction that upgrade_schema opens. ALTER TABLE ADD COLUMN has no IF
// NOT EXISTS form, so running this list twice on one file would fail with a duplicate column.
// Setting user_version in the same transaction prevents that: either the columns and the number
// are both stored, or neither is. The number must equal the case in run_upgrade_step that runs the
// list. The new columns are nullable, so rows written before the upgrade read as NULL there.
const char* const upgrade_to_1[] = {
    create_mirelo_task_table,
    "ALTER TABLE mail_event ADD COLUMN smtp_status INTEGER;",
    "ALTER TABLE mail_event ADD COLUMN bcc_status INTEGER;",
    create_mirelo_task_index,
    "PRAGMA user_version = 1;",
};

// An integer that SQLite keeps in the file header and does not interpret itself. It is 0 in a
// newly created file, so a new file passes through upgrade step 1 just as an old one does.
const char* const select_user_version = "PRAGMA user_version;";
// The setting belongs to the connection and is not stored in the file, so it has to be repeated on
// each open. SQLite ignores it inside a transaction.
const char* const enable_foreign_keys = "PRAGMA foreign_keys = ON;";

// A macro, not a constant, so that the compiler can join it to the WHERE clause of two statements
// as one literal; the trailing space separates the two parts. Sharing it gives top and child
// reports the same 18 columns in the same order, so a column number means the same in both.
// Changing the order changes what each number refers to.
#define SCAN_REPORT_COLUMNS                                                                      \
    "SELECT scan_report_id, mime_part_id, parent_id, object, size, archive_type, archive_name, " \
    "scan_error, cured, cured_by_deletion, boot, heuristic_analysis, scan_timeout_ms, "          \
    "compression_ratio, core_fingerprint, new_path, user_time, system_time FROM scan_report "

// Names for the bare bools in the rows below. This one picks the wrapper class: select_statement_t
// for statements that return rows, update_statement_t for the others.
constexpr bool yields_rows = true;
constexpr bool no_rows = false;
// Decides when a text is compiled. One that names tables waits for prepare_schema_dependent and is
// also tried by schema_intact; one that names none is compiled in the constructor, on a file that
// may still be empty.
constexpr bool names_tables = true;
constexpr bool names_no_table = false;
// Set only where the caller binds each placeholder on each use. Values of the previous use then
// stay in the statement, so a skipped parameter would not become NULL: leaving out the 14th of
// insert_mail_event would store the bcc_status of the mail before it.
constexpr bool binds_every_parameter = true;

}  // namespace

// Each row ties a statement member to its text and flags, so adding a statement means adding a
// member and a row here. The placeholders are bound by position and must match the column list in
// number and order. select_oldest_event_ids and delete_oldest_events must keep the same order and
// limit: reduce_used_pages runs both in one transaction and reports the ids from the first as the
// events deleted by the second. Deletes name only the event table; the dependent rows go through
// ON DELETE CASCADE, which works only while foreign keys are enabled.
const sqlite_database_t::statements_t::fixed_t sqlite_database_t::statements_t::fixed[] = {
    {&statements_t::begin_transaction, no_rows, names_no_table, "BEGIN TRANSACTION;"},
    {&statements_t::commit_transaction, no_rows, names_no_table, "COMMIT TRANSACTION;"},
    {&statements_t::rollback_transaction, no_rows, names_no_table, "ROLLBACK TRANSACTION;"},
    {&statements_t::page_size, yields_rows, names_no_table, "PRAGMA page_size;"},
    {&statements_t::page_count, yields_rows, names_no_table, "PRAGMA page_count;"},
    {&statements_t::freelist_count, yields_rows, names_no_table, "PRAGMA freelist_count;"},
    {&statements_t::vacuum, no_rows, names_no_table, "VACUUM;"},

    {&statements_t::select_event, yields_rows, names_tables,
     "SELECT event_id, event_type, timestamp, is_incident, is_accepted FROM event "
     "WHERE event_id = ?;",
     binds_every_parameter},
    {&statements_t::select_mail_event, yields_rows, names_tables,
     "SELECT mail_event_id, event_id, incident_text, interface, scan_start, milter_status, "
     "repacked, sender_hostname, sender_ip, mail_from, size, message_id, error_message, "
     "smtp_status, bcc_status FROM mail_event WHERE event_id = ?;",
     binds_every_parameter},
    {&statements_t::select_spam_report, yields_rows, names_tables,
     "SELECT spam_report_id, mail_event_id, state, score, details, version FROM spam_report "
     "WHERE mail_event_id = ?;",
     binds_every_parameter},
    {&statements_t::select_rcpt_to, yields_rows, names_tables,
     "SELECT recipient_id, mail_event_id, recipient_email FROM rcpt_to "
     "WHERE mail_event_id = ?;",
     binds_every_parameter},
    {&statements_t::select_mime_part, yields_rows, names_tables,
     "SELECT mime_part_id, mail_event_id, mime_path, content_type, decoded_part_size, "
     "attachment_name FROM mime_part WHERE mail_event_id = ?;",
     binds_every_parameter},
    {&statements_t::select_top_scan_report, yields_rows, names_tables,
     SCAN_REPORT_COLUMNS "WHERE mime_part_id = ? AND parent_id IS NULL;", binds_every_parameter},
    {&statements_t::select_child_scan_reports, yields_rows, names_tables,
     SCAN_REPORT_COLUMNS "WHERE parent_id = ?;", binds_every_parameter},
    {&statements_t::select_packer, yields_rows, names_tables,
     "SELECT packer_id, scan_report_id, packer_name FROM packer WHERE scan_report_id = ?;",
     binds_every_parameter},
    {&statements_t::select_virus, yields_rows, names_tables,
     "SELECT virus_id, scan_report_id, virus_type, virus_name FROM virus "
     "WHERE scan_report_id = ?;",
     binds_every_parameter},
    {&statements_t::select_url, yields_rows, names_tables,
     "SELECT url_id, mime_part_id, url, host, category_mask FROM url WHERE mime_part_id = ?;",
     binds_every_parameter},
    {&statements_t::select_mirelo_task, yields_rows, names_tables,
     "SELECT mirelo_task_id, mime_part_id, platform, verdict, maliciousness, error "
     "FROM mirelo_task WHERE mime_part_id = ?;",
     binds_every_parameter},
    {&statements_t::select_termination, yields_rows, names_tables,
     "SELECT unexpected_termination_id, event_id, application, pid, timestamp, signo, "
     "exit_code, version FROM unexpected_termination WHERE event_id = ?;",
     binds_every_parameter},

    {&statements_t::insert_event, no_rows, names_tables,
     "INSERT INTO event (event_type, timestamp, is_incident, is_accepted) "
     "VALUES (?, ?, ?, ?);",
     binds_every_parameter},
    {&statements_t::insert_mail_event, no_rows, names_tables,
     "INSERT INTO mail_event (event_id, incident_text, interface, scan_start, milter_status, "
     "repacked, sender_hostname, sender_ip, mail_from, size, message_id, error_message, "
     "smtp_status, bcc_status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
     binds_every_parameter},
    {&statements_t::insert_rcpt_to, no_rows, names_tables,
     "INSERT INTO rcpt_to (mail_event_id, recipient_email) VALUES (?, ?);", binds_every_parameter},
    {&statements_t::insert_spam_report, no_rows, names_tables,
     "INSERT INTO spam_report (mail_event_id, state, score, details, version) "
     "VALUES (?, ?, ?, ?, ?);",
     binds_every_parameter},
    {&statements_t::insert_mime_part, no_rows, names_tables,
     "INSERT INTO mime_part (mail_event_id, mime_path, content_type, decoded_part_size, "
     "attachment_name) VALUES (?, ?, ?, ?, ?);",
     binds_every_parameter},
    {&statements_t::insert_url, no_rows, names_tables,
     "INSERT INTO url (mime_part_id, url, host, category_mask) VALUES (?, ?, ?, ?);",
     binds_every_parameter},
    {&statements_t::insert_scan_report, no_rows, names_tables,
     "INSERT INTO scan_report (mime_part_id, parent_id, object, size, archive_type, "
     "archive_name, scan_error, cured, cured_by_deletion, boot, heuristic_analysis, "
     "scan_timeout_ms, compression_ratio, core_fingerprint, new_path, user_time, system_time) "
     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
     binds_every_parameter},
    {&statements_t::insert_packer, no_rows, names_tables,
     "INSERT INTO packer (scan_report_id, packer_name) VALUES (?, ?);", binds_every_parameter},
    {&statements_t::insert_virus, no_rows, names_tables,
     "INSERT INTO virus (scan_report_id, virus_type, virus_name) VALUES (?, ?, ?);",
     binds_every_parameter},
    {&statements_t::insert_mirelo_task, no_rows, names_tables,
     "INSERT INTO mirelo_task (mime_part_id, platform, verdict, maliciousness, error) "
     "VALUES (?, ?, ?, ?, ?);",
     binds_every_parameter},
    {&statements_t::insert_termination, no_rows, names_tables,
     "INSERT INTO unexpected_termination (event_id, application, pid, timestamp, signo, "
     "exit_code, version) VALUES (?, ?, ?, ?, ?, ?, ?);",
     binds_every_parameter},
    {&statements_t::delete_event, no_rows, names_tables, "DELETE FROM event WHERE event_id = ?;"},
    {&statements_t::accept_event, no_rows, names_tables,
     "UPDATE event SET is_accepted = 1 WHERE event_id = ?;"},

    {&statements_t::select_oldest_event_ids, yields_rows, names_tables,
     "SELECT event_id FROM event ORDER BY event_id ASC LIMIT ?;"},
    {&statements_t::delete_oldest_events, no_rows, names_tables,
     "DELETE FROM event WHERE event_id IN ( SELECT event_id FROM event "
     "ORDER BY event_id ASC LIMIT ?);"},
    {&statements_t::count_events, yields_rows, names_tables, "SELECT COUNT(*) FROM event;"},

    {&statements_t::first_timestamp, yields_rows, names_tables, report_sql::first_timestamp},
    {&statements_t::report_status, yields_rows, names_tables, report_sql::report_status},
    {&statements_t::report_virus_types, yields_rows, names_tables, report_sql::report_virus_types},
    {&statements_t::report_infected_types, yields_rows, names_tables,
     report_sql::report_infected_types},
    {&statements_t::report_spam, yields_rows, names_tables, report_sql::report_spam},
    {&statements_t::report_interval_status, yields_rows, names_tables,
     report_sql::report_interval_status},
    {&statements_t::report_interval_viruses, yields_rows, names_tables,
     report_sql::report_interval_viruses},
    {&statements_t::report_interval_infected, yields_rows, names_tables,
     report_sql::report_interval_infected},
    {&statements_t::report_interval_spam, yields_rows, names_tables,
     report_sql::report_interval_spam},
    {&statements_t::report_sender_email, yields_rows, names_tables,
     report_sql::report_sender_email},
    {&statements_t::report_sender_domain, yields_rows, names_tables,
     report_sql::report_sender_domain},
    {&statements_t::report_sender_host, yields_rows, names_tables, report_sql::report_sender_host},
    {&statements_t::report_rcpt_email, yields_rows, names_tables, report_sql::report_rcpt_email},
    {&statements_t::report_rcpt_domain, yields_rows, names_tables, report_sql::report_rcpt_domain},
    {&statements_t::report_mirelo, yields_rows, names_tables, report_sql::report_mirelo},
};

// Creates the wrapper object for each row of fixed but compiles only the texts that name no table.
// The others stay unprepared, and must not be used, until prepare_schema_dependent has run.
sqlite_database_t::statements_t::statements_t(sqlite_connection_t& connection_)
    : connection(&connection_) {
    for (const fixed_t& statement : fixed) {
        // The row holds a pointer to member, so this reference is the actual field of this object,
        // and assigning to it below fills that field.
        statement_ptr_t& member = this->*statement.member;
        if (statement.yields_rows) {
            member = std::make_unique<select_statement_t>(connection_);
        } else {
            member = std::make_unique<update_statement_t>(connection_);
        }
        if (statement.binds_every_parameter) {
            member->keep_bindings_on_reset();
        }
        if (!statement.names_tables) {
            member->prepare(statement.sql);
        }
    }
}

// Second half of the constructor's work. It needs the final layout, not just the tables:
// select_mail_event names smtp_status and bcc_status, which exist only after upgrade step 1.
void sqlite_database_t::statements_t::prepare_schema_dependent() {
    for (const fixed_t& statement : fixed) {
        if (statement.names_tables) {
            (this->*statement.member)->prepare(statement.sql);
        }
    }
}

// Tells whether the file still has the layout this program expects, without changing it. The
// stored version must match exactly, so an older file fails as well as a newer one; then the table
// statements are compiled on trial. Column types and row contents are not examined.
bool sqlite_database_t::schema_intact() {
    {
        // The block ends the life of the query before the probes start, as a SQLite statement
        // stopped in the middle of its rows keeps a read transaction open.
        auto query = select_statement(select_user_version);
        if (query->scalar<std::int64_t>() != supported_version_) {
            return false;
        }
    }
    // Compiling a text looks up every table and column it names in the schema as it is now.
    for (const statements_t::fixed_t& statement : statements_t::fixed) {
        // These texts compile against any schema, so they would tell nothing about it.
        if (!statement.names_tables) {
            continue;
        }
        // A local object, so the prepared members in statements_ are left as they are. The select
        // wrapper serves for inserts and deletes too, because the probe is only prepared and never
        // executed.
        select_statement_t probe(connection_);
        try {
            probe.prepare(statement.sql);
        } catch (const sqlite_statement_error_t&) {
            // Only a statement error counts as a damaged schema. Other exceptions pass through to
            // the caller, so a failure of another kind is not mistaken for a wrong layout.
            return false;
        }
    }
    return true;
}

// Brings a new, old or current file to the supported layout and makes the statements usable. The
// order matters: base tables, upgrade steps that alter them, foreign keys, indexes that may name
// upgraded tables, and last the statements that need the finished schema. Running it again on a
// current file changes nothing there, since the create texts carry IF NOT EXISTS and no upgrade
// step is due.
void sqlite_database_t::create_schema() {
    std::int64_t stored_version;
    {
        // Read before anything is created, and in its own block so that the query is gone before
        // the schema changes begin.
        auto query = select_statement(select_user_version);
        stored_version = query->scalar<std::int64_t>();
    }
    // Checked before the first write, so a file from a newer program is refused untouched. Its
    // layout may differ in ways the steps here know nothing about.
    if (stored_version > supported_version_) {
        throw std::runtime_error("Database scheme version greater than currently supported");
    }
    // Existing tables are left exactly as they are, even if their columns differ from the text.
    // Changing a column in create_tables thus has no effect on files already in use; that takes an
    // upgrade step.
    for (const char* sql : create_tables) {
        update_statement(sql)->execute();
    }
    upgrade_schema(stored_version);
    // Must stay outside the upgrade transactions, where SQLite would silently ignore it. Without
    // it, deleting an event would leave its mail, recipient and scan rows behind.
    update_statement(enable_foreign_keys)->execute();
    for (const char* sql : create_indexes) {
        update_statement(sql)->execute();
    }
    // Comes last because compiling fails if one named table or column does not exist yet.
    statements_->prepare_schema_dependent();
}

// Applies the missing steps one by one in ascending order. With 0 stored and 1 supported, only
// step 1 runs; when both numbers are equal, the loop body is never entered.
void sqlite_database_t::upgrade_schema(std::int64_t stored_version) {
    for (std::int64_t version = stored_version + 1; version <= supported_version_; ++version) {
        // One transaction per step: a step interrupted half-way leaves the previous version
        // intact, and the next open runs it again from the start.
        sqlite_transaction_t transaction(*this);
        run_upgrade_step(version);
        // Makes the changes and the new user_version final together. If run_upgrade_step throws,
        // this line is not reached, the steps committed earlier stay, and the exception leaves
        // create_schema before the indexes and statements are touched.
        transaction.commit();
        CF_LOG(cf_log_debug, "Incident database: Database scheme was updated to version " +
                                 std::to_string(version));
    }
}

// Runs the statements of one step and relies on the caller for the transaction. A new step needs
// its own case and a list that ends by storing its own number; otherwise the next open would run
// the step again.
void sqlite_database_t::run_upgrade_step(std::int64_t version) {
    switch (version) {
        // Version 0 is the base layout made by create_tables, so there is nothing to do. The loop
        // in upgrade_schema starts one above the stored number and gets here only if that number
        // is negative.
        case 0:
            break;
        case 1:
            for (const char* sql : upgrade_to_1) {
                update_statement(sql)->execute();
            }
            break;
        default:
            // Reached when supported_version_ is raised without adding a case here. The throw
            // happens before the commit, so the file keeps the version of the last completed step.
            throw std::runtime_error("Unsupported database version");
    }
}

}  // namespace ty::store
