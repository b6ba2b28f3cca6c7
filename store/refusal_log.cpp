/*
 * Counts repeats of one refusal between timer ticks. A call to refused either adds to the count or
 * writes a new line and starts an interval; when an interval ends with repeats, their count is
 * written and another begins. The state sits behind a shared_ptr that the timer's handler holds
 * weakly, so a pending wait does not keep it alive.
 */
#include "store/refusal_log.h"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "framework/log.h"

namespace ty::store {

struct refusal_log_t::state_t {
    state_t(boost::asio::io_context& io_context, std::chrono::steady_clock::duration interval)
        : timer(io_context), interval(interval) {}

    boost::asio::steady_timer timer;
    const std::chrono::steady_clock::duration interval;
    // Whether an interval runs; each one started has a new number, so that the end of one that
    // was replaced is told from the end of the current one.
    bool counting = false;
    std::uint64_t interval_number = 0;
    // The refusal being counted.
    std::string line;
    // Taken from the refusal that was written; the reasons passed with its repeats are dropped.
    std::string reason;
    std::uint64_t repeats = 0;
};

refusal_log_t::refusal_log_t(boost::asio::io_context& io_context,
                             std::chrono::steady_clock::duration interval)
    : state_(std::make_shared<state_t>(io_context, interval)) {}

refusal_log_t::~refusal_log_t() {
    // Building the text can throw, and an exception leaving a destructor would end the process.
    try {
        write_repeats(*state_);
    } catch (...) {
        cf_log_out_of_memory();
    }
    state_->timer.cancel();
}

void refusal_log_t::refused(const std::string& line, const std::string& reason) {
    state_t& state = *state_;
    if (state.counting && line == state.line) {
        ++state.repeats;
        return;
    }
    // Must come before line and reason are replaced, or the old count would appear under the new
    // reason.
    write_repeats(state);
    CF_LOG(cf_log_warning, "Incident store: " + line);
    state.line = line;
    state.reason = reason;
    start_interval(state_);
}

void refusal_log_t::write_repeats(state_t& state) {
    if (state.repeats == 0) {
        return;
    }
    CF_LOG(cf_log_warning, "Incident store: " + std::to_string(state.repeats) +
                               " more events were not stored: " + state.reason);
    state.repeats = 0;
}

void refusal_log_t::start_interval(const std::shared_ptr<state_t>& state) {
    state->counting = true;
    // Resetting the expiry cancels a pending wait, but a handler already queued still arrives
    // without an error; only its older number stops it.
    const std::uint64_t number = ++state->interval_number;
    state->timer.expires_after(state->interval);
    state->timer.async_wait(
        [weak = std::weak_ptr<state_t>(state), number](const boost::system::error_code& error) {
            const std::shared_ptr<state_t> state = weak.lock();
            if (!state || error == boost::asio::error::operation_aborted ||
                number != state->interval_number) {
                return;
            }
            if (state->repeats == 0) {
                // Quiet for a whole interval: the next refusal is written again.
                state->counting = false;
                return;
            }
            // With 5 s intervals, three repeats by 5 s give one line with 3; none by 10 s ends the
            // counting.
            write_repeats(*state);
            start_interval(state);
        });
}

}  // namespace ty::store
