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

namespace {

constexpr char system_log_path[] = "/dev/log";

TEST(SyslogFacilityTest, EveryNumberMapsInsideTheTable) {
    struct facility_case_t {
        int number;
        int facility;
    };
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

TEST(SyslogFacilityTest, FactoryUsesIdentAndFacility) {
    ov::Log settings;
    settings.set_type(ov::Log_LogType_SYSLOG);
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

// A datagram socket bound at /dev/log for the test's lifetime, only where no system logger has
// one; removed again afterwards (only if it is still ours).
class system_log_socket_t {
public:
    system_log_socket_t() {
        struct stat existing {};
        if (::lstat(system_log_path, &existing) == 0) {
            skip_reason_ = std::string(system_log_path) +
                           " exists (a system logger owns it); not taking it over";
            return;
        }
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", system_log_path);
        if (fd_ < 0 ||
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            skip_reason_ =
                std::string("cannot bind ") + system_log_path + ": " + std::strerror(errno);
            return;
        }
        struct stat bound {};
        ::lstat(system_log_path, &bound);
        inode_ = bound.st_ino;
        timeval timeout{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~system_log_socket_t() {
        struct stat current {};
        if (inode_ != 0 && ::lstat(system_log_path, &current) == 0 && current.st_ino == inode_)
            ::unlink(system_log_path);
        if (fd_ >= 0)
            ::close(fd_);
    }
    system_log_socket_t(const system_log_socket_t&) = delete;
    system_log_socket_t& operator=(const system_log_socket_t&) = delete;

    const std::string& skip_reason() const { return skip_reason_; }

    // The next datagram of this process (others may log too), empty after the timeout.
    std::string receive() {
        const std::string own = "[" + std::to_string(::getpid()) + "]: ";
        char buffer[2048];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return std::string();
            std::string datagram(buffer, static_cast<std::size_t>(n));
            if (datagram.find(own) != std::string::npos)
                return datagram;
        }
    }

private:
    int fd_ = -1;
    ino_t inode_ = 0;
    std::string skip_reason_;
};

class SyslogLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!socket_.skip_reason().empty())
            GTEST_SKIP() << socket_.skip_reason();
        cf_log_threshold = cf_log_debug;
    }
    void TearDown() override { cf_install_log(cf_make_console_log()); }

    static cf_log_ptr_t make_syslog(const std::string& ident, ov::Log_LogFacility facility) {
        ov::Log settings;
        settings.set_type(ov::Log_LogType_SYSLOG);
        settings.set_facility(facility);
        if (!ident.empty())
            settings.set_ident(ident);
        return cf_make_log(settings, nullptr, nullptr);
    }

    system_log_socket_t socket_;
};

// "<priority>" then the system's time stamp, then "ident[pid]: text".
::testing::Matcher<std::string> record(int priority, const std::string& ident,
                                       const std::string& text) {
    return ::testing::AllOf(
        ::testing::StartsWith("<" + std::to_string(priority) + ">"),
        ::testing::EndsWith(" " + ident + "[" + std::to_string(::getpid()) + "]: " + text));
}

TEST_F(SyslogLogTest, RecordsCarryPriorityIdentAndPid) {
    cf_install_log(make_syslog("tallyd-test", ov::Log_LogFacility_LOCAL3));
    struct level_case_t {
        int level;
        int priority;
    };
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
        cf_log(c.level, "level " + std::to_string(c.level));
        EXPECT_THAT(socket_.receive(), record(LOG_LOCAL3 | c.priority, "tallyd-test",
                                              "level " + std::to_string(c.level)));
    }
    cf_log_tagged("scan", 4, "tagged");
    EXPECT_THAT(socket_.receive(), record(LOG_LOCAL3 | LOG_ERR, "tallyd-test", "scan-4: tagged"));
    cf_log_out_of_memory();
    EXPECT_THAT(socket_.receive(),
                record(LOG_LOCAL3 | LOG_ERR, "tallyd-test", "Error: Not enough memory"));
}

TEST_F(SyslogLogTest, DefaultIdentAndDaemonFacility) {
    cf_install_log(make_syslog("", ov::Log_LogFacility_DAEMON));
    cf_log(cf_log_warning, "default");
    EXPECT_THAT(socket_.receive(),
                record(LOG_DAEMON | LOG_WARNING, program_invocation_short_name, "default"));
}

TEST_F(SyslogLogTest, ReleasingAReplacedLogLeavesItsSuccessorOpen) {
    // A second owner stands for a thread still writing through the first log.
    cf_log_ptr_t first = make_syslog("first-ident", ov::Log_LogFacility_USER);
    cf_install_log(first);
    cf_install_log(make_syslog("second-ident", ov::Log_LogFacility_MAIL));
    first.reset();
    cf_log(cf_log_info, "after replacement");
    EXPECT_THAT(socket_.receive(),
                record(LOG_MAIL | LOG_INFO, "second-ident", "after replacement"));
}

}  // namespace
