#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "framework/progress_deadline.h"

namespace ty {

// A progress deadline and the timer that wakes its owner when the deadline may have come. The
// owner decides at each wake whether the peer is still judged, credits the bytes it moved, and
// watches again or gives up on the peer.
//
// Event-loop thread only. The owner's handler must keep the owner, and with it this object,
// alive.
class progress_watch_t {
public:
    explicit progress_watch_t(const cf_progress_deadline_t::rule_t& rule) : deadline_(rule) {}
    progress_watch_t(const progress_watch_t&) = delete;
    progress_watch_t& operator=(const progress_watch_t&) = delete;

    cf_progress_deadline_t& deadline() noexcept { return deadline_; }

    // Starts the deadline unless it runs, with `moved` the peer's byte count so far, and wakes
    // `handler` at the deadline unless a wake is pending already (which comes no later).
    template <typename Executor, typename Handler>
    void watch(const Executor& executor, std::uint64_t moved, Handler&& handler) {
        deadline_.start(cf_progress_deadline_t::clock_type::now(), moved);
        if (armed_)
            return;
        if (!timer_)
            timer_ = std::make_unique<boost::asio::steady_timer>(executor);
        armed_ = true;
        timer_->expires_at(deadline_.deadline());
        timer_->async_wait([this, handler = std::forward<Handler>(handler)](
                               const boost::system::error_code& ec) mutable {
            armed_ = false;
            if (!ec)
                handler();
        });
    }

    // The peer is no longer judged; a pending wake finds the deadline stopped.
    void stop() noexcept { deadline_.stop(); }
    // For an owner that closes: the pending wake lets go of it now. Not watched again after it.
    void cancel() noexcept {
        deadline_.stop();
        if (timer_)
            timer_->cancel();
    }

private:
    cf_progress_deadline_t deadline_;
    std::unique_ptr<boost::asio::steady_timer> timer_;
    bool armed_ = false;
};

}  // namespace ty
