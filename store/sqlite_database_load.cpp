// Event rows, load side: rebuilds every stored field; fields without a column stay unset.

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "event.pb.h"
#include "store/reply_size.h"
#include "store/sqlite_database.h"
#include "store/sqlite_error.h"
#include "tallyd_client_ipc.pb.h"

namespace ty::store {

namespace {

// A stored enum must be a value of its enum: the generated setters do not accept others, and a
// file is input like any other.
template <typename Enum>
Enum enum_column(const sqlite_statement_t& statement, int index, bool (*is_valid)(int),
                 const char* column_name) {
    const std::int64_t value = statement.column<std::int64_t>(index);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max() ||
        !is_valid(static_cast<int>(value))) {
        throw std::runtime_error(std::string("Invalid value in column ") + column_name + ": " +
                                 std::to_string(value));
    }
    return static_cast<Enum>(value);
}

// Text is read straight into the field's own string; a NULL column leaves the field unset.
template <typename MutableField>
void set_optional_string(const sqlite_statement_t& statement, int index,
                         MutableField mutable_field) {
    if (!statement.column_is_null(index)) {
        statement.column_into(index, *mutable_field());
    }
}

std::string unknown_event_type(std::int64_t tag) {
    char text[32];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(tag));
    return std::string("Unknown event type: ") + text;
}

}  // namespace

ty::Event sqlite_database_t::load_event(std::uint64_t event_id) {
    ty::Event event;
    {
        auto select = statements_->select_event->use();
        select->bind(1, event_id);
        if (select->execute()) {
            throw std::runtime_error("No such event: " + std::to_string(event_id));
        }
        read_event_row(*select, event);
    }
    load_event_details(event);
    return event;
}

sqlite_database_t::events_t sqlite_database_t::load_events(const ty::EventFilter& filter,
                                                           std::uint64_t limit,
                                                           std::uint64_t event_id_lt,
                                                           std::uint64_t max_bytes) {
    events_t events;
    // Room for a usual limit up front; a larger one grows as rows come, as without a limit.
    constexpr std::uint64_t max_reserved_events = 1000;
    if (limit != 0) {
        events.Reserve(static_cast<int>(std::min(limit, max_reserved_events)));
    }
    std::uint64_t bytes = 0;
    auto select = select_statement(make_event_query(filter, limit, event_id_lt));
    bind_event_types(*select, filter);
    while (!select->execute()) {
        ty::Event* event = events.Add();
        read_event_row(*select, *event);
        load_event_details(*event);
        bytes += listed_event_size(*event);
        if (bytes > max_bytes) {
            throw_reply_too_large();
        }
    }
    return events;
}

void sqlite_database_t::read_event_row(const sqlite_statement_t& statement,
                                       ty::Event& event) const {
    const std::int64_t tag = statement.column<std::int64_t>(1);
    if (tag < std::numeric_limits<int>::min() || tag > std::numeric_limits<int>::max() ||
        !ty::EventType_IsValid(static_cast<int>(tag))) {
        throw std::runtime_error(unknown_event_type(tag));
    }
    event.set_event_id(statement.column<std::uint64_t>(0));
    event.set_tag(static_cast<ty::EventType>(tag));
    event.set_timestamp(statement.column<std::uint64_t>(2));
    event.set_is_incident(statement.column<bool>(3));
    event.set_is_accepted(statement.column<bool>(4));
}

void sqlite_database_t::load_event_details(ty::Event& event) {
    switch (event.tag()) {
        case ty::EVENT_MAIL:
            load_mail_event(event.event_id(), *event.MutableExtension(ty::mail_event));
            break;
        case ty::EVENT_UNEXPECTED_APP_TERMINATION:
            load_termination(event.event_id(),
                             *event.MutableExtension(ty::unexpected_app_termination));
            break;
        default:
            throw std::runtime_error(unknown_event_type(event.tag()));
    }
}

void sqlite_database_t::load_mail_event(std::uint64_t event_id, ty::MailEvent& mail_event) {
    statements_t& statements = *statements_;
    ty::MailEvent& m = mail_event;

    std::int64_t mail_event_id;
    {
        auto select = statements.select_mail_event->use();
        select->bind(1, event_id);
        if (select->execute()) {
            throw sqlite_error_t("Cannot find MailEvent details: " + std::to_string(event_id));
        }
        const sqlite_statement_t& row = *select;
        mail_event_id = row.column<std::int64_t>(0);
        set_optional_string(row, 2, [&] { return m.mutable_incident_text(); });
        m.set_interface(enum_column<ty::MailEvent::Interface>(
            row, 3, ty::MailEvent::Interface_IsValid, "interface"));
        m.set_scan_start(row.column<std::uint64_t>(4));
        if (!row.column_is_null(5)) {
            m.set_milter_status(enum_column<ty::MailEvent::MilterStatus>(
                row, 5, ty::MailEvent::MilterStatus_IsValid, "milter_status"));
        }
        if (auto repacked = row.column<boost::optional<bool>>(6)) {
            m.set_repacked(*repacked);
        }
        set_optional_string(row, 7, [&] { return m.mutable_sender_hostname(); });
        set_optional_string(row, 8, [&] { return m.mutable_sender_ip(); });
        set_optional_string(row, 9, [&] { return m.mutable_mail_from(); });
        if (auto size = row.column<boost::optional<std::uint64_t>>(10)) {
            m.set_size(*size);
        }
        set_optional_string(row, 11, [&] { return m.mutable_message_id(); });
        set_optional_string(row, 12, [&] { return m.mutable_error_message(); });
        if (!row.column_is_null(13)) {
            m.set_smtp_status(enum_column<ty::MailEvent::SmtpStatus>(
                row, 13, ty::MailEvent::SmtpStatus_IsValid, "smtp_status"));
        }
        if (!row.column_is_null(14)) {
            m.set_bcc_status(enum_column<ty::MailEvent::BccStatus>(
                row, 14, ty::MailEvent::BccStatus_IsValid, "bcc_status"));
        }
    }

    {
        auto select = statements.select_rcpt_to->use();
        select->bind(1, mail_event_id);
        while (!select->execute()) {
            select->column_into(2, *m.add_rcpt_to());
        }
    }

    {
        auto select = statements.select_spam_report->use();
        select->bind(1, mail_event_id);
        if (!select->execute()) {
            ov::SpamReport* spam = m.mutable_spam_report();
            spam->mutable_score()->set_state(
                enum_column<ov::SpamState>(*select, 2, ov::SpamState_IsValid, "state"));
            spam->mutable_score()->set_score(select->column<std::int64_t>(3));
            select->column_into(4, *spam->mutable_details());
            select->column_into(5, *spam->mutable_version());
        }
    }

    auto parts = statements.select_mime_part->use();
    parts->bind(1, mail_event_id);
    while (!parts->execute()) {
        ty::MailEvent::MimePart* part = m.add_mime_part();
        parts->column_into(2, *part->mutable_path());
        parts->column_into(3, *part->mutable_content_type());
        if (auto size = parts->column<boost::optional<std::uint64_t>>(4)) {
            part->set_decoded_part_size(*size);
        }
        set_optional_string(*parts, 5, [&] { return part->mutable_attachment_name(); });
        const std::int64_t mime_part_id = parts->column<std::int64_t>(0);

        {
            auto urls = statements.select_url->use();
            urls->bind(1, mime_part_id);
            while (!urls->execute()) {
                ty::MailEvent::Url* url = part->add_url();
                urls->column_into(2, *url->mutable_url());
                urls->column_into(3, *url->mutable_host());
                const std::uint64_t mask = urls->column_or_zero<std::uint64_t>(4);
                for (int category = 1; category <= 20; ++category) {
                    // 18 and 19 are no categories; a mask written by this program never has them.
                    if ((mask >> category) & 1 && ov::UrlCategory_IsValid(category)) {
                        url->add_category(static_cast<ov::UrlCategory>(category));
                    }
                }
            }
        }

        boost::optional<std::int64_t> scan_report_id;
        {
            auto report = statements.select_top_scan_report->use();
            report->bind(1, mime_part_id);
            if (!report->execute()) {
                read_scan_report_row(*report, *part->mutable_scan_report());
                scan_report_id = report->column<std::int64_t>(0);
            }
        }
        if (scan_report_id) {
            load_scan_report_contents(*scan_report_id, *part->mutable_scan_report());
        }

        auto tasks = statements.select_mirelo_task->use();
        tasks->bind(1, mime_part_id);
        while (!tasks->execute()) {
            ty::MailEvent::MireloTask* task = part->add_mirelo_task();
            tasks->column_into(2, *task->mutable_platform());
            set_optional_string(*tasks, 3, [&] { return task->mutable_verdict(); });
            if (auto maliciousness = tasks->column<boost::optional<std::uint64_t>>(4)) {
                task->set_maliciousness(static_cast<std::uint32_t>(*maliciousness));
            }
            if (auto error = tasks->column<boost::optional<bool>>(5)) {
                task->set_error(*error);
            }
        }
    }
}

void sqlite_database_t::read_scan_report_row(const sqlite_statement_t& row,
                                             ov::ScanReport& report) const {
    ov::ScanReport& r = report;
    row.column_into(3, *r.mutable_object());
    if (auto size = row.column<boost::optional<std::uint64_t>>(4)) {
        r.set_size(*size);
    }
    if (!row.column_is_null(5) || !row.column_is_null(6)) {
        ov::Archive* archive = r.mutable_archive();
        if (!row.column_is_null(5)) {
            archive->set_type(
                enum_column<ov::ArchiveType>(row, 5, ov::ArchiveType_IsValid, "archive_type"));
        }
        set_optional_string(row, 6, [&] { return archive->mutable_name(); });
    }
    if (!row.column_is_null(7)) {
        r.set_error(enum_column<ov::ScanError>(row, 7, ov::ScanError_IsValid, "scan_error"));
    }
    if (auto cured = row.column<boost::optional<bool>>(8)) {
        r.set_cured(*cured);
    }
    if (auto cured_by_deletion = row.column<boost::optional<bool>>(9)) {
        r.set_cured_by_deletion(*cured_by_deletion);
    }
    if (auto boot = row.column<boost::optional<bool>>(10)) {
        r.set_boot(*boot);
    }
    if (auto heuristic_analysis = row.column<boost::optional<bool>>(11)) {
        r.set_heuristic_analysis(*heuristic_analysis);
    }
    if (auto timeout = row.column<boost::optional<std::uint64_t>>(12)) {
        r.set_scan_timeout_ms(static_cast<std::uint32_t>(*timeout));
    }
    if (auto ratio = row.column<boost::optional<std::uint64_t>>(13)) {
        r.set_compression_ratio(static_cast<std::uint32_t>(*ratio));
    }
    set_optional_string(row, 14, [&] { return r.mutable_core_fingerprint(); });
    set_optional_string(row, 15, [&] { return r.mutable_new_path(); });
    if (auto user_time = row.column<boost::optional<double>>(16)) {
        r.set_user_time(*user_time);
    }
    if (auto system_time = row.column<boost::optional<double>>(17)) {
        r.set_system_time(*system_time);
    }
}

void sqlite_database_t::load_scan_report_contents(std::int64_t scan_report_id,
                                                  ov::ScanReport& report) {
    statements_t& statements = *statements_;
    {
        auto packers = statements.select_packer->use();
        packers->bind(1, scan_report_id);
        while (!packers->execute()) {
            packers->column_into(2, *report.add_packer());
        }
    }
    {
        auto viruses = statements.select_virus->use();
        viruses->bind(1, scan_report_id);
        while (!viruses->execute()) {
            ov::Virus* virus = report.add_virus();
            virus->set_type(
                enum_column<ov::VirusType>(*viruses, 2, ov::VirusType_IsValid, "virus_type"));
            viruses->column_into(3, *virus->mutable_name());
        }
    }
    // The child statement is released before the recursion: its nested uses must never meet an
    // open cursor of this one.
    std::vector<std::pair<std::int64_t, ov::ScanReport*>> children;
    {
        auto items = statements.select_child_scan_reports->use();
        items->bind(1, scan_report_id);
        while (!items->execute()) {
            ov::ScanReport* item = report.add_item();
            read_scan_report_row(*items, *item);
            children.emplace_back(items->column<std::int64_t>(0), item);
        }
    }
    for (const auto& [child_id, item] : children) {
        load_scan_report_contents(child_id, *item);
    }
}

void sqlite_database_t::load_termination(std::uint64_t event_id,
                                         ty::UnexpectedAppTermination& termination) {
    auto select = statements_->select_termination->use();
    select->bind(1, event_id);
    if (select->execute()) {
        throw sqlite_error_t("Cannot find UnexpectedAppTermination details: " +
                             std::to_string(event_id));
    }
    const sqlite_statement_t& row = *select;
    ty::UnexpectedAppTermination& t = termination;
    t.clear_reason();
    t.set_app(enum_column<ov::Application>(row, 2, ov::Application_IsValid, "application"));
    if (auto pid = row.column<boost::optional<std::int64_t>>(3)) {
        t.set_pid(static_cast<std::int32_t>(*pid));
    }
    if (auto timestamp = row.column<boost::optional<std::uint64_t>>(4)) {
        t.set_timestamp(*timestamp);
    }
    if (auto signo = row.column<boost::optional<std::uint64_t>>(5)) {
        t.set_signo(*signo);
    }
    // exit_code wins when a row holds both.
    if (!row.column_is_null(6)) {
        t.set_exit_code(enum_column<ov::ErrorCode>(row, 6, ov::ErrorCode_IsValid, "exit_code"));
    }
    set_optional_string(row, 7, [&] { return t.mutable_version(); });
}

}  // namespace ty::store
