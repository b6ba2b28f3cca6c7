#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace ty::store {

// Carries the results of the database worker to the io thread, as handlers posted to the
// io_context, in the order the worker made them.
//
// Holding: `hold` keeps a result back, and `post_held` posts everything held as one batch, so
// that a run of inserts wakes the event loop once rather than once per event. Nothing held
// leaves before `post_held`; whoever holds decides when, and `due` says when holding more would
// delay the results too much: `max_held_results` are held, the first of them is
// `max_result_delay` old, or the task that made the last one took that long.
//
// Order: on the io thread the handlers run one at a time in the order they were held, across
// batches. A handler that throws lets its exception leave the io_context's run like that of any
// handler; the handlers behind it, of its own batch and of every batch after it, keep their
// places and run first when the io_context runs again.
//
// Threads: `hold`, `post_held`, `due` and `holding` on the worker only; the relay is made and
// destroyed on the io thread while the worker is not running. Handlers run, and end, on the io
// thread. The io_context must outlive the relay; batches posted before the relay went away
// still run.
class result_relay_t {
public:
    using handler_t = std::function<void()>;

    static constexpr std::size_t max_held_results = 64;
    static constexpr std::chrono::milliseconds max_result_delay{5};

    explicit result_relay_t(boost::asio::io_context& io_context);
    result_relay_t(const result_relay_t&) = delete;
    result_relay_t& operator=(const result_relay_t&) = delete;

    // Keeps `handler` until the next `post_held`. A handler that cannot be kept for lack of
    // memory is lost; the log says so.
    void hold(handler_t handler) noexcept;
    // Posts what is held as one batch; nothing when nothing is held.
    void post_held() noexcept;
    bool holding() const { return !held_.empty(); }
    // Whether what is held should go now, after a task that started at `task_started`.
    bool due(std::chrono::steady_clock::time_point task_started) const;

private:
    using batch_t = std::vector<handler_t>;
    // The batches that reached the io thread and have handlers left to run; io thread only.
    struct arrived_t;

    static void run_arrived(boost::asio::io_context& io_context,
                            const std::shared_ptr<arrived_t>& arrived);

    boost::asio::io_context& io_context_;
    // Shared with the posted batches, which may outlive the relay.
    const std::shared_ptr<arrived_t> arrived_;
    batch_t held_;
    std::chrono::steady_clock::time_point held_since_;
};

}  // namespace ty::store
