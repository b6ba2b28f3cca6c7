#include "framework/io_thread.h"

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/log.h"
#include "framework/log_factory.h"
#include "log.pb.h"
#include "support/fd_capture.h"
#include "support/files.h"

namespace {

using ::testing::KilledBySignal;

// State of one thread, kept the way the daemon keeps its event loop's: clang checks the
// annotations when it builds this test, and the checks at the entry points run for real.
class counter_t {
public:
    void add() {
        thread.check();
        increment();
    }
    int value() const {
        thread.check();
        return value_;
    }

    cf_io_thread_t thread;

private:
    void increment() REQUIRES(thread) { ++value_; }

    int value_ GUARDED_BY(thread) = 0;
};

template <typename F>
void on_other_thread(F f) {
    std::thread(std::move(f)).join();
}

// Without an installed log the record goes straight to standard error.
const char fault_line[] = "^Error: Program fault: state of thread [0-9]+ used on thread [0-9]+\n$";

// Each death test runs in a freshly started copy of this program, up to its statement.
class io_thread_test : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(io_thread_test, the_first_thread_that_checks_owns_the_state) {
    counter_t counter;
    int seen = 0;
    on_other_thread([&] {
        counter.add();
        counter.add();
        seen = counter.value();
    });
    EXPECT_EQ(seen, 2);
    EXPECT_EXIT(counter.value(), KilledBySignal(SIGABRT), fault_line);
    EXPECT_EXIT(counter.add(), KilledBySignal(SIGABRT), fault_line);
}

TEST_F(io_thread_test, bind_hands_the_state_over_to_another_thread) {
    counter_t counter;
    counter.add();
    on_other_thread([&] {
        counter.thread.bind();
        counter.add();
    });
    // The other thread's now, though it has ended.
    EXPECT_EXIT(counter.add(), KilledBySignal(SIGABRT), fault_line);
    // Taken back once that thread is done, as a test does after its event loop has stopped.
    counter.thread.bind();
    EXPECT_EQ(counter.value(), 2);
}

TEST_F(io_thread_test, the_fault_reaches_the_installed_log_before_the_abort) {
    std::unique_ptr<test::temp_dir_t> dir;
    const std::string path = test::death_test_shared_path("TALLYD_TEST_IO_THREAD_LOG", dir);
    counter_t counter;
    counter.add();
    EXPECT_EXIT(
        {
            ov::Log settings;
            settings.set_type(ov::Log_LogType_FILE);
            settings.set_path(path);
            cf_install_log(cf_make_log(settings, nullptr, nullptr));
            on_other_thread([&] { counter.add(); });
        },
        KilledBySignal(SIGABRT), ::testing::Eq(""));
    EXPECT_THAT(test::read_file(path),
                ::testing::ContainsRegex(
                    "\\] Error: Program fault: state of thread [0-9]+ used on thread [0-9]+\n$"));
    ::unsetenv("TALLYD_TEST_IO_THREAD_LOG");
}

}  // namespace
