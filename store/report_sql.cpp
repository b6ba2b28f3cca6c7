/*
 * Holds the aggregate queries behind the fixed reports. Most read mail_event within a scan_start
 * range closed at both ends, and reach viruses through mime_part and scan_report. The inner joins
 * leave out mails without a matching row. Values are bound by position, so moving a ? changes what
 * callers must bind.
 */
#include "store/report_sql.h"
#include "store/report_list_sql.h"

namespace ty::store::report_sql {

// MIN over no rows still returns one row, holding NULL.
const char* const first_timestamp =
    "SELECT MIN(timestamp) AS first_timestamp FROM event WHERE event_type = ?;";

// The first status that is not NULL counts, in the order milter, smtp, bcc.
const char* const report_status =
    "SELECT COALESCE(milter_status, smtp_status, bcc_status) AS status, COUNT(*) AS "
    "messages, SUM(size) AS bytes FROM mail_event WHERE scan_start BETWEEN ? AND ? "
    "GROUP BY status;";

// Counts virus rows, not mails: a mail with two viruses of one type adds 2.
const char* const report_virus_types =
    "SELECT v.virus_type AS type, COUNT(*) AS num FROM mail_event e INNER JOIN "
    "mime_part p ON p.mail_event_id = e.mail_event_id INNER JOIN scan_report r ON "
    "r.mime_part_id = p.mime_part_id INNER JOIN virus v ON v.scan_report_id = "
    "r.scan_report_id WHERE e.scan_start BETWEEN ? AND ? GROUP BY type;";

// Counts each infected mail once, under its heaviest type. SQLite takes the bare virus_type from
// the row that gave MAX, so merit is needed although the outer query never reads it. A mail with
// types 3 (10) and 5 (400) counts as type 5.
const char* const report_infected_types =
    "SELECT main_treat.virus_type AS type, COUNT(*) AS num FROM ( SELECT MAX ( CASE "
    "v.virus_type WHEN 1 THEN 1000 WHEN 2 THEN 900 WHEN 3 THEN 10 WHEN 4 THEN 500 "
    "WHEN 5 THEN 400 WHEN 6 THEN 300 WHEN 7 THEN 200 WHEN 8 THEN 100 ELSE 0 END ) AS "
    "merit, v.virus_type AS virus_type, e.mail_event_id AS mail_id FROM mail_event e "
    "INNER JOIN mime_part p ON p.mail_event_id = e.mail_event_id INNER JOIN "
    "scan_report r ON r.mime_part_id = p.mime_part_id INNER JOIN virus v ON "
    "v.scan_report_id = r.scan_report_id WHERE e.scan_start BETWEEN ? AND ? GROUP BY "
    "mail_id ) AS main_treat GROUP BY type;";

const char* const report_spam =
    "SELECT COUNT(*) AS spam_mails FROM mail_event e INNER JOIN spam_report r ON "
    "r.mail_event_id = e.mail_event_id WHERE (e.scan_start BETWEEN ? AND ?) AND "
    "r.score >= ?;";

// Parameters 1 and 2 are the origin and width of the steps, 3 and 4 the range. With integers the
// division truncates: origin 1000, width 100 and scan_start 1250 give step 2. Steps without mails
// return no row.
const char* const report_interval_status =
    "SELECT milter_status, COUNT(*) AS messages, SUM(size) AS bytes, ((scan_start - "
    "?) / ?) AS step FROM mail_event WHERE scan_start BETWEEN ? AND ? GROUP BY step, "
    "milter_status ORDER BY step;";

const char* const report_interval_viruses =
    "SELECT COUNT(*) AS num, ((e.scan_start - ?) / ?) AS step FROM mail_event e INNER "
    "JOIN mime_part p ON p.mail_event_id = e.mail_event_id INNER JOIN scan_report r "
    "ON r.mime_part_id = p.mime_part_id INNER JOIN virus v ON v.scan_report_id = "
    "r.scan_report_id WHERE e.scan_start BETWEEN ? AND ? GROUP BY step ORDER BY step;";

// DISTINCT counts a mail once per step, however many viruses it has.
const char* const report_interval_infected =
    "SELECT COUNT(DISTINCT e.mail_event_id) AS infected_mails, ((e.scan_start - ?) / "
    "?) AS step FROM mail_event e INNER JOIN mime_part p ON p.mail_event_id = "
    "e.mail_event_id INNER JOIN scan_report r ON r.mime_part_id = p.mime_part_id "
    "INNER JOIN virus v ON v.scan_report_id = r.scan_report_id WHERE e.scan_start "
    "BETWEEN ? AND ? GROUP BY step ORDER BY step;";

// The threshold comes last, as parameter 5; a score equal to it counts as spam.
const char* const report_interval_spam =
    "SELECT COUNT(*) AS spam_mails, ((e.scan_start - ?) / ?) AS step FROM mail_event "
    "e INNER JOIN spam_report r ON r.mail_event_id = e.mail_event_id WHERE "
    "(e.scan_start BETWEEN ? AND ?) AND r.score >= ? GROUP BY step ORDER BY step;";

// Mails without a sender form a group of their own with a NULL mail_from.
const char* const report_sender_email =
    "SELECT mail_from, COUNT(*) AS messages, SUM(size) AS bytes FROM mail_event WHERE "
    "scan_start BETWEEN ? AND ? GROUP BY mail_from;";

// Without an '@' INSTR gives 0, so SUBSTR starts at 1 and the whole text is the domain.
const char* const report_sender_domain =
    "SELECT SUBSTR(mail_from, INSTR(mail_from, '@') + 1) AS domain, COUNT(*) AS "
    "messages, SUM(size) AS bytes FROM mail_event WHERE scan_start BETWEEN ? AND ? "
    "GROUP BY domain;";

const char* const report_sender_host =
    "SELECT CASE WHEN sender_hostname IS NOT NULL THEN sender_hostname ELSE sender_ip "
    "END AS host, COUNT(*) AS messages, SUM(size) AS bytes FROM mail_event WHERE "
    "scan_start BETWEEN ? AND ? GROUP BY host;";

// A mail to three recipients counts, with its full size, under each, so the rows can add up to
// more than the mail total.
const char* const report_rcpt_email =
    "SELECT t.recipient_email AS email, COUNT(*) AS messages, SUM(e.size) AS bytes "
    "FROM rcpt_to t INNER JOIN mail_event e USING (mail_event_id) WHERE e.scan_start "
    "BETWEEN ? AND ? GROUP BY email;";

// Two recipients in one domain count the mail and its size twice there.
const char* const report_rcpt_domain =
    "SELECT SUBSTR(t.recipient_email, INSTR(t.recipient_email, '@') + 1) AS domain, "
    "COUNT(*) AS messages, SUM(e.size) AS bytes FROM rcpt_to t INNER JOIN mail_event "
    "e USING (mail_event_id) WHERE e.scan_start BETWEEN ? AND ? GROUP BY domain;";

// Grouped by the computed verdict class; the text lives with the other list queries.
const char* const report_mirelo = sandbox_tasks;

}  // namespace ty::store::report_sql
