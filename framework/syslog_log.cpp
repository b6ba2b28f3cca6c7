#include "framework/syslog_log.h"

#include <iterator>
#include <utility>

#include <syslog.h>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "framework/log_format.h"
#include "log.pb.h"

namespace {

// openlog and closelog act on the whole process. A replaced syslog log may be destroyed after its
// successor opened (by a thread that was still writing through it); it must not close the
// successor's connection then. Guarded by owner_mutex().
const cf_syslog_log_t* owner = nullptr;

boost::mutex& owner_mutex() {
    // Never destroyed: the installed log is released by an exit-time destructor that may run
    // after this function's statics are gone.
    static auto* mutex = new boost::mutex;
    return *mutex;
}

// Indexed by the ov::Log facility number minus 2: USER, MAIL, the six numbers 4 to 9 that name no
// facility, then LOCAL0 to LOCAL7.
constexpr int facility_table[] = {
    LOG_USER,   LOG_MAIL,   LOG_DAEMON, LOG_DAEMON, LOG_DAEMON, LOG_DAEMON, LOG_DAEMON, LOG_DAEMON,
    LOG_LOCAL0, LOG_LOCAL1, LOG_LOCAL2, LOG_LOCAL3, LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7,
};
constexpr int facility_table_size = static_cast<int>(std::size(facility_table));
static_assert(facility_table_size == 16);

int syslog_priority(int level) {
    if (level < 0 || level > 4)
        return LOG_ERR;
    return LOG_DEBUG - level;
}

}  // namespace

int cf_syslog_facility(int log_facility) {
    // Compared before subtracting, so no value can index outside the table.
    if (log_facility < ov::Log_LogFacility_USER ||
        log_facility - ov::Log_LogFacility_USER >= facility_table_size)
        return LOG_DAEMON;
    return facility_table[log_facility - ov::Log_LogFacility_USER];
}

cf_syslog_log_t::cf_syslog_log_t(std::string ident, int facility, cf_log_hook_t line_hook,
                                 cf_log_hook_t tagged_hook)
    : cf_log_t(std::move(line_hook), std::move(tagged_hook)),
      ident_(std::move(ident)),
      facility_(facility) {}

cf_syslog_log_t::~cf_syslog_log_t() {
    boost::lock_guard<boost::mutex> lock(owner_mutex());
    if (owner != this)
        return;
    ::closelog();
    owner = nullptr;
}

void cf_syslog_log_t::open() {
    boost::lock_guard<boost::mutex> lock(owner_mutex());
    // openlog without an ident keeps the one given before, a pointer into the log we replace,
    // which is released right after. closelog forgets it; the replaced log, no longer the owner,
    // will not close again.
    if (owner != nullptr)
        ::closelog();
    ::openlog(ident_.empty() ? nullptr : ident_.c_str(), LOG_PID, facility_);
    owner = this;
}

// The facility goes with every record, so a replaced log that is still writing keeps its own.
void cf_syslog_log_t::write(int level, const std::string& text) {
    ::syslog(facility_ | syslog_priority(level), "%s", text.c_str());
}

void cf_syslog_log_t::write_tagged(const std::string& tag, int number, const std::string& text) {
    const std::string line = cf_log_plain_tagged_line(tag, number, text);
    ::syslog(facility_ | LOG_ERR, "%s", line.c_str());
}

void cf_syslog_log_t::out_of_memory() {
    ::syslog(facility_ | LOG_ERR, "%s", "Error: Not enough memory");
}
