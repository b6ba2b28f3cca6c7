#pragma once

// Texts of the fixed report queries, prepared once with the database. Parameters are numbered in
// text order.
namespace ty::store::report_sql {

extern const char* const first_timestamp;
extern const char* const report_status;
extern const char* const report_virus_types;
extern const char* const report_infected_types;
extern const char* const report_spam;
extern const char* const report_interval_status;
extern const char* const report_interval_viruses;
extern const char* const report_interval_infected;
extern const char* const report_interval_spam;
extern const char* const report_sender_email;
extern const char* const report_sender_domain;
extern const char* const report_sender_host;
extern const char* const report_rcpt_email;
extern const char* const report_rcpt_domain;
extern const char* const report_mirelo;

}  // namespace ty::store::report_sql
