#pragma once

// Report queries run from the statement cache (the fixed ones are in store/report_sql.h).
// Parameters 1 and 2 are the range, closed at both ends; the spam lists take the spam
// threshold as parameter 3.

#include <cstdint>
#include <string>

namespace ty::store::report_sql {

// Sandbox tasks per platform and verdict class. The class is grouped under its own name:
// grouping by "verdict" would pick the raw column of mirelo_task, splitting one class into
// several items and taking the class of an arbitrary row.
inline constexpr char sandbox_tasks[] =
    "SELECT CASE WHEN t.error > 0 THEN 'error' WHEN t.verdict LIKE 'malware%' THEN "
    "'malware' WHEN t.verdict LIKE 'suspicious%' THEN 'suspicious' ELSE 'neutral' END AS "
    "verdict_class, t.platform AS platform, COUNT(*) AS tasks, COUNT (DISTINCT "
    "e.mail_event_id) AS messages FROM mirelo_task t INNER JOIN mime_part p ON "
    "p.mime_part_id = t.mime_part_id INNER JOIN mail_event e ON e.mail_event_id = "
    "p.mail_event_id WHERE e.scan_start BETWEEN ? AND ? GROUP BY platform, verdict_class "
    "ORDER BY tasks DESC ;";

// Per-address and top-threat lists, largest first. The text is completed per request by
// limited_report_query(); rows without an address are excluded before the limit applies, so
// they never take one of its places.
inline constexpr char threats_by_sender[] =
    "SELECT e.mail_from AS email, COUNT(*) AS num, COUNT(DISTINCT e.mail_event_id) AS "
    "infected_mails FROM mail_event e INNER JOIN mime_part p ON p.mail_event_id = "
    "e.mail_event_id INNER JOIN scan_report r ON r.mime_part_id = p.mime_part_id INNER "
    "JOIN virus v ON v.scan_report_id = r.scan_report_id WHERE e.scan_start BETWEEN ? "
    "AND ? AND e.mail_from IS NOT NULL GROUP BY email ORDER BY infected_mails DESC ";

inline constexpr char threats_by_sender_domain[] =
    "SELECT SUBSTR(e.mail_from, INSTR(e.mail_from, '@') + 1) AS domain, COUNT(*) AS num, "
    "COUNT(DISTINCT e.mail_event_id) AS infected_mails FROM mail_event e INNER JOIN "
    "mime_part p ON p.mail_event_id = e.mail_event_id INNER JOIN scan_report r ON "
    "r.mime_part_id = p.mime_part_id INNER JOIN virus v ON v.scan_report_id = "
    "r.scan_report_id WHERE e.scan_start BETWEEN ? AND ? AND e.mail_from IS NOT NULL "
    "GROUP BY domain ORDER BY infected_mails DESC ";

inline constexpr char threats_by_sender_host[] =
    "SELECT CASE WHEN e.sender_hostname IS NOT NULL THEN e.sender_hostname ELSE "
    "e.sender_ip END AS host, COUNT(*) AS num, COUNT(DISTINCT e.mail_event_id) AS "
    "infected_mails FROM mail_event e INNER JOIN mime_part p ON p.mail_event_id = "
    "e.mail_event_id INNER JOIN scan_report r ON r.mime_part_id = p.mime_part_id INNER "
    "JOIN virus v ON v.scan_report_id = r.scan_report_id WHERE e.scan_start BETWEEN ? "
    "AND ? AND (e.sender_hostname IS NOT NULL OR e.sender_ip IS NOT NULL) GROUP BY host "
    "ORDER BY infected_mails DESC ";

inline constexpr char threats_by_recipient[] =
    "SELECT t.recipient_email AS email, COUNT(*) AS num, COUNT(DISTINCT e.mail_event_id) "
    "AS infected_mails FROM rcpt_to t INNER JOIN mail_event e ON e.mail_event_id = "
    "t.mail_event_id INNER JOIN mime_part p ON p.mail_event_id = e.mail_event_id INNER "
    "JOIN scan_report r ON r.mime_part_id = p.mime_part_id INNER JOIN virus v ON "
    "v.scan_report_id = r.scan_report_id WHERE e.scan_start BETWEEN ? AND ? AND "
    "t.recipient_email IS NOT NULL GROUP BY email ORDER BY infected_mails DESC ";

inline constexpr char threats_by_recipient_domain[] =
    "SELECT SUBSTR(t.recipient_email, INSTR(t.recipient_email, '@') + 1) AS domain, "
    "COUNT(*) AS num, COUNT(DISTINCT e.mail_event_id) AS infected_mails FROM rcpt_to t "
    "INNER JOIN mail_event e ON e.mail_event_id = t.mail_event_id INNER JOIN mime_part p "
    "ON p.mail_event_id = e.mail_event_id INNER JOIN scan_report r ON r.mime_part_id = "
    "p.mime_part_id INNER JOIN virus v ON v.scan_report_id = r.scan_report_id WHERE "
    "e.scan_start BETWEEN ? AND ? AND t.recipient_email IS NOT NULL GROUP BY domain "
    "ORDER BY infected_mails DESC ";

inline constexpr char top_threats[] =
    "SELECT v.virus_type, v.virus_name, COUNT(*) AS num, COUNT(DISTINCT e.mail_event_id) "
    "AS infected_mails FROM virus v INNER JOIN scan_report r ON r.scan_report_id = "
    "v.scan_report_id INNER JOIN mime_part p ON p.mime_part_id = r.mime_part_id INNER "
    "JOIN mail_event e ON e.mail_event_id = p.mail_event_id WHERE e.scan_start BETWEEN ? "
    "AND ? GROUP BY v.virus_name ORDER BY infected_mails DESC ";

inline constexpr char spam_by_sender[] =
    "SELECT e.mail_from AS email, COUNT(*) AS spam_mails FROM spam_report r INNER JOIN "
    "mail_event e ON e.mail_event_id = r.mail_event_id WHERE (e.scan_start BETWEEN ? AND "
    "?) AND r.score >= ? AND e.mail_from IS NOT NULL GROUP BY email ORDER BY spam_mails "
    "DESC ";

inline constexpr char spam_by_sender_domain[] =
    "SELECT SUBSTR(e.mail_from, INSTR(e.mail_from, '@') + 1) AS domain, COUNT(*) AS "
    "spam_mails FROM spam_report r INNER JOIN mail_event e ON e.mail_event_id = "
    "r.mail_event_id WHERE (e.scan_start BETWEEN ? AND ?) AND r.score >= ? AND "
    "e.mail_from IS NOT NULL GROUP BY domain ORDER BY spam_mails DESC ";

inline constexpr char spam_by_sender_host[] =
    "SELECT CASE WHEN e.sender_hostname IS NOT NULL THEN e.sender_hostname ELSE "
    "e.sender_ip END AS host, COUNT(*) AS spam_mails FROM spam_report r INNER JOIN "
    "mail_event e ON e.mail_event_id = r.mail_event_id WHERE (e.scan_start BETWEEN ? AND "
    "?) AND r.score >= ? AND (e.sender_hostname IS NOT NULL OR e.sender_ip IS NOT NULL) "
    "GROUP BY host ORDER BY spam_mails DESC ";

inline constexpr char spam_by_recipient[] =
    "SELECT t.recipient_email AS email, COUNT(*) AS spam_mails FROM rcpt_to t INNER JOIN "
    "mail_event e ON e.mail_event_id = t.mail_event_id INNER JOIN spam_report r ON "
    "r.mail_event_id = e.mail_event_id WHERE (e.scan_start BETWEEN ? AND ?) AND r.score "
    ">= ? AND t.recipient_email IS NOT NULL GROUP BY email ORDER BY spam_mails DESC ";

inline constexpr char spam_by_recipient_domain[] =
    "SELECT SUBSTR(t.recipient_email, INSTR(t.recipient_email, '@') + 1) AS domain, "
    "COUNT(*) AS spam_mails FROM rcpt_to t INNER JOIN mail_event e ON e.mail_event_id = "
    "t.mail_event_id INNER JOIN spam_report r ON r.mail_event_id = e.mail_event_id WHERE "
    "(e.scan_start BETWEEN ? AND ?)  AND r.score >= ? AND t.recipient_email IS NOT NULL "
    "GROUP BY domain ORDER BY spam_mails DESC ";

// Full text of a per-address or top-threat list: the text above, then "LIMIT n" when a limit
// is given, then ";". Each distinct limit is a distinct cached statement.
std::string limited_report_query(const char* text, std::uint64_t stat_limit);

}  // namespace ty::store::report_sql
