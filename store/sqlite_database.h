#pragma once

#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <string>

#include <google/protobuf/repeated_field.h>
#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>

#include "store/repack_room.h"
#include "store/sqlite_statement.h"

namespace ov {
class ScanReport;
}  // namespace ov

namespace ty {
class Event;
class EventFilter;
class EventReport;
class EventReportFilter;
class MailEvent;
class UnexpectedAppTermination;
}  // namespace ty

namespace ty::store {

// SQL text of an event query: the selected event columns, the filter's conditions (event types
// as "?" parameters, bound in the filter's order), newest first, optional LIMIT.
std::string make_event_query(const ty::EventFilter& filter, std::uint64_t limit,
                             std::uint64_t event_id_lt);

// "PRAGMA max_page_count = <pages>;"
std::string max_page_count_statement(std::uint64_t pages);

// Decimal text of a number that goes into SQL text. Values of 2^63 or more are written as
// INT64_MAX: SQLite would read the larger literal as a REAL, which LIMIT refuses.
std::string sql_integer_text(std::uint64_t value);

// The incident database of one store file: schema, statements and every operation on the rows.
//
// Constructed on the owner's thread before the database worker starts; from then on used by
// that worker alone. Not thread-safe. Throws from the constructor when the file cannot be used
// (sqlite_error_t for a broken file, std::runtime_error for a schema version it does not know);
// nothing stays open then.
//
// Failures of the operations: sqlite_error_t means the file is damaged, database_full_error_t
// means the page limit was reached, sqlite_unavailable_error_t that SQLite could not do the work
// for a reason outside the file, a plain std::runtime_error that this request was bad (for
// example its data broke a constraint); sqlite_statement_error_t is either of the last two or a
// damaged schema, which schema_intact tells (store/sqlite_error.h).
//
// Its files, one job each: sqlite_database.cpp (connection, statement cache, transactions),
// sqlite_database_schema.cpp (tables, upgrade, the fixed statements), sqlite_database_insert.cpp
// (storing and changing events), sqlite_database_load.cpp (loading them),
// sqlite_database_event_query.cpp (the filter's SQL), sqlite_database_size_limit.cpp (the size
// limit and its reduction), sqlite_database_report.cpp (reports and event ids).
class sqlite_database_t : private boost::noncopyable {
public:
    using event_ids_t = google::protobuf::RepeatedField<std::uint64_t>;
    using events_t = google::protobuf::RepeatedPtrField<ty::Event>;

    explicit sqlite_database_t(const std::string& path);
    ~sqlite_database_t();

    // Statements built from run-time text, cached by text (least recently used goes first, but
    // never one that is in use). A cached text comes back with the kind it was created with.
    sqlite_statement_t::use_t select_statement(const std::string& sql);
    sqlite_statement_t::use_t update_statement(const std::string& sql);
    // Diagnostics of the cache.
    bool statement_cached(const std::string& sql) const;
    std::size_t cached_statements() const;

    // Transactions are opened by the caller, through sqlite_transaction_t
    // (store/sqlite_transaction.h); no row operation opens one itself.
    void begin_transaction();
    void commit_transaction();
    // Never throws: a failing rollback (for example with no transaction open) is ignored.
    void rollback_transaction() noexcept;

    // Event rows.
    ty::Event insert_mail_event(const ty::MailEvent& mail_event);
    ty::Event insert_termination(const ty::UnexpectedAppTermination& termination);
    // The same rows, returning the stored event without its body, for a caller that moves the
    // body in itself instead of having it copied.
    ty::Event insert_mail_event_rows(const ty::MailEvent& mail_event);
    ty::Event insert_termination_rows(const ty::UnexpectedAppTermination& termination);
    // An id that matches no event is no error.
    void delete_event(std::uint64_t event_id);
    void accept_event(std::uint64_t event_id);
    // std::runtime_error "No such event: <id>" when no event has the id.
    ty::Event load_event(std::uint64_t event_id);
    // Newest first; limit 0 and event_id_lt 0 mean no limit and no upper bound. Stops, throwing
    // the error of store/reply_size.h, as soon as the listed size of the events passes max_bytes.
    events_t load_events(const ty::EventFilter& filter, std::uint64_t limit,
                         std::uint64_t event_id_lt,
                         std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

    // Size limit and reduction
    // Told of deletions as soon as they are final, so that they can be announced even when a
    // later step or the repack fails. Called on the thread that runs the reduction.
    class deletion_observer_t {
    public:
        // After each committed step, with the ids that step deleted.
        virtual void deleted(const event_ids_t& ids) = 0;
        // Before the file is repacked; returns once the deletions are announced.
        virtual void before_repack() = 0;

    protected:
        ~deletion_observer_t() = default;
    };

    // Applies the configured maximum size in bytes; returns the ids of the events deleted to
    // get under it. A repack that fails (for lack of disk space, say) is logged as a Warning:
    // the deletions stand, the page limit is applied as far as the file allows, and the next
    // call tries again. Failing again for the same limit is logged at Debug only, until the limit
    // is in force (an Info line then).
    event_ids_t set_size_limit(std::uint64_t bytes, deletion_observer_t* observer = nullptr);
    // Whether the last set_size_limit left its limit not in force: it failed, or the file could
    // not be repacked.
    bool size_limit_pending() const { return size_limit_pending_; }
    // Whether the last set_size_limit made its deletions but could not repack the file.
    bool repack_pending() const { return repack_pending_pages_ != 0; }
    // Whether the file systems of the file and of SQLite's temporary directory have room now for
    // what a pending repack writes (store/repack_room.h). A probe that fails counts as room, with
    // a Debug line: the repack itself then tells.
    bool repack_fits(const room_probe_t& probe);
    // After an insert failed with database_full_error_t and was rolled back: frees space by
    // deleting the oldest events and returns their ids: about a twentieth of the used pages, or
    // what the event needs when that is more. stored_bytes is what the event that did not fit
    // is expected to take in the file (0 when unknown).
    // Throws, deleting nothing: boost::system::system_error (no_space_on_device, "insert_event")
    // when the file system of the store lacks room for the insert, that is a full disk rather
    // than the size limit; event_cannot_fit_error_t (store/size_limit_error.h) when the event
    // could only fit by deleting the last remaining event, or cannot fit under the limit at all.
    // After a call that returned ids, the insert is tried again.
    event_ids_t on_size_limit_reached(std::uint64_t stored_bytes = 0,
                                      deletion_observer_t* observer = nullptr);
    // Throws event_cannot_fit_error_t for an event expected to take more than a quarter of the
    // size limit in force (of the smallest limit, before one is applied): making room for it
    // would cost most of the history and could still fail.
    void check_event_fits(std::uint64_t stored_bytes);
    // Deletes the oldest events until at most target pages are used; ids in ascending order.
    // Must run outside any open transaction; rolls back its own on any failure. Throws the bare
    // ov::ErrorCode EC_BAD_CONFIG when the target is below the used pages and no event exists.
    event_ids_t reduce_size(std::uint64_t target, deletion_observer_t* observer = nullptr);

    // Whether the schema is the one this code writes: the schema version, and every table and
    // column that the fixed statements name. False after the file was emptied or a table was
    // dropped from under the connection. Throws when the schema cannot be read at all.
    bool schema_intact();

    // Throws std::runtime_error for a filter without the mail report extension, and for
    // interval series with a zero step or more than 500000 intervals (a reply could not carry
    // them).
    ty::EventReport load_report(const ty::EventReportFilter& filter);
    // Ids of the events matching the filter, newest first.
    event_ids_t load_event_ids(const ty::EventFilter& filter, std::uint64_t limit,
                               std::uint64_t event_id_lt);

private:
    using statement_ptr_t = std::unique_ptr<sqlite_statement_t>;

    // Fixed statements are prepared once; run-time texts go through the cache. Declaration order
    // matters: members are destroyed in reverse, so the cache goes first and every statement is
    // finalized before the connection closes.
    struct statements_t : private boost::noncopyable {
        explicit statements_t(sqlite_connection_t& connection);
        // Statements that name tables or columns an upgrade may add.
        void prepare_schema_dependent();

        // Each fixed statement once: the member that holds it, its kind and its text.
        struct fixed_t {
            statement_ptr_t statements_t::*member;
            bool yields_rows;
            // Prepared only once the schema is current.
            bool names_tables;
            const char* sql;
            // Every use binds each parameter (the row inserts and the rows a load reads, run for
            // every event): the bindings need not be cleared between uses.
            bool binds_every_parameter = false;
        };
        static const fixed_t fixed[];

        sqlite_connection_t* connection;

        // Transactions and the file's pages.
        statement_ptr_t begin_transaction;
        statement_ptr_t commit_transaction;
        statement_ptr_t rollback_transaction;
        statement_ptr_t page_size;
        statement_ptr_t page_count;
        statement_ptr_t freelist_count;
        statement_ptr_t vacuum;
        // Loading events.
        statement_ptr_t select_event;
        statement_ptr_t select_mail_event;
        statement_ptr_t select_spam_report;
        statement_ptr_t select_rcpt_to;
        statement_ptr_t select_mime_part;
        statement_ptr_t select_top_scan_report;
        statement_ptr_t select_child_scan_reports;
        statement_ptr_t select_packer;
        statement_ptr_t select_virus;
        statement_ptr_t select_url;
        statement_ptr_t select_mirelo_task;
        statement_ptr_t select_termination;
        // Storing and changing events.
        statement_ptr_t insert_event;
        statement_ptr_t insert_mail_event;
        statement_ptr_t insert_rcpt_to;
        statement_ptr_t insert_spam_report;
        statement_ptr_t insert_mime_part;
        statement_ptr_t insert_url;
        statement_ptr_t insert_scan_report;
        statement_ptr_t insert_packer;
        statement_ptr_t insert_virus;
        statement_ptr_t insert_mirelo_task;
        statement_ptr_t insert_termination;
        statement_ptr_t delete_event;
        statement_ptr_t accept_event;
        // Size reduction: the oldest events, `?` of them.
        statement_ptr_t select_oldest_event_ids;
        statement_ptr_t delete_oldest_events;
        statement_ptr_t count_events;
        // Reports; their texts are in store/report_sql.h.
        statement_ptr_t first_timestamp;
        statement_ptr_t report_status;
        statement_ptr_t report_virus_types;
        statement_ptr_t report_infected_types;
        statement_ptr_t report_spam;
        statement_ptr_t report_interval_status;
        statement_ptr_t report_interval_viruses;
        statement_ptr_t report_interval_infected;
        statement_ptr_t report_interval_spam;
        statement_ptr_t report_sender_email;
        statement_ptr_t report_sender_domain;
        statement_ptr_t report_sender_host;
        statement_ptr_t report_rcpt_email;
        statement_ptr_t report_rcpt_domain;
        statement_ptr_t report_mirelo;

        const std::size_t cache_capacity = 64;
        // Most recently used first; holds exactly the texts of cache_map.
        std::list<std::string> cache_recency;
        std::map<std::string, statement_ptr_t> cache_map;
    };

    template <typename Statement>
    sqlite_statement_t::use_t cached_statement(const std::string& sql);

    void create_schema();
    void upgrade_schema(std::int64_t stored_version);
    void run_upgrade_step(std::int64_t version);

    // Event rows
    void insert_scan_report(const ov::ScanReport& report, std::int64_t mime_part_id,
                            boost::optional<std::int64_t> parent_id);
    void read_event_row(const sqlite_statement_t& statement, ty::Event& event) const;
    void load_event_details(ty::Event& event);
    void load_mail_event(std::uint64_t event_id, ty::MailEvent& mail_event);
    void load_termination(std::uint64_t event_id, ty::UnexpectedAppTermination& termination);
    void read_scan_report_row(const sqlite_statement_t& statement, ov::ScanReport& report) const;
    void load_scan_report_contents(std::int64_t scan_report_id, ov::ScanReport& report);
    // Binds the filter's event types to parameters 1, 2, ... of the text make_event_query built
    // for the same filter (both drop repeats from very long type lists).
    static void bind_event_types(sqlite_statement_t& statement, const ty::EventFilter& filter);

    // Size limit and reduction (private)
    std::uint64_t page_size();
    std::uint64_t used_pages();
    std::uint64_t event_count();
    // Once a limit is in force after its failure was written as a Warning, says so.
    void log_limit_in_force(std::uint64_t pages);
    // Throws when the file system of the store has less than needed_bytes available.
    void check_free_disk_space(std::uint64_t needed_bytes);
    // VACUUM; false, logged at `failure_level`, when it failed for a reason other than a damaged
    // file.
    bool repack(int failure_level);
    // reduce_size; with keep_last_event, the last remaining event is never deleted.
    event_ids_t reduce_used_pages(std::uint64_t target, bool keep_last_event,
                                  deletion_observer_t* observer);

    // Reports (private)
    void load_mail_report(const ty::EventReportFilter& filter, ty::EventReport& report);

    const std::int64_t supported_version_ = 1;
    sqlite_connection_t connection_;
    // Destroyed before connection_.
    std::unique_ptr<statements_t> statements_;
    // max_page_count last applied, 0 until a limit is set.
    std::uint64_t page_limit_ = 0;
    // The page limit SQLite answered with the last time one was assigned, 0 before.
    std::uint64_t page_limit_in_force_ = 0;
    bool size_limit_pending_ = false;
    // The limit whose repack failed, 0 when none is pending.
    std::uint64_t repack_pending_pages_ = 0;
    // The limit whose failure to come into force was last written as a Warning, 0 once a limit
    // is in force: a repack that keeps failing on a full disk warns once.
    std::uint64_t warned_page_limit_ = 0;
    // Largest event (in estimated stored bytes) that check_event_fits takes; 0 until worked out
    // again for the limit in force. Read once per limit: two statements per insert would cost a
    // fifth of the intake rate of small events.
    std::uint64_t event_size_cap_ = 0;
};

}  // namespace ty::store
