/*
 * Checks the system log writer from its settings to the record that arrives. Settings go through
 * the factory to a log, which is installed for the whole process; messages written with the
 * logging functions are then read back from a private socket and matched on priority, ident, pid
 * and text. The later tests replace one installed log by another, because syslog keeps a single
 * connection and ident per process, which successive logs have to share without disturbing each
 * other.
 */
#include "framework/syslog_log.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <boost/filesystem.hpp>

#include "framework/console_log.h"
#include "framework/log.h"
#include "framework/log_factory.h"
#include "log.pb.h"
#include "support/private_system_log.h"

namespace {

TEST(syslog_log_facility_test, every_number_maps_inside_the_table) {
    struct facility_case_t {
        int number;
        int facility;
    };
    // For example, 13 gives LOG_LOCAL3 and 17 gives LOG_LOCAL7, the last of the local ones, while
    // 18 already falls back to LOG_DAEMON. Negative numbers and both ends of the int range must
    // fall back in the same way.
    const facility_case_t cases[] = {
        {INT_MIN, LOG_DAEMON}, {-1000, LOG_DAEMON}, {-1, LOG_DAEMON}, {0, LOG_DAEMON},
        {1, LOG_DAEMON},       {2, LOG_USER},       {3, LOG_MAIL},    {4, LOG_DAEMON},
        {5, LOG_DAEMON},       {9, LOG_DAEMON},     {10, LOG_LOCAL0}, {11, LOG_LOCAL1},
        {12, LOG_LOCAL2},      {13, LOG_LOCAL3},    {14, LOG_LOCAL4}, {15, LOG_LOCAL5},
        {16, LOG_LOCAL6},      {17, LOG_LOCAL7},    {18, LOG_DAEMON}, {1000, LOG_DAEMON},
        {INT_MAX, LOG_DAEMON},
    };
    for (const facility_case_t& c : cases)
        EXPECT_EQ(cf_syslog_facility(c.number), c.facility) << c.number;
}

TEST(syslog_log_facility_test, factory_uses_ident_and_facility) {
    ov::Log settings;
    settings.set_type(ov::Log_LogType_SYSLOG);
    // The cast gives null if the factory returns another kind of log, and the ASSERT then stops
    // the test before the pointer is used.
    auto log = std::dynamic_pointer_cast<cf_syslog_log_t>(cf_make_log(settings, nullptr, nullptr));
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->facility(), LOG_DAEMON);
    EXPECT_EQ(log->ident(), "");

    settings.set_facility(ov::Log_LogFacility_LOCAL3);
    settings.set_ident("tallyd");
    log = std::dynamic_pointer_cast<cf_syslog_log_t>(cf_make_log(settings, nullptr, nullptr));
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->facility(), LOG_LOCAL3);
    EXPECT_EQ(log->ident(), "tallyd");

    // A facility number received outside the enumeration is left unset and reads as DAEMON.
    ov::Log received;
    ASSERT_TRUE(received.ParseFromString(std::string("\x08\x01\x10\x05", 4)));
    log = std::dynamic_pointer_cast<cf_syslog_log_t>(cf_make_log(received, nullptr, nullptr));
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->facility(), LOG_DAEMON);
}

class syslog_log_test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!socket_.skip_reason().empty())
            GTEST_SKIP() << socket_.skip_reason();
        // The threshold is shared by the whole process. It is lowered to debug so that the debug
        // and info records expected below are let through.
        cf_log_threshold = cf_log_debug;
    }
    // Runs before socket_ is destroyed, so the log under test is no longer the installed one when
    // its socket goes away.
    void TearDown() override { cf_install_log(cf_make_console_log()); }

    static cf_log_ptr_t make_syslog(const std::string& ident, ov::Log_LogFacility facility) {
        ov::Log settings;
        settings.set_type(ov::Log_LogType_SYSLOG);
        settings.set_facility(facility);
        // An empty ident leaves the field unset instead of setting it to an empty string, so these
        // tests cover settings that name no ident.
        if (!ident.empty())
            settings.set_ident(ident);
        return cf_make_log(settings, nullptr, nullptr);
    }

    // Records of this process.
    std::string receive() { return socket_.receive(::getpid()); }

    test::private_system_log_t socket_;
};

// "<priority>" then the system's time stamp, then "ident[pid]: text".
::testing::Matcher<std::string> record(int priority, const std::string& ident,
                                       const std::string& text) {
    // The time stamp between the two parts is not checked. The number in front is facility and
    // level combined: LOG_LOCAL3 is 152 and LOG_INFO is 6, so such a record begins with "<158>".
    return ::testing::AllOf(
        ::testing::StartsWith("<" + std::to_string(priority) + ">"),
        ::testing::EndsWith(" " + ident + "[" + std::to_string(::getpid()) + "]: " + text));
}

TEST_F(syslog_log_test, records_carry_priority_ident_and_pid) {
    cf_install_log(make_syslog("tallyd-test", ov::Log_LogFacility_LOCAL3));
    struct level_case_t {
        int level;
        int priority;
    };
    // The last two levels, 9 and -1, lie outside the known ones and must be sent as errors.
    const level_case_t cases[] = {
        {cf_log_debug, LOG_DEBUG},
        {cf_log_info, LOG_INFO},
        {cf_log_notice, LOG_NOTICE},
        {cf_log_warning, LOG_WARNING},
        {cf_log_error, LOG_ERR},
        {9, LOG_ERR},
        {-1, LOG_ERR},
    };
    for (const level_case_t& c : cases) {
        // Each record is received before the next is written, so a mismatch points at one level.
        cf_log(c.level, "level " + std::to_string(c.level));
        EXPECT_THAT(receive(), record(LOG_LOCAL3 | c.priority, "tallyd-test",
                                      "level " + std::to_string(c.level)));
    }
    // Tag and number are joined in front of the text as "scan-4: ", and the record goes out as an
    // error.
    cf_log_tagged("scan", 4, "tagged");
    EXPECT_THAT(receive(), record(LOG_LOCAL3 | LOG_ERR, "tallyd-test", "scan-4: tagged"));
    cf_log_out_of_memory();
    EXPECT_THAT(receive(), record(LOG_LOCAL3 | LOG_ERR, "tallyd-test", "Error: Not enough memory"));
}

// With no ident in the settings, the records must carry the program's short name, which the C
// library provides.
TEST_F(syslog_log_test, default_ident_and_daemon_facility) {
    cf_install_log(make_syslog("", ov::Log_LogFacility_DAEMON));
    cf_log(cf_log_warning, "default");
    EXPECT_THAT(receive(),
                record(LOG_DAEMON | LOG_WARNING, program_invocation_short_name, "default"));
}

TEST_F(syslog_log_test, releasing_a_replaced_log_leaves_its_successor_open) {
    // A second owner stands for a thread still writing through the first log.
    cf_log_ptr_t first = make_syslog("first-ident", ov::Log_LogFacility_USER);
    cf_install_log(first);
    cf_install_log(make_syslog("second-ident", ov::Log_LogFacility_MAIL));
    // Drops the test's own hold on the first log when the second is already open. If its release
    // closed the process-wide connection, the next record would lose the second log's ident and
    // facility.
    first.reset();
    cf_log(cf_log_info, "after replacement");
    EXPECT_THAT(receive(), record(LOG_MAIL | LOG_INFO, "second-ident", "after replacement"));
}

// The ident of a replaced log must never be used again, whether the replaced log is released at
// once or later by a thread that was still writing through it: without an ident of its own the
// successor's records carry the program's name.
TEST_F(syslog_log_test, ident_of_a_replaced_log_is_not_carried_over) {
    // previous_still_held tells whether the test keeps the replaced log alive across the
    // installation of its successor. This matters because openlog may keep the pointer it is given
    // and not a copy, so an ident must not be used after its log is gone.
    struct step_t {
        const char* ident;
        bool previous_still_held;
        std::string expected_ident;
    };
    const std::string program = program_invocation_short_name;
    // In the fifth step, for example, "tallyd-rev4" is still held when a log without an ident is
    // installed, and the records must show the program's name both before and after the old log is
    // released.
    const step_t steps[] = {
        {"tallyd-rev1", false, "tallyd-rev1"},
        {"", false, program},
        {"", false, program},
        {"tallyd-rev4", false, "tallyd-rev4"},
        {"", true, program},
        {"tallyd-rev6", true, "tallyd-rev6"},
        {"", true, program},
    };
    int revision = 0;
    cf_log_ptr_t previous;
    for (const step_t& step : steps) {
        ++revision;
        SCOPED_TRACE(revision);
        // Not held: installing releases the previous log, the way a configuration change does.
        if (!step.previous_still_held)
            previous.reset();
        cf_log_ptr_t log = make_syslog(step.ident, ov::Log_LogFacility_LOCAL1);
        cf_install_log(log);
        const std::string text = "revision " + std::to_string(revision);
        cf_log(cf_log_info, text);
        EXPECT_THAT(receive(), record(LOG_LOCAL1 | LOG_INFO, step.expected_ident, text));
        // Released late, after its successor wrote: it must not close the successor's log.
        previous.reset();
        // The second record shows that the late release neither closed the connection nor changed
        // the ident.
        cf_log(cf_log_info, text + " again");
        EXPECT_THAT(receive(), record(LOG_LOCAL1 | LOG_INFO, step.expected_ident, text + " again"));
        // Moving hands the test's hold on to the next step, leaving no further owner here that
        // would keep the log alive when a step is meant to release it.
        previous = std::move(log);
    }
}

}  // namespace
