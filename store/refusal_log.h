#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

namespace ty::store {

// The Warnings about events that were not stored, without a flood when every event meets the
// same refusal (a full disk at the rate of the mail scanner): the first refusal is written at
// once; repeats of it that follow are counted and written as one line with their count at the
// end of each `interval` for as long as they go on. A different refusal writes the count of the
// previous one first.
//
// Threads: the io thread only; the interval runs on a timer of the io_context. Lifetime: the
// io_context must outlive it. Destroying it writes the count it still holds.
class refusal_log_t {
public:
    static constexpr std::chrono::seconds default_interval{5};

    explicit refusal_log_t(boost::asio::io_context& io_context,
                           std::chrono::steady_clock::duration interval = default_interval);
    ~refusal_log_t();

    refusal_log_t(const refusal_log_t&) = delete;
    refusal_log_t& operator=(const refusal_log_t&) = delete;

    // One event was not stored. `line` is its Warning (after "Incident store: "), and tells one
    // refusal from another; the count of its repeats is written as "N more events were not
    // stored: " followed by `reason`.
    void refused(const std::string& line, const std::string& reason);

private:
    // Shared with the timer's handler, which may run after this object is gone.
    struct state_t;

    static void write_repeats(state_t& state);
    static void start_interval(const std::shared_ptr<state_t>& state);

    std::shared_ptr<state_t> state_;
};

}  // namespace ty::store
