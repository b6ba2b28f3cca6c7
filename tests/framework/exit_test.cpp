/*
 * Checks how the process ends and what it logs on the way: the exit status line, the terminate
 * handler, writes to broken pipes, and protobuf's own messages. Cases that end the process run as
 * death tests, where a child process executes the statement and the parent compares its exit
 * status and standard error. Where a file log is installed in the child, standard error must stay
 * empty and the parent reads the file afterwards. The protobuf tests run in the test process
 * itself, so their fixture resets the global state they change.
 */
#include "framework/exit.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/filesystem/exception.hpp>

#include "error.pb.h"
#include "framework/console_log.h"
#include "framework/error.h"
#include "framework/log.h"
#include "framework/log_factory.h"
#include "log.pb.h"
#include "support/fd_capture.h"
#include "support/files.h"

namespace {

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

// Called only from statements of death tests, so the log is opened and installed in the child and
// the parent's logging stays as it was.
cf_log_ptr_t make_file_log(const std::string& path) {
    ov::Log settings;
    settings.set_type(ov::Log_LogType_FILE);
    settings.set_path(path);
    return cf_make_log(settings, nullptr, nullptr);
}

// Every death test here runs in a freshly started copy of this program, so no log is installed
// when its statement begins.
class exit_test : public ::testing::Test {
protected:
    // In this style the child runs the test body again from its start until it reaches its own
    // death statement, so code before that statement runs in both processes.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(exit_test, exit_status_line_without_installed_log) {
    EXPECT_EXIT(cf_exit_with_status(0), ExitedWithCode(0),
                ::testing::Eq("Notice: Exit with status 0 (Success)\n"));
    // A status without a known name is shown by its number in the parentheses too.
    EXPECT_EXIT(cf_exit_with_status(200), ExitedWithCode(200),
                ::testing::Eq("Notice: Exit with status 200 (200)\n"));
    // Buffered records at Notice and above come first; the rest is dropped.
    EXPECT_EXIT(
        {
            cf_log(cf_log_info, "info before");
            cf_log(cf_log_notice, "notice before");
            cf_exit_with_status(ov::EC_BAD_CONFIG);
        },
        ExitedWithCode(102),
        ::testing::Eq("Notice: notice before\n"
                      "Notice: Exit with status 102 (Invalid configuration)\n"));
}

TEST_F(exit_test, exit_status_line_goes_to_the_installed_log) {
    std::unique_ptr<test::temp_dir_t> dir;
    // Parent and child both run this line, and both must get the same path, or the parent would
    // read a file the child never wrote.
    const std::string path = test::death_test_shared_path("TALLYD_TEST_EXIT_STATUS_LOG", dir);
    EXPECT_EXIT(
        {
            cf_install_log(make_file_log(path));
            cf_exit_with_status(ov::EC_APP_TERMINATED);
        },
        ExitedWithCode(107), ::testing::Eq(""));
    // Only the end is compared, because the text before the bracket is not fixed.
    EXPECT_THAT(
        test::read_file(path),
        ::testing::EndsWith("] Notice: Exit with status 107 (Process terminated by signal)\n"));
    // Above the threshold nothing is logged.
    EXPECT_EXIT(
        {
            cf_log_threshold = cf_log_warning;
            cf_install_log(make_file_log(path + ".quiet"));
            cf_exit_with_status(1);
        },
        ExitedWithCode(1), ::testing::Eq(""));
    // The separate file name keeps the record of the first child out of this check.
    EXPECT_EQ(test::read_file(path + ".quiet"), "");
    ::unsetenv("TALLYD_TEST_EXIT_STATUS_LOG");
}

// An exception that leaves a thread's function makes the runtime call std::terminate, whereas one
// thrown directly in the statement would be caught by the test framework. The template keeps the
// static type, so the handler sees the exact class. The join does not return, as the handler ends
// the process first.
template <typename Exception>
void throw_from_thread(Exception e) {
    cf_install_terminate_handler();
    std::thread([e] { throw e; }).join();
}

TEST_F(exit_test, terminate_handler_logs_and_exits_with_mapped_status) {
    EXPECT_EXIT(throw_from_thread(std::runtime_error("boom")), ExitedWithCode(125),
                ::testing::Eq("Error: boom\n"));
    // The qualified function name is cut to its last part, "status", and ENOENT maps to exit
    // status 23, not to its own value 2.
    EXPECT_EXIT(throw_from_thread(boost::filesystem::filesystem_error(
                    "boost::filesystem::status", "/x",
                    boost::system::error_code(ENOENT, boost::system::system_category()))),
                ExitedWithCode(23),
                ::testing::Eq("Error: status: No such file or directory [system:2]: \"/x\"\n"));
    EXPECT_EXIT(throw_from_thread(cf_proto_exception_t(ov::EC_BAD_CONFIG, "bad config")),
                ExitedWithCode(102), ::testing::Eq("Error: bad config\n"));
    EXPECT_EXIT(throw_from_thread(std::bad_alloc()), ExitedWithCode(21),
                ::testing::Eq("Error: Not enough memory\n"));
    // A bare enum value is thrown here, not an exception object, so its number 107 is not taken as
    // the exit status and the general 125 is used.
    EXPECT_EXIT(throw_from_thread(ov::EC_APP_TERMINATED), ExitedWithCode(125),
                ::testing::Eq("Error: Unexpected exception\n"));
    // No exception is active here, so the handler must cope with having nothing to rethrow.
    EXPECT_EXIT(
        {
            cf_install_terminate_handler();
            std::terminate();
        },
        ExitedWithCode(125), ::testing::Eq("Error: Unexpected exception\n"));
}

TEST_F(exit_test, terminate_handler_writes_to_the_installed_log) {
    std::unique_ptr<test::temp_dir_t> dir;
    const std::string path = test::death_test_shared_path("TALLYD_TEST_TERMINATE_LOG", dir);
    // EACCES maps to exit status 24. The earlier info record shows that the handler adds to the
    // installed log and does not replace its content.
    EXPECT_EXIT(
        {
            cf_install_log(make_file_log(path));
            cf_log(cf_log_info, "running");
            throw_from_thread(
                cf_exception_t(boost::system::error_code(EACCES, boost::system::system_category()),
                               "chmod failed"));
        },
        ExitedWithCode(24), ::testing::Eq(""));
    const std::string text = test::read_file(path);
    EXPECT_THAT(text, ::testing::HasSubstr("] Info: running\n"));
    EXPECT_THAT(text, ::testing::EndsWith("] Error: chmod failed\n"));
    ::unsetenv("TALLYD_TEST_TERMINATE_LOG");
}

// Writes a record through a log pipe and through standard error, both without a reader.
void log_into_broken_pipes() {
    // Closing the read end makes later writes to fds[1] raise SIGPIPE, or fail with EPIPE when the
    // signal is ignored. Status 90 tells a failed setup apart from the expected results.
    int fds[2];
    if (::pipe(fds) != 0)
        std::_Exit(90);
    ::close(fds[0]);
    ::setenv("COM_ORVAN_ADD_LOG_PIPE", std::to_string(fds[1]).c_str(), 1);
    cf_install_log(make_file_log("/dev/null"));
    cf_log(cf_log_info, "into a pipe without reader");
    ::dup2(fds[1], 2);
    // Standard error now refers to the same broken pipe, so the console log meets the failure as
    // well.
    cf_install_log(cf_make_console_log());
    cf_log(cf_log_info, "into a stderr without reader");
    // Reaching this line is the success the caller looks for; _Exit skips destructors and the
    // flushing of streams.
    std::_Exit(0);
}

TEST_F(exit_test, ignored_sigpipe_lets_writes_to_broken_pipes_fail) {
    // The signal is ignored inside the statement, so only the child changes its handling. The
    // empty pattern accepts whatever the child printed.
    EXPECT_EXIT(
        {
            cf_ignore_sigpipe();
            log_into_broken_pipes();
        },
        ExitedWithCode(0), "");
    // Without it the first write would kill the process.
    EXPECT_EXIT(log_into_broken_pipes(), KilledBySignal(SIGPIPE), "");
}

class exit_protobuf_log_handler_test : public ::testing::Test {
protected:
    void SetUp() override {
        cf_log_threshold = cf_log_debug;
        cf_install_log(cf_make_console_log());
    }
    void TearDown() override {
        cf_log_threshold = cf_log_debug;
        // A null handler makes protobuf discard its messages; it does not bring back the default
        // output.
        google::protobuf::SetLogHandler(nullptr);
    }
};

TEST_F(exit_protobuf_log_handler_test, levels_and_large_message_warning) {
    using google::protobuf::LogLevel;
    struct handler_case_t {
        LogLevel level;
        const char* message;
        const char* line;
    };
    // The size warning is dropped only at warning level and only when the text starts with the
    // complete sentence including its full stop. The shortened text and the info record must
    // therefore still appear. A fatal message is logged as an error, and the handler returns.
    const handler_case_t cases[] = {
        {google::protobuf::LOGLEVEL_INFO, "note", "Info: note\n"},
        {google::protobuf::LOGLEVEL_WARNING, "odd", "Warning: odd\n"},
        {google::protobuf::LOGLEVEL_ERROR, "bad", "Error: bad\n"},
        {google::protobuf::LOGLEVEL_FATAL, "worse", "Error: worse\n"},
        {google::protobuf::LOGLEVEL_WARNING,
         "Reading dangerously large protocol message.  If the message turns out", ""},
        {google::protobuf::LOGLEVEL_WARNING, "Reading dangerously large protocol message.", ""},
        {google::protobuf::LOGLEVEL_WARNING, "Reading dangerously large protocol",
         "Warning: Reading dangerously large protocol\n"},
        {google::protobuf::LOGLEVEL_INFO, "Reading dangerously large protocol message.",
         "Info: Reading dangerously large protocol message.\n"},
    };
    for (const handler_case_t& c : cases) {
        SCOPED_TRACE(c.message);
        // A new capture for each case keeps the output of one case out of the next.
        test::fd_capture_t captured;
        cf_protobuf_log_handler(c.level, "file.cc", 1, c.message);
        EXPECT_EQ(captured.text(), c.line);
    }

    cf_log_threshold = cf_log_error;
    test::fd_capture_t captured;
    cf_protobuf_log_handler(google::protobuf::LOGLEVEL_WARNING, "file.cc", 1, "quiet");
    cf_protobuf_log_handler(google::protobuf::LOGLEVEL_ERROR, "file.cc", 1, "loud");
    EXPECT_EQ(captured.text(), "Error: loud\n");
}

TEST_F(exit_protobuf_log_handler_test, failed_checking_parse_is_logged_at_error) {
    cf_install_protobuf_log_handler();
    test::fd_capture_t captured;
    ov::Error error;
    // The three bytes are a valid field 2 of length 1 holding "x". Parsing thus fails only because
    // the required field code is absent, and protobuf reports that through the installed handler.
    EXPECT_FALSE(error.ParseFromString(std::string("\x12\x01x", 3)));
    EXPECT_THAT(captured.text(), ::testing::StartsWith("Error: Can't parse message of type "
                                                       "\"ov.Error\" because it is missing "
                                                       "required fields: code"));
}

}  // namespace
