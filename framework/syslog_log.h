#pragma once

#include <string>

#include "framework/log.h"

// Writes records to the system log, Debug as LOG_DEBUG up to Error as LOG_ERR. The system's
// syslog serialises writes, so it may be used from any thread. Only one syslog log should be
// installed at a time: openlog and closelog act on the whole process.
class cf_syslog_log_t : public cf_log_t {
public:
    // `facility` is a LOG_* facility value; an empty `ident` leaves the system's default.
    cf_syslog_log_t(std::string ident, int facility, cf_log_hook_t line_hook,
                    cf_log_hook_t tagged_hook);
    ~cf_syslog_log_t() override;

    void open() override;
    void write(int level, const std::string& text) override;
    void write_tagged(const std::string& tag, int number, const std::string& text) override;
    void out_of_memory() override;

    int facility() const { return facility_; }
    const std::string& ident() const { return ident_; }

private:
    // Constant after construction; openlog keeps a pointer to ident_'s characters.
    const std::string ident_;
    const int facility_;
};

// The LOG_* facility for an `ov::Log` facility number: USER, MAIL and LOCAL0 to LOCAL7 map to
// their own, every other number to LOG_DAEMON.
int cf_syslog_facility(int log_facility);
