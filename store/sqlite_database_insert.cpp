// Event rows, insert side. The order of the inserts and the stored forms are the file format:
// the event row, then its body, then every child row in message order.

#include "event.pb.h"
#include "store/sqlite_database.h"

namespace ty::store {

namespace {

// Absent fields go to the database as NULL.
template <typename T>
boost::optional<T> if_set(bool present, T value) {
    // The value is evaluated even when it is not present; a protobuf getter then returns the
    // field's default, which is dropped here. Naming std::int64_t as T converts the field to that
    // type before it is bound.
    return boost::make_optional(present, std::move(value));
}

// Bit c for category c, combined with OR so that a repeated category cannot carry into the next
// bit. Only the bits the reader looks at (1 to 20) are kept; no bit at all stores NULL.
boost::optional<std::int64_t> category_mask(const ty::MailEvent::Url& url) {
    std::int64_t mask = 0;
    for (int category : url.category()) {
        // Categories 1, 3 and 3 give 2 | 8 | 8 = 10, while 0 or 21 adds nothing. The check also
        // keeps the shift defined, since a negative or too large count would not be.
        if (category >= 1 && category <= 20) {
            mask |= std::int64_t{1} << category;
        }
    }
    return if_set(mask != 0, mask);
}

// Stores the row that every event has and returns its rowid, which the callers set as the event
// id. The event passed in must already carry tag, timestamp and both flags; its id is not read,
// because the database assigns it. The statement is released on return.
std::int64_t insert_event_row(sqlite_statement_t& statement, const ty::Event& event) {
    auto insert = statement.use();
    insert->bind(1, std::int64_t{event.tag()});
    insert->bind(2, event.timestamp());
    insert->bind(3, event.is_incident());
    insert->bind(4, event.is_accepted());
    insert->execute();
    return insert->last_insert_rowid();
}

}  // namespace

// The body is copied in only after all rows are stored, so an insert that throws costs no copy.
ty::Event sqlite_database_t::insert_mail_event(const ty::MailEvent& mail_event) {
    ty::Event event = insert_mail_event_rows(mail_event);
    *event.MutableExtension(ty::mail_event) = mail_event;
    return event;
}

ty::Event sqlite_database_t::insert_termination(const ty::UnexpectedAppTermination& termination) {
    ty::Event event = insert_termination_rows(termination);
    *event.MutableExtension(ty::unexpected_app_termination) = termination;
    return event;
}

// Works from the top down, because each row needs the id of the one above it: the event row gives
// the event id, the mail row refers to that and gives mail_event_id, and recipients, spam report
// and MIME parts refer to the latter. No transaction is opened here, so when a later insert
// throws, the rows already written stay until the caller rolls back its transaction.
ty::Event sqlite_database_t::insert_mail_event_rows(const ty::MailEvent& mail_event) {
    statements_t& statements = *statements_;

    ty::Event event;
    event.set_tag(ty::EVENT_MAIL);
    event.set_timestamp(mail_event.scan_start());
    // Decided by the content, not by presence: a text that is set but empty makes no incident,
    // although the mail row below still stores it as an empty string rather than NULL.
    event.set_is_incident(!mail_event.incident_text().empty());
    event.set_is_accepted(false);
    event.set_event_id(
        static_cast<std::uint64_t>(insert_event_row(*statements.insert_event, event)));

    std::int64_t mail_event_id;
    {
        auto insert = statements.insert_mail_event->use();
        const ty::MailEvent& m = mail_event;
        // Every parameter is bound, with NULL for an absent field. SQLite keeps bindings when a
        // statement is run again, and the row inserts are declared as needing no clearing between
        // uses, so a skipped parameter could carry over the value of an earlier mail.
        insert->bind(1, event.event_id());
        insert->bind_static_or_null(2, m.has_incident_text(), m.incident_text());
        insert->bind(3, std::int64_t{m.interface()});
        insert->bind(4, m.scan_start());
        insert->bind(5, if_set<std::int64_t>(m.has_milter_status(), m.milter_status()));
        insert->bind(6, if_set(m.has_repacked(), m.repacked()));
        insert->bind_static_or_null(7, m.has_sender_hostname(), m.sender_hostname());
        insert->bind_static_or_null(8, m.has_sender_ip(), m.sender_ip());
        insert->bind_static_or_null(9, m.has_mail_from(), m.mail_from());
        insert->bind(10, if_set(m.has_size(), m.size()));
        insert->bind_static_or_null(11, m.has_message_id(), m.message_id());
        insert->bind_static_or_null(12, m.has_error_message(), m.error_message());
        insert->bind(13, if_set<std::int64_t>(m.has_smtp_status(), m.smtp_status()));
        insert->bind(14, if_set<std::int64_t>(m.has_bcc_status(), m.bcc_status()));
        insert->execute();
        // Read before any child row is inserted, since SQLite remembers only the latest rowid of a
        // connection.
        mail_event_id = insert->last_insert_rowid();
    }

    // One row per entry, in message order; a repeated recipient is inserted again and an empty
    // list writes nothing.
    for (const std::string& recipient : mail_event.rcpt_to()) {
        auto insert = statements.insert_rcpt_to->use();
        insert->bind(1, mail_event_id);
        insert->bind_static(2, recipient);
        insert->execute();
    }

    // A mail without a spam report gets no row here, rather than a row of NULLs. In a report that
    // is present, unset fields are stored with their protobuf defaults.
    if (mail_event.has_spam_report()) {
        const ov::SpamReport& spam = mail_event.spam_report();
        auto insert = statements.insert_spam_report->use();
        insert->bind(1, mail_event_id);
        insert->bind(2, std::int64_t{spam.score().state()});
        insert->bind(3, std::int64_t{spam.score().score()});
        insert->bind_static(4, spam.details());
        insert->bind_static(5, spam.version());
        insert->execute();
    }

    for (const ty::MailEvent::MimePart& part : mail_event.mime_part()) {
        // Declared outside the block because the scan report, URLs and tasks below all refer to
        // this id, while the insert statement itself is released at the end of the block.
        std::int64_t mime_part_id;
        {
            auto insert = statements.insert_mime_part->use();
            insert->bind(1, mail_event_id);
            insert->bind_static(2, part.path());
            insert->bind_static(3, part.content_type());
            insert->bind(4, if_set(part.has_decoded_part_size(), part.decoded_part_size()));
            insert->bind_static_or_null(5, part.has_attachment_name(), part.attachment_name());
            insert->execute();
            mime_part_id = insert->last_insert_rowid();
        }
        // The part's own report is the root of a tree and has no parent, so its parent id is
        // stored as NULL.
        if (part.has_scan_report()) {
            insert_scan_report(part.scan_report(), mime_part_id, boost::none);
        }
        for (const ty::MailEvent::Url& url : part.url()) {
            auto insert = statements.insert_url->use();
            insert->bind(1, mime_part_id);
            insert->bind_static(2, url.url());
            insert->bind_static(3, url.host());
            insert->bind(4, category_mask(url));
            insert->execute();
        }
        for (const ty::MailEvent::MireloTask& task : part.mirelo_task()) {
            auto insert = statements.insert_mirelo_task->use();
            insert->bind(1, mime_part_id);
            insert->bind_static(2, task.platform());
            // The column is NOT NULL while the field is optional: an absent verdict is stored as
            // "" instead of failing the whole event.
            insert->bind_static(3, task.verdict());
            insert->bind(4, if_set(task.has_maliciousness(), task.maliciousness()));
            insert->bind(5, if_set(task.has_error(), task.error()));
            insert->execute();
        }
    }
    return event;
}

// Stores a report and then, depth first, the reports nested in it. Each row carries the id of the
// same MIME part, and the parent id alone records the nesting. An archive A holding B and C, where
// B holds D, is written as A (no parent), B (parent A), D (parent B), C (parent A). The recursion
// goes as deep as the items are nested.
void sqlite_database_t::insert_scan_report(const ov::ScanReport& report, std::int64_t mime_part_id,
                                           boost::optional<std::int64_t> parent_id) {
    statements_t& statements = *statements_;
    std::int64_t scan_report_id;
    {
        auto insert = statements.insert_scan_report->use();
        const ov::ScanReport& r = report;
        insert->bind(1, mime_part_id);
        insert->bind(2, parent_id);
        insert->bind_static(3, r.object());
        insert->bind(4, if_set(r.has_size(), r.size()));
        // Type and name both depend on the archive being present, so they are NULL together. An
        // archive without a name stores the field's default, not NULL.
        insert->bind(5, if_set<std::int64_t>(r.has_archive(), r.archive().type()));
        insert->bind_static_or_null(6, r.has_archive(), r.archive().name());
        insert->bind(7, if_set<std::int64_t>(r.has_error(), r.error()));
        insert->bind(8, if_set(r.has_cured(), r.cured()));
        insert->bind(9, if_set(r.has_cured_by_deletion(), r.cured_by_deletion()));
        insert->bind(10, if_set(r.has_boot(), r.boot()));
        insert->bind(11, if_set(r.has_heuristic_analysis(), r.heuristic_analysis()));
        insert->bind(12, if_set(r.has_scan_timeout_ms(), r.scan_timeout_ms()));
        insert->bind(13, if_set(r.has_compression_ratio(), r.compression_ratio()));
        insert->bind_static_or_null(14, r.has_core_fingerprint(), r.core_fingerprint());
        insert->bind_static_or_null(15, r.has_new_path(), r.new_path());
        insert->bind(16, if_set(r.has_user_time(), r.user_time()));
        insert->bind(17, if_set(r.has_system_time(), r.system_time()));
        insert->execute();
        // Must be taken before the packer, virus and nested report inserts, which produce rowids
        // of their own; all of them refer to this one.
        scan_report_id = insert->last_insert_rowid();
    }
    for (const std::string& packer : report.packer()) {
        auto insert = statements.insert_packer->use();
        insert->bind(1, scan_report_id);
        insert->bind_static(2, packer);
        insert->execute();
    }
    for (const ov::Virus& virus : report.virus()) {
        auto insert = statements.insert_virus->use();
        insert->bind(1, scan_report_id);
        insert->bind(2, std::int64_t{virus.type()});
        insert->bind_static(3, virus.name());
        insert->execute();
    }
    // The insert statement is released above, so the recursion may use it again.
    for (const ov::ScanReport& item : report.item()) {
        insert_scan_report(item, mime_part_id, scan_report_id);
    }
}

// Writes the event row first, because the termination row refers to its id. As with mails, the
// caller's transaction has to cover both inserts, or a failure of the second would leave an event
// without a body.
ty::Event sqlite_database_t::insert_termination_rows(
    const ty::UnexpectedAppTermination& termination) {
    statements_t& statements = *statements_;

    ty::Event event;
    event.set_tag(ty::EVENT_UNEXPECTED_APP_TERMINATION);
    event.set_timestamp(termination.timestamp());
    // A termination counts as an incident whatever its reason, unlike a mail, where the incident
    // text decides.
    event.set_is_incident(true);
    event.set_is_accepted(false);
    event.set_event_id(
        static_cast<std::uint64_t>(insert_event_row(*statements.insert_event, event)));

    using reason_t = ty::UnexpectedAppTermination;
    const ty::UnexpectedAppTermination& t = termination;
    auto insert = statements.insert_termination->use();
    insert->bind(1, event.event_id());
    insert->bind(2, if_set<std::int64_t>(t.has_app(), t.app()));
    insert->bind(3, if_set(t.has_pid(), t.pid()));
    // NOT NULL column for an optional field: an absent time is stored as 0, as the event row
    // already does.
    insert->bind(4, t.timestamp());
    // Signal and exit code are cases of one oneof, so at most one of these two columns is filled:
    // an end by signal 11 stores 11 here and NULL in the next. With no reason set, both are NULL.
    insert->bind(5, if_set(t.reason_case() == reason_t::kSigno, t.signo()));
    insert->bind(6, if_set<std::int64_t>(t.reason_case() == reason_t::kExitCode, t.exit_code()));
    insert->bind_static_or_null(7, t.has_version(), t.version());
    insert->execute();
    return event;
}

// The number of changed rows is not looked at, which is why an unknown id passes silently.
void sqlite_database_t::delete_event(std::uint64_t event_id) {
    auto statement = statements_->delete_event->use();
    statement->bind(1, event_id);
    statement->execute();
}

// Like delete_event, gives the caller no sign of whether a row matched the id.
void sqlite_database_t::accept_event(std::uint64_t event_id) {
    auto statement = statements_->accept_event->use();
    statement->bind(1, event_id);
    statement->execute();
}

}  // namespace ty::store
