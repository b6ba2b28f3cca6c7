/*
 * Exercises the process-wide log: level conversions, the guarded macros, console, file and
 * standard error logs, the extra pipe named by an environment variable, replacement under
 * concurrent writes, and the replay of records logged before a log is installed. Tests build
 * settings, make a log from them, install it, write records, then compare the exact text in a
 * file, a pipe or the captured standard error. The installed log and cf_log_threshold are global,
 * so the fixture resets both around its tests. The replay tests need a process that has no log yet
 * and so do their logging in death test children.
 */
#include "framework/log.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/filesystem.hpp>

#include "framework/console_log.h"
#include "framework/file_log.h"
#include "framework/log_factory.h"
#include "log.pb.h"
#include "support/fd_capture.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using ::testing::ExitedWithCode;

constexpr char log_pipe_variable[] = "COM_ORVAN_ADD_LOG_PIPE";

// The time stamp of file lines, in POSIX extended syntax for ::testing::MatchesRegex.
constexpr char time_pattern[] = "[0-9]{4}-[A-Z][a-z]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
// Length of a stamp such as "2024-Jan-05 12:34:56": 11 characters of date, a space and 8 of time.
// It must agree with time_pattern, since it cuts the stamp from a line.
constexpr std::size_t time_size = 20;

// Newlines are dropped, so "a\nb\n" and "a\nb" both give two lines, and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

ov::Log file_settings(const std::string& path) {
    ov::Log settings;
    settings.set_type(ov::Log_LogType_FILE);
    settings.set_path(path);
    return settings;
}

ov::Log stderr_settings(bool show_timestamp) {
    ov::Log settings;
    settings.set_type(ov::Log_LogType_STDERR);
    settings.set_show_timestamp(show_timestamp);
    return settings;
}

// A pipe whose read end never blocks the test.
struct pipe_t {
    pipe_t() {
        // O_NONBLOCK is what ends drain(): this process keeps the write end open, so a read from
        // the empty pipe would otherwise wait forever instead of failing.
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
    }
    ~pipe_t() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // Takes out what is there, so each call returns only what was written since the previous one.
    // The loop stops at the first read that returns 0 or an error, which for an empty pipe is the
    // normal end.
    std::string drain() const {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
    int fds[2];
};

// Installs a console log capturing standard error, at threshold Debug.
class log_test : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the install, because installing replays buffered records and filters them by
        // the threshold in force at that moment.
        cf_log_threshold = cf_log_debug;
        cf_install_log(cf_make_console_log());
    }
    void TearDown() override {
        cf_log_threshold = cf_log_debug;
        // A test may leave a log installed whose hook refers to its local variables, as
        // console_lines does. Replacing it here drops that log before another test can write
        // through it, and before dir_ is destroyed.
        cf_install_log(cf_make_console_log());
    }

    test::temp_dir_t dir_;
};

TEST(log_level_test, names_and_conversions) {
    // Indexed by level + 1, so the first entry is for level -1 and the last for level 5, the
    // values just outside the valid range 0 to 4.
    const char* const names[] = {"Unknown", "Debug", "Info",   "Notice",
                                 "Warning", "Error", "Unknown"};
    for (int level = -1; level <= 5; ++level)
        EXPECT_STREQ(cf_log_level_name(level), names[level + 1]) << level;

    struct config_case_t {
        int config;
        int level;
    };
    // Configured values 1 to 5 map to the level one lower; 0, 6 and -1 fall outside and give 4,
    // Error.
    const config_case_t config_cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3},
                                          {5, 4}, {0, 4}, {6, 4}, {-1, 4}};
    for (const config_case_t& c : config_cases)
        EXPECT_EQ(cf_log_level_from_config(static_cast<ov::LogLevel>(c.config)), c.level)
            << c.config;

    EXPECT_EQ(cf_log_level_from_name("Debug"), 0);
    EXPECT_EQ(cf_log_level_from_name("Warning"), 3);
    EXPECT_EQ(cf_log_level_from_name("Error"), 4);
    // Names are matched with case, and an unmatched or null name falls back to Error.
    EXPECT_EQ(cf_log_level_from_name("debug"), 4);
    EXPECT_EQ(cf_log_level_from_name(nullptr), 4);
}

TEST_F(log_test, console_lines) {
    std::vector<std::string> hooked;
    {
        test::fd_capture_t captured;
        // The hook sees only the cf_log records, and without the newline. The tagged line and the
        // out-of-memory line reach standard error alone, which is why hooked ends with two entries
        // against four captured lines.
        cf_install_log(std::make_shared<cf_console_log_t>(
            [&hooked](const std::string& text) { hooked.push_back(text); }, nullptr));
        cf_log(cf_log_info, "started");
        cf_log(7, "odd level");
        cf_log_tagged("scan", 7, "tagged text");
        cf_log_out_of_memory();
        EXPECT_EQ(captured.text(),
                  "Info: started\nUnknown: odd level\nscan-7: tagged text\n"
                  "Error: Not enough memory\n");
    }
    EXPECT_THAT(hooked, ::testing::ElementsAre("Info: started", "Unknown: odd level"));
}

// The guarded forms evaluate their text, and their level once, only for a record that passes the
// threshold: formatting a Debug text at threshold Warning would cost every call site its text.
TEST_F(log_test, guarded_records_build_their_text_only_when_written) {
    cf_log_threshold = cf_log_warning;
    int built = 0;
    // Counts how often a text argument is evaluated; a dropped record must leave the count alone.
    const auto text = [&built](const char* t) {
        ++built;
        return std::string(t);
    };
    std::vector<std::pair<int, std::string>> written;
    const auto writer = [&written](int level, const std::string& t) {
        written.emplace_back(level, t);
    };
    int levels = 0;
    {
        test::fd_capture_t captured;
        CF_LOG(cf_log_info, text("dropped"));
        CF_LOG(cf_log_warning, text("kept"));
        CF_LOG_TO(writer, cf_log_debug, text("dropped too"));
        CF_LOG_TO(writer, cf_log_error, text("through the writer"));
        // The comma expression makes evaluation of the level visible: a macro that used its
        // argument once for the test and again for the write would leave levels at 2.
        CF_LOG((++levels, cf_log_error), text("level taken once"));
        EXPECT_EQ(captured.text(), "Warning: kept\nError: level taken once\n");
    }
    // One each for "kept", "through the writer" and "level taken once"; the two dropped records
    // add nothing.
    EXPECT_EQ(built, 3);
    EXPECT_EQ(levels, 1);
    EXPECT_THAT(written,
                ::testing::ElementsAre(::testing::Pair(cf_log_error, "through the writer")));
}

TEST_F(log_test, file_lines_carry_local_time_and_pid) {
    // A zone far from UTC proves the time is local. The zone is reread after TZ is restored.
    struct zone_reset_t {
        // Declared before zone, so destroyed after it: TZ has its old value back by the time
        // tzset() reads it.
        ~zone_reset_t() { ::tzset(); }
    } zone_reset;
    // POSIX writes the offset with the sign reversed, so this zone is 5 hours 30 minutes ahead of
    // UTC.
    test::scoped_env_t zone("TZ", std::string("XYZ-5:30"));
    ::tzset();
    const std::string path = dir_ / "tallyd.log";
    cf_install_log(cf_make_log(file_settings(path), nullptr, nullptr));
    const std::time_t before = std::time(nullptr);
    cf_log(cf_log_warning, "careful");
    cf_log_tagged("scan", 7, "tagged text");
    const std::time_t after = std::time(nullptr);
    cf_log_out_of_memory();
    // Takes the file log out of use before its file is read.
    cf_install_log(cf_make_console_log());

    const std::vector<std::string> lines = lines_of(test::read_file(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0],
                ::testing::MatchesRegex(std::string(time_pattern) + " \\[" +
                                        std::to_string(::getpid()) + "\\] Warning: careful"));
    std::vector<std::string> expected_times;
    // The clock may tick between the two readings, so each second from before to after is an
    // accepted stamp. If they read 100 and 101, the line may carry either.
    for (std::time_t t = before; t <= after; ++t) {
        std::tm local{};
        ::localtime_r(&t, &local);
        char text[64];
        std::strftime(text, sizeof text, "%Y-%b-%d %H:%M:%S", &local);
        expected_times.push_back(text);
    }
    EXPECT_THAT(expected_times, ::testing::Contains(lines[0].substr(0, time_size)));
    // The tag and number stand where the pid would be, and no level name is written.
    EXPECT_THAT(lines[1],
                ::testing::MatchesRegex(std::string(time_pattern) + " \\[scan-7\\] tagged text"));
    // The out-of-memory line is written bare, with neither time nor pid.
    EXPECT_EQ(lines[2], "Error: Not enough memory");
}

TEST_F(log_test, file_log_appends_and_creates_private_file) {
    const std::string path = dir_ / "tallyd.log";
    {
        std::ofstream existing(path);
        existing << "earlier line\n";
    }
    ::chmod(path.c_str(), 0644);
    cf_install_log(cf_make_log(file_settings(path), nullptr, nullptr));
    cf_log(cf_log_info, "appended");
    cf_install_log(cf_make_console_log());
    const std::vector<std::string> lines = lines_of(test::read_file(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_THAT(lines[1], ::testing::EndsWith("] Info: appended"));

    const std::string created = dir_ / "new.log";
    // The returned log is discarded at once, yet the file must exist: creation happens while the
    // log is made, not at the first record.
    cf_make_log(file_settings(created), nullptr, nullptr);
    struct stat status {};
    ASSERT_EQ(::stat(created.c_str(), &status), 0);
    // The mask removes the file type bits from st_mode, leaving read and write for the owner only.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(log_test, file_log_that_cannot_be_created_throws) {
    const std::string path = dir_ / "missing/tallyd.log";
    try {
        cf_make_log(file_settings(path), nullptr, nullptr);
        FAIL() << "no exception";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code(), boost::system::error_code(ENOENT, boost::system::system_category()));
        EXPECT_EQ(e.path1().string(), path);
        EXPECT_EQ(std::string(e.what()),
                  "Cannot create log: No such file or directory [system:2]: \"" + path + "\"");
    }

    // Opened cut at the NUL, this would write to "tallyd.log".
    const std::string cut = dir_ / "tallyd.log";
    try {
        // The explicit length 3 keeps the leading NUL; built from the literal alone, the string
        // would end there and be empty.
        cf_make_log(file_settings(cut + std::string("\0.x", 3)), nullptr, nullptr);
        FAIL() << "no exception";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code(), boost::system::error_code(EINVAL, boost::system::system_category()));
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix and leaves the rest of the message open.
        EXPECT_EQ(std::string(e.what()).rfind("Cannot create log: Invalid argument [system:22]", 0),
                  0u)
            << e.what();
    }
    EXPECT_FALSE(boost::filesystem::exists(cut));
}

TEST_F(log_test, stderr_logs) {
    test::fd_capture_t captured;
    cf_install_log(cf_make_log(stderr_settings(false), nullptr, nullptr));
    cf_log(cf_log_info, "plain");
    cf_install_log(cf_make_log(stderr_settings(true), nullptr, nullptr));
    cf_log(cf_log_info, "stamped");
    // Releasing the timestamped log must leave descriptor 2 open.
    cf_install_log(cf_make_log(stderr_settings(false), nullptr, nullptr));
    cf_log(cf_log_error, "still open");

    const std::vector<std::string> lines = lines_of(captured.text());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Info: plain");
    EXPECT_THAT(lines[1],
                ::testing::MatchesRegex(std::string(time_pattern) + " \\[[0-9]+\\] Info: stamped"));
    EXPECT_EQ(lines[2], "Error: still open");
}

TEST_F(log_test, auto_and_unknown_types_make_no_log) {
    ov::Log settings;
    settings.set_type(ov::Log_LogType_AUTO);
    EXPECT_EQ(cf_make_log(settings, nullptr, nullptr), nullptr);
    // A null log is refused, and the one installed by SetUp stays in force.
    EXPECT_THROW(cf_install_log(nullptr), std::invalid_argument);
    EXPECT_TRUE(cf_log_installed());
}

TEST_F(log_test, extra_pipe_receives_lines_of_file_and_not_of_stderr_logs) {
    pipe_t pipe;
    test::scoped_env_t variable(log_pipe_variable, std::to_string(pipe.fds[1]));
    test::fd_capture_t captured;

    const std::string path = dir_ / "tallyd.log";
    cf_install_log(cf_make_log(file_settings(path), nullptr, nullptr));
    cf_log(cf_log_info, "hello");
    cf_log_tagged("scan", 3, "tagged");
    // The pipe gets lines without time or pid, and the tag in brackets, unlike the console form
    // "scan-7: text".
    EXPECT_EQ(pipe.drain(), "Info: hello\n[scan-3] tagged\n");

    // Making the log already reads the variable and announces it, even though a standard error log
    // will not write to the pipe.
    cf_log_ptr_t stderr_log = cf_make_log(stderr_settings(false), nullptr, nullptr);
    // The factory's own message went through the file log, so to the pipe as well.
    EXPECT_EQ(pipe.drain(),
              "Debug: Log Factory: Additional log - " + std::to_string(pipe.fds[1]) + "\n");
    cf_install_log(stderr_log);
    cf_log(cf_log_info, "only on stderr");
    EXPECT_EQ(pipe.drain(), "");

    // A hook given by the caller replaces the pipe, for STDERR logs too.
    std::vector<std::string> hooked;
    cf_install_log(cf_make_log(
        stderr_settings(false), [&hooked](const std::string& text) { hooked.push_back(text); },
        nullptr));
    cf_log(cf_log_notice, "hooked");
    EXPECT_EQ(pipe.drain(), "");
    EXPECT_THAT(hooked, ::testing::ElementsAre("Notice: hooked"));
    cf_install_log(cf_make_console_log());

    // The factory announced the pipe on the console log in force while it ran.
    EXPECT_THAT(captured.text(), ::testing::StartsWith("Debug: Log Factory: Additional log - " +
                                                       std::to_string(pipe.fds[1]) + "\n"));
}

TEST_F(log_test, pipe_variable_parsing) {
    struct variable_case_t {
        const char* value;
        const char* message;
    };
    const std::string wrong =
        "Error: Log Factory: Wrong environment variable " + std::string(log_pipe_variable) + "\n";
    // Accepted is an optional sign followed by digits whose value fits an int: both limits pass
    // and one above the maximum fails. The message shows the parsed number, so "+7" is reported as
    // 7. Blanks, trailing characters, an empty value and a lone sign are rejected.
    const variable_case_t cases[] = {
        {"7", "Debug: Log Factory: Additional log - 7\n"},
        {"+7", "Debug: Log Factory: Additional log - 7\n"},
        {"-1", "Debug: Log Factory: Additional log - -1\n"},
        {"2147483647", "Debug: Log Factory: Additional log - 2147483647\n"},
        {"-2147483648", "Debug: Log Factory: Additional log - -2147483648\n"},
        {"2147483648", wrong.c_str()},
        {"99999999999999999999999", wrong.c_str()},
        {"7x", wrong.c_str()},
        {" 7", wrong.c_str()},
        {"", wrong.c_str()},
        {"+", wrong.c_str()},
    };
    const std::string path = dir_ / "tallyd.log";
    for (const variable_case_t& c : cases) {
        SCOPED_TRACE(c.value);
        test::scoped_env_t variable(log_pipe_variable, std::string(c.value));
        test::fd_capture_t captured;
        // The log is made but not installed, so the message appears on the console log from SetUp
        // and no record goes to the descriptor number under test. A rejected value still yields a
        // log.
        const cf_log_ptr_t log = cf_make_log(file_settings(path), nullptr, nullptr);
        EXPECT_NE(log, nullptr);
        EXPECT_EQ(captured.text(), c.message);
    }
    // Above the threshold, neither message is formatted.
    cf_log_threshold = cf_log_info;
    // The value is valid, so the factory has only its Debug announcement to make, and threshold
    // Info drops it.
    test::scoped_env_t variable(log_pipe_variable, std::string("7"));
    test::fd_capture_t captured;
    cf_make_log(file_settings(path), nullptr, nullptr);
    EXPECT_EQ(captured.text(), "");
}

TEST_F(log_test, concurrent_logging_while_the_log_is_replaced) {
    // Every record reaches exactly one of the logs, and no write touches a released log (the
    // sanitizer build checks the latter).
    constexpr int replacements = 100;
    constexpr int writer_records = 5000;
    std::vector<std::string> paths{dir_ / "initial"};
    cf_install_log(cf_make_log(file_settings(paths.back()), nullptr, nullptr));
    std::atomic<bool> started{false};
    std::thread writer([&started] {
        started = true;
        for (int i = 0; i < writer_records; ++i)
            cf_log(cf_log_info, "worker " + std::to_string(i));
    });
    // Waits until the writer is running, so that the replacements overlap its records instead of
    // finishing before the thread starts.
    while (!started)
        std::this_thread::yield();
    for (int i = 0; i < replacements; ++i) {
        // Paths are kept in the order of installation, which the check of record order below
        // relies on.
        paths.push_back(dir_ / ("log" + std::to_string(i)));
        cf_install_log(cf_make_log(file_settings(paths.back()), nullptr, nullptr));
        cf_log(cf_log_info, "main " + std::to_string(i));
    }
    // Joined before the console log goes in; a worker record written after that would land on
    // standard error and be missing from the files.
    writer.join();
    cf_install_log(cf_make_console_log());

    int worker_lines = 0;
    int main_lines = 0;
    // One below the first worker number, so the first record found must be 0.
    int previous = -1;
    for (const std::string& path : paths) {
        for (const std::string& line : lines_of(test::read_file(path))) {
            // The whole line must match, so two records run together or a record cut short would
            // fail here.
            ASSERT_THAT(line, ::testing::MatchesRegex(".*\\] Info: (worker|main) [0-9]+"));
            // 8 is the length of "] Info: ", so "...] Info: worker 42" leaves "worker 42", and 7
            // characters further on is the number.
            const std::string record = line.substr(line.find("] Info: ") + 8);
            if (record.compare(0, 7, "worker ") == 0) {
                // One writer: its records stay in order across the logs.
                EXPECT_EQ(std::stoi(record.substr(7)), previous + 1);
                previous = std::stoi(record.substr(7));
                ++worker_lines;
            } else {
                ++main_lines;
            }
        }
    }
    // With the order check above, the totals show that no record was lost or written to two logs.
    EXPECT_EQ(main_lines, replacements);
    EXPECT_EQ(worker_lines, writer_records);
}

TEST(log_replay_test, buffered_records_are_replayed_at_install_above_threshold) {
    // The threadsafe style starts the test program anew for the child and runs only this test in
    // it. A plain fork would inherit a log installed by an earlier test, and nothing would be
    // buffered.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Records are buffered first and filtered at the install: the Debug one was accepted but is
    // dropped because the threshold has risen to Info by then. The rest come out in their original
    // order, ahead of "after". A tagged record that went through the buffer is replayed as an
    // Error record, with its tag in the text.
    EXPECT_EXIT(
        {
            cf_log(cf_log_debug, "debug before");
            cf_log(cf_log_warning, "warning before");
            cf_log(cf_log_info, "info before");
            cf_log_tagged("scan", 2, "tagged before");
            cf_log_threshold = cf_log_info;
            cf_install_log(cf_make_console_log());
            cf_log(cf_log_notice, "after");
            std::exit(0);
        },
        ExitedWithCode(0),
        ::testing::Eq("Warning: warning before\nInfo: info before\nError: scan-2: tagged before\n"
                      "Notice: after\n"));
}

TEST(log_replay_test, records_still_buffered_at_exit_go_to_stderr) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No log is ever installed here, so the records come out during std::exit, after a Debug line
    // announcing the flush. The exit status 3 must survive the flush.
    EXPECT_EXIT(
        {
            cf_log(cf_log_debug, "debug");
            cf_log(cf_log_error, "error");
            std::exit(3);
        },
        ExitedWithCode(3), ::testing::Eq("Debug: Flushing log...\nDebug: debug\nError: error\n"));
    // The threshold in force at exit decides: raised to Warning, it removes both the buffered
    // Debug record and the announcement of the flush.
    EXPECT_EXIT(
        {
            cf_log(cf_log_debug, "debug");
            cf_log(cf_log_warning, "warning");
            cf_log_threshold = cf_log_warning;
            std::exit(0);
        },
        ExitedWithCode(0), ::testing::Eq("Warning: warning\n"));
}

TEST(log_replay_test, nothing_reaches_stderr_at_exit_when_a_log_is_installed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::unique_ptr<test::temp_dir_t> dir;
    // The child runs this test body from its start, so it must arrive at the same path as the
    // parent, which reads the file after the child has exited.
    const std::string path = test::death_test_shared_path("TALLYD_TEST_EXIT_LOG", dir);
    EXPECT_EXIT(
        {
            cf_log(cf_log_info, "buffered");
            cf_install_log(cf_make_log(file_settings(path), nullptr, nullptr));
            cf_log(cf_log_info, "installed");
            std::exit(0);
        },
        ExitedWithCode(0), ::testing::Eq(""));
    const std::vector<std::string> lines = lines_of(test::read_file(path));
    // The buffered record is replayed into the file as an ordinary line, ahead of the one logged
    // after the install.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::EndsWith("] Info: buffered"));
    EXPECT_THAT(lines[1], ::testing::EndsWith("] Info: installed"));
    ::unsetenv("TALLYD_TEST_EXIT_LOG");
}

}  // namespace
