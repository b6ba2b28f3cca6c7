#pragma once

// A fixture for tests of the real daemon: its own folder, the daemon started under a test KeelD,
// and at the end a check that it stops cleanly (status 107 on SIGTERM, never a death by signal).
// The daemon's log is printed when a test failed.

#include <signal.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/keeld_session.h"
#include "support/temp_dir.h"

namespace test {

class daemon_fixture_t : public ::testing::Test {
protected:
    keeld_session_t& launch(keeld_session_t::options_t options = {}) {
        keeld_ = std::make_unique<keeld_session_t>(layout_, options);
        return *keeld_;
    }

    // Launches the daemon and applies revision 1 of `config`.
    keeld_session_t& launch_configured(const ov::TallyDConfig& config) {
        launch().start(config);
        return *keeld_;
    }

    keeld_session_t& keeld() { return *keeld_; }
    std::string log() const { return keeld_ ? keeld_->process().log() : std::string(); }
    bool wait_for_log(const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return keeld_->process().wait_for_log(text, timeout);
    }
    std::optional<int> wait_exit() { return keeld_->process().wait_exit(); }

    void TearDown() override {
        if (!keeld_)
            return;
        auto& process = keeld_->process();
        if (process.running()) {
            const auto status = keeld_->stop(SIGTERM);
            EXPECT_EQ(status, std::optional<int>(107)) << "the daemon did not stop cleanly";
        }
        EXPECT_FALSE(process.killed_by_signal()) << "the daemon died by a signal";
        if (HasFailure())
            std::cerr << "---- daemon log ----\n" << process.log() << "---- end ----\n";
    }

    temp_dir_t dir_;
    daemon_layout_t layout_{dir_.path()};
    std::unique_ptr<keeld_session_t> keeld_;
};

}  // namespace test
