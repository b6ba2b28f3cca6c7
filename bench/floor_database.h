/*
 * Writes mail events into a store file and reads them back with nothing but prepared SQLite
 * statements. A database object lets the store create the schema, reopens the file on a raw
 * connection and writes one event per transaction, taking each new row id as the foreign key of
 * the rows below it. A loader borrows such a connection and walks the same tree downwards, from
 * event to mail event, parts and nested scan reports. Both rest on a statement wrapper that is
 * bound, stepped and reset for each use. The connection has to outlive every loader and statement
 * made on it.
 */
#pragma once

// The floor of the intake, load and report measurements: the statements the store runs,
// prepared once and run straight on the SQLite C API with the store's connection settings (busy
// timeout 100 ms, foreign keys on, a max_page_count), nothing else in between. The file gets
// its schema from the store's own code, so that both run on the same tables and indexes.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "event.pb.h"
#include "store/sqlite_database.h"

namespace bench {

// Insert texts as the store prepares them (the file format; keep in step with the store).
namespace floor_sql {
constexpr const char* insert_event =
    "INSERT INTO event (event_type, timestamp, is_incident, is_accepted) VALUES (?, ?, ?, ?);";
constexpr const char* insert_mail_event =
    "INSERT INTO mail_event (event_id, incident_text, interface, scan_start, milter_status, "
    "repacked, sender_hostname, sender_ip, mail_from, size, message_id, error_message, "
    "smtp_status, bcc_status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* insert_rcpt_to =
    "INSERT INTO rcpt_to (mail_event_id, recipient_email) VALUES (?, ?);";
constexpr const char* insert_spam_report =
    "INSERT INTO spam_report (mail_event_id, state, score, details, version) "
    "VALUES (?, ?, ?, ?, ?);";
constexpr const char* insert_mime_part =
    "INSERT INTO mime_part (mail_event_id, mime_path, content_type, decoded_part_size, "
    "attachment_name) VALUES (?, ?, ?, ?, ?);";
constexpr const char* insert_url =
    "INSERT INTO url (mime_part_id, url, host, category_mask) VALUES (?, ?, ?, ?);";
// The 17 placeholders are bound by number in insert_scan_report, counted from 1 in the order of
// this column list. Moving a column here means moving its bind there too.
constexpr const char* insert_scan_report =
    "INSERT INTO scan_report (mime_part_id, parent_id, object, size, archive_type, "
    "archive_name, scan_error, cured, cured_by_deletion, boot, heuristic_analysis, "
    "scan_timeout_ms, compression_ratio, core_fingerprint, new_path, user_time, system_time) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* insert_packer =
    "INSERT INTO packer (scan_report_id, packer_name) VALUES (?, ?);";
constexpr const char* insert_virus =
    "INSERT INTO virus (scan_report_id, virus_type, virus_name) VALUES (?, ?, ?);";
constexpr const char* insert_mirelo_task =
    "INSERT INTO mirelo_task (mime_part_id, platform, verdict, maliciousness, error) "
    "VALUES (?, ?, ?, ?, ?);";

// What a load reads below each event row, as the store prepares it.
constexpr const char* select_event =
    "SELECT event_id, event_type, timestamp, is_incident, is_accepted FROM event "
    "WHERE event_id = ?;";
// The loader takes the key for the next level from column 0, so the row's own id has to stay first
// in the list. Result columns count from 0, while bound parameters count from 1.
constexpr const char* select_mail_event =
    "SELECT mail_event_id, event_id, incident_text, interface, scan_start, milter_status, "
    "repacked, sender_hostname, sender_ip, mail_from, size, message_id, error_message, "
    "smtp_status, bcc_status FROM mail_event WHERE event_id = ?;";
constexpr const char* select_spam_report =
    "SELECT spam_report_id, mail_event_id, state, score, details, version FROM spam_report "
    "WHERE mail_event_id = ?;";
constexpr const char* select_rcpt_to =
    "SELECT recipient_id, mail_event_id, recipient_email FROM rcpt_to WHERE mail_event_id = ?;";
constexpr const char* select_mime_part =
    "SELECT mime_part_id, mail_event_id, mime_path, content_type, decoded_part_size, "
    "attachment_name FROM mime_part WHERE mail_event_id = ?;";
// The text ends in a space because the compiler joins it directly to the WHERE literal that
// follows. Both scan report queries thus share one column order, with scan_report_id as column 0.
#define TALLYD_FLOOR_SCAN_REPORT_COLUMNS                                                         \
    "SELECT scan_report_id, mime_part_id, parent_id, object, size, archive_type, archive_name, " \
    "scan_error, cured, cured_by_deletion, boot, heuristic_analysis, scan_timeout_ms, "          \
    "compression_ratio, core_fingerprint, new_path, user_time, system_time FROM scan_report "
// Nested reports carry the mime_part_id of their part as well, so the test for a NULL parent is
// what singles out the root of the tree.
constexpr const char* select_top_scan_report =
    TALLYD_FLOOR_SCAN_REPORT_COLUMNS "WHERE mime_part_id = ? AND parent_id IS NULL;";
constexpr const char* select_child_scan_reports =
    TALLYD_FLOOR_SCAN_REPORT_COLUMNS "WHERE parent_id = ?;";
#undef TALLYD_FLOOR_SCAN_REPORT_COLUMNS
constexpr const char* select_packer =
    "SELECT packer_id, scan_report_id, packer_name FROM packer WHERE scan_report_id = ?;";
constexpr const char* select_virus =
    "SELECT virus_id, scan_report_id, virus_type, virus_name FROM virus "
    "WHERE scan_report_id = ?;";
constexpr const char* select_url =
    "SELECT url_id, mime_part_id, url, host, category_mask FROM url WHERE mime_part_id = ?;";
constexpr const char* select_mirelo_task =
    "SELECT mirelo_task_id, mime_part_id, platform, verdict, maliciousness, error "
    "FROM mirelo_task WHERE mime_part_id = ?;";
}  // namespace floor_sql

// Owns one prepared statement for repeated use: bind the parameters, then either insert() or step
// through the rows. Copying is deleted because two owners would finalize the same statement twice.
class floor_statement_t {
public:
    floor_statement_t(sqlite3* db, const char* sql) : db_(db) {
        // When preparing fails, SQLite sets the statement pointer to null, so throwing here, where
        // the destructor won't run, leaves no statement behind.
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db));
    }
    ~floor_statement_t() { sqlite3_finalize(stmt_); }
    floor_statement_t(const floor_statement_t&) = delete;
    floor_statement_t& operator=(const floor_statement_t&) = delete;

    // Callers spell out std::int64_t for enums, flags and small integers, since a plain int would
    // be ambiguous between this overload and the double one. Braces do where the value surely
    // fits; unsigned 64-bit values need a static_cast, as braces reject narrowing.
    floor_statement_t& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    floor_statement_t& bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the text at once, so the argument may be a temporary.
        // With length -1 the text ends at its first zero byte. An empty string is stored as empty
        // text, which is not NULL.
        sqlite3_bind_text(stmt_, i, v.c_str(), -1, SQLITE_TRANSIENT);
        return *this;
    }
    floor_statement_t& bind(int i, double v) {
        sqlite3_bind_double(stmt_, i, v);
        return *this;
    }
    floor_statement_t& null(int i) {
        sqlite3_bind_null(stmt_, i);
        return *this;
    }
    // Runs a statement without rows and returns the new row id.
    std::int64_t insert() {
        const int rc = sqlite3_step(stmt_);
        // Reset comes before the check so that the statement is ready for another use even when
        // the step failed. sqlite3_reset reports the failed step's error again, so the message
        // read below still describes it.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        if (rc != SQLITE_DONE)
            throw std::runtime_error(std::string("step: ") + sqlite3_errmsg(db_));
        // The id belongs to the connection's latest insert, so it must be fetched before another
        // row is written. After BEGIN or COMMIT it is merely an older id, which the callers
        // ignore.
        return sqlite3_last_insert_rowid(db_);
    }
    // Steps through every row and touches each column as the store's readers would; returns
    // the number of rows.
    std::uint64_t read_all() {
        std::uint64_t rows = 0;
        // No reset is needed after the loop, because next_row does it when the rows run out. The
        // bindings are gone by then, and each use has to bind again.
        while (next_row()) {
            ++rows;
            read_row();
        }
        return rows;
    }
    // Steps once: true when a row is there to read; false when the statement has finished, and
    // then it is reset for the next use.
    bool next_row() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        // Reached both at the end of the rows and on an error, so the statement doesn't stay open
        // when this throws. A caller that stops while a row is still there has to call reset()
        // itself.
        reset();
        if (rc != SQLITE_DONE)
            throw std::runtime_error(std::string("step: ") + sqlite3_errmsg(db_));
        return false;
    }
    // Touches each column of the current row: the length of a text, the value of a number.
    void read_row() {
        const int columns = sqlite3_column_count(stmt_);
        for (int c = 0; c < columns; ++c) {
            // A row of 7, a text of five bytes and NULL adds 7 + 5 + 0 = 12, as NULL reads as the
            // integer 0. The sum is unsigned, so negative values and overflow just wrap around.
            if (sqlite3_column_type(stmt_, c) == SQLITE_TEXT)
                sink_ += static_cast<std::uint64_t>(sqlite3_column_bytes(stmt_, c));
            else
                sink_ += static_cast<std::uint64_t>(sqlite3_column_int64(stmt_, c));
        }
    }
    std::int64_t column(int c) const { return sqlite3_column_int64(stmt_, c); }
    void reset() {
        sqlite3_reset(stmt_);
        // sqlite3_reset alone keeps the old bindings. Clearing them turns every parameter into
        // NULL, so no value from one row can slip into the next.
        sqlite3_clear_bindings(stmt_);
    }

private:
    // Borrowed for error messages and the last row id; the statement never closes it.
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    std::uint64_t sink_ = 0;
};

// One raw connection on a store file.
class floor_database_t {
public:
    // Creates the schema with the store's code, then reopens the file raw.
    explicit floor_database_t(const std::string& path, std::uint64_t max_bytes = 1ull << 30) {
        { ty::store::sqlite_database_t schema(path); }
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK)
            throw std::runtime_error("open " + path);
        // Busy timeout, foreign key enforcement and the page limit are settings of a connection,
        // not of the file, so the schema connection closed above can't pass them on.
        sqlite3_busy_timeout(db_, 100);
        exec("PRAGMA foreign_keys = ON;");
        // The byte limit becomes whole pages of 4096 bytes, rounded down: the default of 1 GiB
        // gives 1073741824 / 4096 = 262144 pages.
        exec(("PRAGMA max_page_count = " + std::to_string(max_bytes / 4096) + ";").c_str());
    }
    ~floor_database_t() {
        // The statements must be finalized first: sqlite3_close refuses with SQLITE_BUSY while any
        // are left, and the members would only be destroyed after this body.
        inserts_.clear();
        sqlite3_close(db_);
    }
    floor_database_t(const floor_database_t&) = delete;
    floor_database_t& operator=(const floor_database_t&) = delete;

    // The connection stays owned by this object. Statements and loaders built on the handle have
    // to be destroyed before it.
    sqlite3* handle() const { return db_; }

    void exec(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            // The message is copied before sqlite3_free releases SQLite's buffer, as the exception
            // needs it afterwards.
            std::string text = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(std::string(sql) + ": " + text);
        }
    }

    // One event in its own transaction, row by row as the store writes it.
    void insert_mail_event(const ty::MailEvent& m) {
        // The first call also pays for preparing all the statements; later calls return from it at
        // once.
        prepare_inserts();
        s(10).insert();
        // The scan start serves as the event's timestamp and is stored again in the mail row. An
        // event counts as an incident only if its text is not empty: a text that is present but
        // empty gives is_incident 0, yet is stored below as empty text and not as NULL.
        const std::int64_t event_id = s(0).bind(1, std::int64_t{ty::EVENT_MAIL})
                                          .bind(2, static_cast<std::int64_t>(m.scan_start()))
                                          .bind(3, std::int64_t{!m.incident_text().empty()})
                                          .bind(4, std::int64_t{0})
                                          .insert();
        floor_statement_t& mail = s(1);
        mail.bind(1, event_id);
        // Here and below, an optional field that isn't set becomes NULL, which keeps it apart from
        // one set to 0 or to an empty text.
        m.has_incident_text() ? mail.bind(2, m.incident_text()) : mail.null(2);
        mail.bind(3, std::int64_t{m.interface()});
        mail.bind(4, static_cast<std::int64_t>(m.scan_start()));
        m.has_milter_status() ? mail.bind(5, std::int64_t{m.milter_status()}) : mail.null(5);
        m.has_repacked() ? mail.bind(6, std::int64_t{m.repacked()}) : mail.null(6);
        m.has_sender_hostname() ? mail.bind(7, m.sender_hostname()) : mail.null(7);
        m.has_sender_ip() ? mail.bind(8, m.sender_ip()) : mail.null(8);
        m.has_mail_from() ? mail.bind(9, m.mail_from()) : mail.null(9);
        m.has_size() ? mail.bind(10, static_cast<std::int64_t>(m.size())) : mail.null(10);
        m.has_message_id() ? mail.bind(11, m.message_id()) : mail.null(11);
        m.has_error_message() ? mail.bind(12, m.error_message()) : mail.null(12);
        m.has_smtp_status() ? mail.bind(13, std::int64_t{m.smtp_status()}) : mail.null(13);
        m.has_bcc_status() ? mail.bind(14, std::int64_t{m.bcc_status()}) : mail.null(14);
        // This id is the parent key of the recipients, the spam report and the parts, so the mail
        // row has to be written before them.
        const std::int64_t mail_event_id = mail.insert();
        for (const auto& rcpt : m.rcpt_to())
            s(2).bind(1, mail_event_id).bind(2, rcpt).insert();
        if (m.has_spam_report()) {
            const auto& spam = m.spam_report();
            s(3).bind(1, mail_event_id)
                .bind(2, std::int64_t{spam.score().state()})
                .bind(3, std::int64_t{spam.score().score()})
                .bind(4, spam.details())
                .bind(5, spam.version())
                .insert();
        }
        for (const auto& part : m.mime_part()) {
            floor_statement_t& p = s(4);
            p.bind(1, mail_event_id).bind(2, part.path()).bind(3, part.content_type());
            part.has_decoded_part_size()
                ? p.bind(4, static_cast<std::int64_t>(part.decoded_part_size()))
                : p.null(4);
            part.has_attachment_name() ? p.bind(5, part.attachment_name()) : p.null(5);
            // The insert also resets the statement, so the next part can reuse it; only the id is
            // needed for the rows below this part.
            const std::int64_t part_id = p.insert();
            if (part.has_scan_report())
                insert_scan_report(part.scan_report(), part_id, 0);
            for (const auto& url : part.url()) {
                // Each category sets the bit of its number: categories 0 and 3 give 1 + 8 = 9, and
                // a repeated one changes nothing. The column has room for numbers 0 to 63. A URL
                // without categories is stored with NULL, not 0.
                std::int64_t mask = 0;
                for (int c : url.category())
                    mask |= std::int64_t{1} << c;
                floor_statement_t& u = s(5);
                u.bind(1, part_id).bind(2, url.url()).bind(3, url.host());
                mask ? u.bind(4, mask) : u.null(4);
                u.insert();
            }
            for (const auto& task : part.mirelo_task()) {
                floor_statement_t& t = s(9);
                t.bind(1, part_id).bind(2, task.platform()).bind(3, task.verdict());
                task.has_maliciousness() ? t.bind(4, std::int64_t{task.maliciousness()})
                                         : t.null(4);
                task.has_error() ? t.bind(5, std::int64_t{task.error()}) : t.null(5);
                t.insert();
            }
        }
        // All rows of the event become visible to other connections together here, so each event
        // costs exactly one commit.
        s(11).insert();
    }

private:
    void prepare_inserts() {
        if (!inserts_.empty())
            return;
        // The position in this list is the index given to s(): 0 to 9 are the inserts, 10 begins
        // and 11 commits. A new statement belongs at the end, or the indexes in the callers must
        // change.
        for (const char* sql :
             {floor_sql::insert_event, floor_sql::insert_mail_event, floor_sql::insert_rcpt_to,
              floor_sql::insert_spam_report, floor_sql::insert_mime_part, floor_sql::insert_url,
              floor_sql::insert_scan_report, floor_sql::insert_packer, floor_sql::insert_virus,
              floor_sql::insert_mirelo_task, "BEGIN TRANSACTION;", "COMMIT TRANSACTION;"})
            inserts_.push_back(std::make_unique<floor_statement_t>(db_, sql));
    }
    // The index isn't checked, so prepare_inserts must have run before.
    floor_statement_t& s(std::size_t i) { return *inserts_[i]; }

    // Writes a report and then, depth first, the reports nested in it. A parent of 0 means a top
    // report, which works because SQLite numbers the rows of a new table from 1.
    void insert_scan_report(const ov::ScanReport& r, std::int64_t part_id, std::int64_t parent) {
        floor_statement_t& st = s(6);
        st.bind(1, part_id);
        parent ? st.bind(2, parent) : st.null(2);
        st.bind(3, r.object());
        r.has_size() ? st.bind(4, static_cast<std::int64_t>(r.size())) : st.null(4);
        r.has_archive() ? st.bind(5, std::int64_t{r.archive().type()}) : st.null(5);
        r.has_archive() ? st.bind(6, r.archive().name()) : st.null(6);
        r.has_error() ? st.bind(7, std::int64_t{r.error()}) : st.null(7);
        r.has_cured() ? st.bind(8, std::int64_t{r.cured()}) : st.null(8);
        r.has_cured_by_deletion() ? st.bind(9, std::int64_t{r.cured_by_deletion()}) : st.null(9);
        r.has_boot() ? st.bind(10, std::int64_t{r.boot()}) : st.null(10);
        r.has_heuristic_analysis() ? st.bind(11, std::int64_t{r.heuristic_analysis()})
                                   : st.null(11);
        r.has_scan_timeout_ms() ? st.bind(12, std::int64_t{r.scan_timeout_ms()}) : st.null(12);
        r.has_compression_ratio() ? st.bind(13, std::int64_t{r.compression_ratio()}) : st.null(13);
        r.has_core_fingerprint() ? st.bind(14, r.core_fingerprint()) : st.null(14);
        r.has_new_path() ? st.bind(15, r.new_path()) : st.null(15);
        r.has_user_time() ? st.bind(16, r.user_time()) : st.null(16);
        r.has_system_time() ? st.bind(17, r.system_time()) : st.null(17);
        // All levels of the recursion share this one statement, so the row must be finished before
        // any nested report is begun. The id is kept in a local, as deeper inserts change the
        // connection's last row id.
        const std::int64_t id = st.insert();
        for (const auto& packer : r.packer())
            s(7).bind(1, id).bind(2, packer).insert();
        for (const auto& virus : r.virus())
            s(8).bind(1, id).bind(2, std::int64_t{virus.type()}).bind(3, virus.name()).insert();
        // A report with two items, stored as row 1, yields two more rows with parent_id 1 and the
        // same part id.
        for (const auto& item : r.item())
            insert_scan_report(item, part_id, id);
    }

    sqlite3* db_ = nullptr;
    // Empty until the first insert_mail_event; the order is fixed by prepare_inserts.
    std::vector<std::unique_ptr<floor_statement_t>> inserts_;
};

// The floor of a load: the statements the store runs for it, row by row, each column touched;
// no message is built. Mail events only.
class floor_loader_t {
public:
    // Prepares every statement up front, so loads don't include that cost. A missing table or
    // column shows up here as an exception.
    explicit floor_loader_t(sqlite3* db)
        : event_(db, floor_sql::select_event),
          mail_event_(db, floor_sql::select_mail_event),
          spam_report_(db, floor_sql::select_spam_report),
          rcpt_to_(db, floor_sql::select_rcpt_to),
          mime_part_(db, floor_sql::select_mime_part),
          top_scan_report_(db, floor_sql::select_top_scan_report),
          child_scan_reports_(db, floor_sql::select_child_scan_reports),
          packer_(db, floor_sql::select_packer),
          virus_(db, floor_sql::select_virus),
          url_(db, floor_sql::select_url),
          mirelo_task_(db, floor_sql::select_mirelo_task) {}

    // Every event the query yields (its columns as make_event_query selects them), with its
    // rows; returns the number of events. Out of line, as the next one, so that a profiler
    // counts its calls.
    [[gnu::noinline]] std::uint64_t load_events(floor_statement_t& query) {
        std::uint64_t events = 0;
        // The outer query stays on its row while the other statements run, which works because
        // each has a cursor of its own. The caller binds its parameters beforehand, and has to
        // bind them again for another run, since the end of the rows clears them.
        while (query.next_row()) {
            query.read_row();
            load_mail_event(query.column(0));
            ++events;
        }
        return events;
    }

    // Each distinct id once, as the store reads them.
    [[gnu::noinline]] std::uint64_t load_events_by_ids(const std::vector<std::uint64_t>& ids) {
        std::set<std::uint64_t> seen;
        for (std::uint64_t id : ids) {
            // Ids 5, 3, 5 load two events and return 2.
            if (!seen.insert(id).second)
                continue;
            event_.bind(1, static_cast<std::int64_t>(id));
            if (!event_.next_row())
                throw std::runtime_error("no event " + std::to_string(id));
            event_.read_row();
            // Only one row was fetched, so the statement is still active; SQLite would reject the
            // next bind without this reset.
            event_.reset();
            load_mail_event(static_cast<std::int64_t>(id));
        }
        return seen.size();
    }

private:
    void load_mail_event(std::int64_t event_id) {
        mail_event_.bind(1, event_id);
        if (!mail_event_.next_row())
            throw std::runtime_error("no mail event " + std::to_string(event_id));
        mail_event_.read_row();
        // The id has to be read before the reset, after which the row's columns are no longer
        // available.
        const std::int64_t mail_event_id = mail_event_.column(0);
        mail_event_.reset();
        rcpt_to_.bind(1, mail_event_id).read_all();
        spam_report_.bind(1, mail_event_id);
        // The spam report is optional. When there is none, next_row has already reset the
        // statement; otherwise one row is read and the reset is done here.
        if (spam_report_.next_row()) {
            spam_report_.read_row();
            spam_report_.reset();
        }
        mime_part_.bind(1, mail_event_id);
        // The parts query stays open through the whole loop, while the statements for URLs, scan
        // reports and tasks are run anew for each part.
        while (mime_part_.next_row()) {
            mime_part_.read_row();
            const std::int64_t part_id = mime_part_.column(0);
            url_.bind(1, part_id).read_all();
            top_scan_report_.bind(1, part_id);
            if (top_scan_report_.next_row()) {
                top_scan_report_.read_row();
                const std::int64_t report_id = top_scan_report_.column(0);
                top_scan_report_.reset();
                load_scan_report_contents(report_id);
            }
            mirelo_task_.bind(1, part_id).read_all();
        }
    }

    void load_scan_report_contents(std::int64_t report_id) {
        packer_.bind(1, report_id).read_all();
        virus_.bind(1, report_id).read_all();
        // The children's ids are collected before descending, because every level uses the same
        // child_scan_reports_ statement. A recursive call inside the loop would rebind and reset
        // it under the loop that is still reading.
        std::vector<std::int64_t> children;
        child_scan_reports_.bind(1, report_id);
        while (child_scan_reports_.next_row()) {
            child_scan_reports_.read_row();
            children.push_back(child_scan_reports_.column(0));
        }
        for (std::int64_t child : children)
            load_scan_report_contents(child);
    }

    floor_statement_t event_;
    floor_statement_t mail_event_;
    floor_statement_t spam_report_;
    floor_statement_t rcpt_to_;
    floor_statement_t mime_part_;
    floor_statement_t top_scan_report_;
    floor_statement_t child_scan_reports_;
    floor_statement_t packer_;
    floor_statement_t virus_;
    floor_statement_t url_;
    floor_statement_t mirelo_task_;
};

}  // namespace bench
