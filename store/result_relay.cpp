#include "store/result_relay.h"

#include <deque>
#include <utility>

#include "framework/log.h"
#include "store/post_or_log.h"

namespace ty::store {

struct result_relay_t::arrived_t {
    std::deque<batch_t> batches;
    // The next handler to run in the first batch.
    std::size_t next = 0;
};

result_relay_t::result_relay_t(boost::asio::io_context& io_context)
    : io_context_(io_context), arrived_(std::make_shared<arrived_t>()) {}

void result_relay_t::hold(handler_t handler) noexcept {
    try {
        if (held_.empty()) {
            // A batch travels with its vector: room for a whole one at once, not by doubling.
            held_.reserve(max_held_results);
            held_since_ = std::chrono::steady_clock::now();
        }
        held_.push_back(std::move(handler));
    } catch (...) {
        cf_log_out_of_memory();
    }
}

bool result_relay_t::due(std::chrono::steady_clock::time_point task_started) const {
    const auto now = std::chrono::steady_clock::now();
    // After a slow insert (a slow disk, say) the next one is likely slow as well: holding its
    // result would delay it by a whole insert.
    return held_.size() >= max_held_results || now - held_since_ >= max_result_delay ||
           now - task_started >= max_result_delay;
}

void result_relay_t::post_held() noexcept {
    if (held_.empty()) {
        return;
    }
    batch_t batch;
    batch.swap(held_);
    post_or_log(io_context_, [&io_context = io_context_, arrived = arrived_,
                              batch = std::move(batch)]() mutable {
        arrived->batches.push_back(std::move(batch));
        run_arrived(io_context, arrived);
    });
}

void result_relay_t::run_arrived(boost::asio::io_context& io_context,
                                 const std::shared_ptr<arrived_t>& arrived) {
    // Each handler leaves the queue before it runs: one that runs the io_context itself finds
    // the next one in its place.
    while (!arrived->batches.empty()) {
        batch_t& batch = arrived->batches.front();
        if (arrived->next == batch.size()) {
            arrived->batches.pop_front();
            arrived->next = 0;
            continue;
        }
        const handler_t handler = std::move(batch[arrived->next++]);
        try {
            handler();
        } catch (...) {
            // The rest runs next: before any batch posted later, which finds it in front of its
            // own handlers, and without one, by this.
            post_or_log(io_context, [&io_context, arrived] { run_arrived(io_context, arrived); });
            throw;
        }
    }
}

}  // namespace ty::store
