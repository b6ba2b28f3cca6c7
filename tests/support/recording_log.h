#pragma once

// A log that keeps every record in memory, for tests that check log lines.
// Install it with `test::recording_log_t::install()`; it lowers the threshold to Debug.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/log.h"

namespace test {

class recording_log_t : public cf_log_t {
public:
    struct record_t {
        int level;
        std::string text;
    };

    recording_log_t() : cf_log_t(nullptr, nullptr) {}

    static std::shared_ptr<recording_log_t> install() {
        auto log = std::make_shared<recording_log_t>();
        cf_log_threshold = 0;
        cf_install_log(log);
        return log;
    }

    void open() override {}
    void write(int level, const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back({level, text});
    }
    void write_tagged(const std::string& tag, int number, const std::string& text) override {
        write(4, tag + "-" + std::to_string(number) + ": " + text);
    }
    void out_of_memory() override {}

    std::vector<record_t> records() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

    // Texts of the records of one level, in logging order.
    std::vector<std::string> texts(int level) const {
        std::vector<std::string> out;
        for (const auto& r : records())
            if (r.level == level)
                out.push_back(r.text);
        return out;
    }

    bool contains(int level, const std::string& text) const {
        const auto all = texts(level);
        return std::find(all.begin(), all.end(), text) != all.end();
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<record_t> records_;
};

}  // namespace test
