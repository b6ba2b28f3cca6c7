#include <algorithm>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>

#include <boost/optional.hpp>

#include "event.pb.h"
#include "event_report.pb.h"
#include "scan_report.pb.h"
#include "store/report_list_sql.h"
#include "store/sqlite_database.h"

namespace ty::store {

namespace {

using mail_report_t = ty::MailEventReport;

// A reply must stay well under the frame limit: ten unpacked lists of up to eleven bytes per
// entry fit 500000 intervals, and a year at five-minute steps needs 105120.
constexpr std::uint64_t max_intervals = 500000;

struct range_t {
    std::uint64_t from;
    std::uint64_t to;
};

std::uint64_t interval_count(const range_t& range, std::uint64_t step) {
    if (range.to <= range.from) {
        return 0;
    }
    const std::uint64_t span = range.to - range.from;
    return span / step + (span % step != 0 ? 1 : 0);
}

void bind_range(sqlite_statement_t& statement, const range_t& range) {
    statement.bind(1, range.from);
    statement.bind(2, range.to);
}

// The per-interval queries take (from, step, from, to).
void bind_series(sqlite_statement_t& statement, const range_t& range, std::uint64_t step) {
    statement.bind(1, range.from);
    statement.bind(2, step);
    statement.bind(3, range.from);
    statement.bind(4, range.to);
}

template <typename ReadRow>
void for_each_row(sqlite_statement_t& statement, const ReadRow& read_row) {
    while (!statement.execute()) {
        read_row(statement);
    }
}

// Threat types come from the file; one that is no known type would make the reply unreadable.
bool read_virus_type(const sqlite_statement_t& row, int index, ov::VirusType& type) {
    const auto value = row.column<std::int64_t>(index);
    if (value < 0 || value > 0xffff || !ov::VirusType_IsValid(static_cast<int>(value))) {
        return false;
    }
    type = static_cast<ov::VirusType>(value);
    return true;
}

void read_threat_types(sqlite_statement_t& statement,
                       google::protobuf::RepeatedPtrField<mail_report_t::TotalStat::Threat>& list) {
    for_each_row(statement, [&list](const sqlite_statement_t& row) {
        ov::VirusType type{};
        if (!read_virus_type(row, 0, type)) {
            return;
        }
        auto* threat = list.Add();
        threat->set_type(type);
        threat->set_count(row.column<std::uint64_t>(1));
    });
}

void read_status_totals(sqlite_statement_t& statement, mail_report_t::TotalStat& total) {
    for_each_row(statement, [&total](const sqlite_statement_t& row) {
        const auto status = row.column<boost::optional<std::int64_t>>(0);
        const auto messages = row.column<std::uint64_t>(1);
        const auto bytes = row.column_or_zero<std::uint64_t>(2);
        total.set_received_bytes(total.received_bytes() + bytes);
        if (!status) {
            total.set_unspecified_messages(messages);
            return;
        }
        switch (*status) {
            case 1:
                total.set_accepted_messages(messages);
                total.set_delivered_bytes(total.delivered_bytes() + bytes);
                break;
            case 2:
                total.set_discarded_messages(messages);
                break;
            case 3:
                total.set_rejected_messages(messages);
                break;
            case 4:
                total.set_tempfail_messages(messages);
                break;
            default:
                break;
        }
    });
}

using general_items_t = google::protobuf::RepeatedPtrField<mail_report_t::GeneralStat::Item>;
using threat_items_t = google::protobuf::RepeatedPtrField<mail_report_t::ThreatStat::Item>;
using spam_items_t = google::protobuf::RepeatedPtrField<mail_report_t::SpamStat::Item>;

// Rows of an address and its counts, each filled in by `fill`; a row without an address is left
// out.
template <typename Items, typename Fill>
void read_address_items(sqlite_statement_t& statement, Items& items, Fill fill) {
    for_each_row(statement, [&items, &fill](const sqlite_statement_t& row) {
        auto address = row.column<boost::optional<std::string>>(0);
        if (!address) {
            return;
        }
        auto* item = items.Add();
        item->set_address(std::move(*address));
        fill(row, *item);
    });
}

void read_general_items(sqlite_statement_t& statement, general_items_t& items) {
    read_address_items(statement, items, [](const sqlite_statement_t& row, auto& item) {
        item.set_messages(row.column<std::uint64_t>(1));
        item.set_total_bytes(row.column_or_zero<std::uint64_t>(2));
    });
}

void read_threat_items(sqlite_statement_t& statement, threat_items_t& items) {
    read_address_items(statement, items, [](const sqlite_statement_t& row, auto& item) {
        item.set_threats_count(row.column<std::uint64_t>(1));
        item.set_infected_messages(row.column<std::uint64_t>(2));
    });
}

void read_spam_items(sqlite_statement_t& statement, spam_items_t& items) {
    read_address_items(statement, items, [](const sqlite_statement_t& row, auto& item) {
        item.set_messages(row.column<std::uint64_t>(1));
    });
}

void read_top_threats(sqlite_statement_t& statement, mail_report_t::TopThreatStat& stat) {
    for_each_row(statement, [&stat](const sqlite_statement_t& row) {
        ov::VirusType type{};
        if (!read_virus_type(row, 0, type)) {
            return;
        }
        auto* item = stat.add_item();
        auto* threat = item->mutable_threat();
        threat->set_type(type);
        threat->set_name(row.column<std::string>(1));
        item->set_count(row.column<std::uint64_t>(2));
        item->set_infected_messages(row.column<std::uint64_t>(3));
    });
}

void read_sandbox_items(sqlite_statement_t& statement, mail_report_t::MireloStat& stat) {
    for_each_row(statement, [&stat](const sqlite_statement_t& row) {
        auto* item = stat.add_item();
        item->set_verdict(row.column<std::string>(0));
        item->set_platform(row.column<std::string>(1));
        item->set_count(row.column<std::uint64_t>(2));
        item->set_messages(row.column<std::uint64_t>(3));
    });
}

// Rows come ordered by step number; each interval takes every row not yet consumed whose step is
// at most its own. Rows beyond the last interval (a mail exactly at the end) stay unconsumed.
void read_status_series(sqlite_statement_t& statement, std::uint64_t count,
                        mail_report_t::IntervalStat& stat) {
    bool has_row = !statement.execute();
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t accepted = 0, discarded = 0, rejected = 0, tempfail = 0, unspecified = 0;
        std::uint64_t received_bytes = 0, delivered_bytes = 0;
        while (has_row && statement.column<std::int64_t>(3) <= static_cast<std::int64_t>(i)) {
            const auto status = statement.column<boost::optional<std::int64_t>>(0);
            const auto messages = statement.column<std::uint64_t>(1);
            const auto bytes = statement.column_or_zero<std::uint64_t>(2);
            received_bytes += bytes;
            if (!status) {
                unspecified += messages;
            } else if (*status == 1) {
                accepted += messages;
                delivered_bytes += bytes;
            } else if (*status == 2) {
                discarded += messages;
            } else if (*status == 3) {
                rejected += messages;
            } else if (*status == 4) {
                tempfail += messages;
            }
            has_row = !statement.execute();
        }
        stat.add_accepted_messages(accepted);
        stat.add_discarded_messages(discarded);
        stat.add_rejected_messages(rejected);
        stat.add_tempfail_messages(tempfail);
        stat.add_unspecified_messages(unspecified);
        stat.add_received_bytes(received_bytes);
        stat.add_delivered_bytes(delivered_bytes);
    }
}

// One row per step number: the interval of that number gets column 0, every other interval 0.
void read_count_series(sqlite_statement_t& statement, std::uint64_t count,
                       google::protobuf::RepeatedField<std::uint64_t>& series) {
    bool has_row = !statement.execute();
    series.Reserve(static_cast<int>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t value = 0;
        if (has_row && statement.column<std::int64_t>(1) == static_cast<std::int64_t>(i)) {
            value = statement.column<std::uint64_t>(0);
            has_row = !statement.execute();
        }
        series.Add(value);
    }
}

}  // namespace

ty::EventReport sqlite_database_t::load_report(const ty::EventReportFilter& filter) {
    if (!filter.HasExtension(ty::mail_report_filter)) {
        throw std::runtime_error("Unsupported report type");
    }
    ty::EventReport report;
    load_mail_report(filter, report);
    return report;
}

void sqlite_database_t::load_mail_report(const ty::EventReportFilter& filter,
                                         ty::EventReport& report) {
    const auto& mail_filter = filter.GetExtension(ty::mail_report_filter);
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));

    range_t range{0, filter.to_timestamp() != 0 ? filter.to_timestamp() : now};
    if (filter.from_timestamp() != 0) {
        range.from = filter.from_timestamp();
    } else {
        std::uint64_t first = range.to;
        auto statement = statements_->first_timestamp->use();
        statement->bind(1, std::int64_t{ty::EVENT_MAIL});
        if (!statement->execute()) {
            if (const auto value = statement->column<boost::optional<std::uint64_t>>(0)) {
                first = *value;
            }
        }
        range.from = std::min(range.to, first);
    }

    report.set_tag(ty::EVENT_MAIL);
    report.set_timestamp(now);
    report.set_from_timestamp(range.from);
    report.set_to_timestamp(range.to);
    auto& mail_report = *report.MutableExtension(ty::mail_report);

    const std::uint64_t step = mail_filter.interval_stat_step();
    std::uint64_t intervals = 0;
    if (mail_filter.load_interval_stat()) {
        if (step == 0) {
            throw std::runtime_error("Interval step should be greater than zero");
        }
        intervals = interval_count(range, step);
        if (intervals > max_intervals) {
            throw std::runtime_error("Too many intervals: " + std::to_string(intervals) +
                                     " (at most " + std::to_string(max_intervals) + ")");
        }
    }

    const std::int64_t threshold = mail_filter.spam_threshold();
    const bool email = mail_filter.load_email_stat();
    const bool domain = mail_filter.load_domain_stat();
    const bool host = mail_filter.load_host_stat();
    const std::uint64_t limit = filter.stat_limit();

    // A limited list runs the text completed with the limit, from the statement cache.
    const auto limited = [this, limit, &range](const char* text) {
        auto statement = select_statement(report_sql::limited_report_query(text, limit));
        bind_range(*statement, range);
        return statement;
    };
    const auto limited_spam = [&limited, threshold](const char* text) {
        auto statement = limited(text);
        statement->bind(3, threshold);
        return statement;
    };

    if (mail_filter.load_total_stat()) {
        auto& total = *mail_report.mutable_total_stat();
        total.set_accepted_messages(0);
        total.set_discarded_messages(0);
        total.set_rejected_messages(0);
        total.set_tempfail_messages(0);
        total.set_unspecified_messages(0);
        total.set_received_bytes(0);
        total.set_delivered_bytes(0);
        total.set_spam_mails(0);
        {
            auto statement = statements_->report_status->use();
            bind_range(*statement, range);
            read_status_totals(*statement, total);
        }
        {
            auto statement = statements_->report_virus_types->use();
            bind_range(*statement, range);
            read_threat_types(*statement, *total.mutable_threats());
        }
        {
            auto statement = statements_->report_infected_types->use();
            bind_range(*statement, range);
            read_threat_types(*statement, *total.mutable_infected_mails());
        }
        {
            auto statement = statements_->report_spam->use();
            bind_range(*statement, range);
            statement->bind(3, threshold);
            if (!statement->execute()) {
                total.set_spam_mails(statement->column<std::uint64_t>(0));
            }
        }
    }

    // Each stat of senders or recipients holds a list by email, by domain and (for senders) by
    // host, each read only when the filter asks for it.
    const auto general_list = [&range](auto& fixed, general_items_t& items) {
        auto statement = fixed->use();
        bind_range(*statement, range);
        read_general_items(*statement, items);
    };
    const auto threat_list = [&limited](const char* text, threat_items_t& items) {
        read_threat_items(*limited(text), items);
    };
    const auto spam_list = [&limited_spam](const char* text, spam_items_t& items) {
        read_spam_items(*limited_spam(text), items);
    };
    const auto sender_lists = [&](auto& stat, const auto& list, auto& by_email, auto& by_domain,
                                  auto& by_host) {
        if (email)
            list(by_email, *stat.mutable_email());
        if (domain)
            list(by_domain, *stat.mutable_domain());
        if (host)
            list(by_host, *stat.mutable_host());
    };
    const auto recipient_lists = [&](auto& stat, const auto& list, auto& by_email,
                                     auto& by_domain) {
        if (email)
            list(by_email, *stat.mutable_email());
        if (domain)
            list(by_domain, *stat.mutable_domain());
    };
    const bool sender_lists_wanted = email || domain || host;
    const bool recipient_lists_wanted = email || domain;

    if (mail_filter.load_sender_stat() && sender_lists_wanted) {
        sender_lists(*mail_report.mutable_sender_stat(), general_list,
                     statements_->report_sender_email, statements_->report_sender_domain,
                     statements_->report_sender_host);
    }
    if (mail_filter.load_rcpt_to_stat() && recipient_lists_wanted) {
        recipient_lists(*mail_report.mutable_rcpt_to_stat(), general_list,
                        statements_->report_rcpt_email, statements_->report_rcpt_domain);
    }
    if (mail_filter.load_threat_sender_stat() && sender_lists_wanted) {
        sender_lists(*mail_report.mutable_threat_sender_stat(), threat_list,
                     report_sql::threats_by_sender, report_sql::threats_by_sender_domain,
                     report_sql::threats_by_sender_host);
    }
    if (mail_filter.load_threat_rcpt_to_stat() && recipient_lists_wanted) {
        recipient_lists(*mail_report.mutable_threat_rcpt_to_stat(), threat_list,
                        report_sql::threats_by_recipient, report_sql::threats_by_recipient_domain);
    }

    if (mail_filter.load_top_threat_stat()) {
        read_top_threats(*limited(report_sql::top_threats), *mail_report.mutable_top_threat_stat());
    }

    if (mail_filter.load_spam_sender_stat() && sender_lists_wanted) {
        sender_lists(*mail_report.mutable_spam_sender_stat(), spam_list, report_sql::spam_by_sender,
                     report_sql::spam_by_sender_domain, report_sql::spam_by_sender_host);
    }
    if (mail_filter.load_spam_rcpt_to_stat() && recipient_lists_wanted) {
        recipient_lists(*mail_report.mutable_spam_rcpt_to_stat(), spam_list,
                        report_sql::spam_by_recipient, report_sql::spam_by_recipient_domain);
    }

    if (mail_filter.load_interval_stat()) {
        auto& stat = *mail_report.mutable_interval_stat();
        {
            auto statement = statements_->report_interval_status->use();
            bind_series(*statement, range, step);
            read_status_series(*statement, intervals, stat);
        }
        {
            auto statement = statements_->report_interval_viruses->use();
            bind_series(*statement, range, step);
            read_count_series(*statement, intervals, *stat.mutable_threats());
        }
        {
            auto statement = statements_->report_interval_infected->use();
            bind_series(*statement, range, step);
            read_count_series(*statement, intervals, *stat.mutable_infected_mails());
        }
        {
            auto statement = statements_->report_interval_spam->use();
            bind_series(*statement, range, step);
            statement->bind(5, threshold);
            read_count_series(*statement, intervals, *stat.mutable_spam_mails());
        }
    }

    if (mail_filter.load_mirelo_stat()) {
        auto statement = statements_->report_mirelo->use();
        bind_range(*statement, range);
        read_sandbox_items(*statement, *mail_report.mutable_mirelo_stat());
    }
}

sqlite_database_t::event_ids_t sqlite_database_t::load_event_ids(const ty::EventFilter& filter,
                                                                 std::uint64_t limit,
                                                                 std::uint64_t event_id_lt) {
    auto statement = select_statement(make_event_query(filter, limit, event_id_lt));
    bind_event_types(*statement, filter);
    event_ids_t ids;
    while (!statement->execute()) {
        ids.Add(statement->column<std::uint64_t>(0));
    }
    return ids;
}

}  // namespace ty::store
