#pragma once

// The tests' one in-memory log. `install()` keeps every record and lowers the threshold to Debug,
// for tests that check log lines; `install_discarding()` keeps nothing and raises the threshold
// above Error, for runs that log millions of times (the fuzz targets).
//
// Safe for the event loop, the database worker and the test thread at once.

#include <algorithm>
#include <chrono>
#include <condition_variable>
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

    explicit recording_log_t(bool keep_records = true)
        : cf_log_t(nullptr, nullptr), keep_records_(keep_records) {}

    static std::shared_ptr<recording_log_t> install() {
        auto log = std::make_shared<recording_log_t>();
        cf_log_threshold = cf_log_debug;
        cf_install_log(log);
        return log;
    }

    // Nothing is formatted or kept: records would otherwise pile up across millions of runs.
    static std::shared_ptr<recording_log_t> install_discarding() {
        auto log = std::make_shared<recording_log_t>(false);
        cf_log_threshold = cf_log_error + 1;
        cf_install_log(log);
        return log;
    }

    void open() override {}
    void write(int level, const std::string& text) override {
        if (!keep_records_)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            records_.push_back({level, text});
        }
        changed_.notify_all();
    }
    void write_tagged(const std::string& tag, int number, const std::string& text) override {
        if (keep_records_)
            write(cf_log_error, tag + "-" + std::to_string(number) + ": " + text);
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

    bool contains(int level, const std::string& text) const { return count(level, text) > 0; }

    int count(int level, const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_locked(level, text);
    }

    // Records whose text begins with `prefix`, at any level.
    std::vector<record_t> starting_with(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<record_t> found;
        for (const auto& r : records_)
            if (r.text.compare(0, prefix.size(), prefix) == 0)
                found.push_back(r);
        return found;
    }

    // Waits until a record of this level and exact text exists.
    bool wait_for(int level, const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_locked(level, text) > 0; });
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
    }

private:
    int count_locked(int level, const std::string& text) const {
        return static_cast<int>(std::count_if(records_.begin(), records_.end(), [&](const auto& r) {
            return r.level == level && r.text == text;
        }));
    }

    const bool keep_records_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<record_t> records_;
};

}  // namespace test
