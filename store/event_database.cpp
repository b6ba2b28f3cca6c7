#include "store/event_database.h"

#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <boost/asio/post.hpp>

#include "framework/log.h"
#include "store/invalid_state_error.h"
#include "store/reply_size.h"
#include "store/size_limit_error.h"
#include "store/sqlite_error.h"

namespace ty::store {

namespace {

// The page limit the database applies to the smallest configured size; also what an insert is
// measured against before any size has been configured.
constexpr std::uint64_t minimum_page_limit = 12800;

ty::Event insert_row(sqlite_database_t& database, const ty::MailEvent& event) {
    return database.insert_mail_event(event);
}

ty::Event insert_row(sqlite_database_t& database, const ty::UnexpectedAppTermination& event) {
    return database.insert_termination(event);
}

bool requester_gone(const event_database_t::requester_t& requester) {
    return requester && requester->expired();
}

// Posting allocates; when even that fails there is nobody left to tell but the log.
template <typename Handler>
void post_or_report(boost::asio::io_context& io_context, Handler&& handler) noexcept {
    try {
        boost::asio::post(io_context, std::forward<Handler>(handler));
    } catch (...) {
        cf_log_out_of_memory();
    }
}

}  // namespace

event_database_t::event_database_t(boost::asio::io_context& io_context, delegate_t* delegate,
                                   const boost::filesystem::path& file)
    : destroyed_(std::make_shared<bool>(false)),
      io_context_(io_context),
      delegate_(delegate),
      database_(file.string()) {
    worker_ = std::thread(&event_database_t::worker_loop, this);
}

event_database_t::~event_database_t() {
    stop();
}

std::size_t event_database_t::stop() {
    if (!worker_.joinable()) {
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wakeup_.notify_one();
    worker_.join();
    // From here on, results the last task posted reach neither the delegate nor an insert
    // callback: the owner is about to let this front go.
    *destroyed_ = true;

    std::list<task_t> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(tasks_);
    }
    std::size_t lost_events = 0;
    for (task_t& task : dropped) {
        if (task.inserts_event) {
            ++lost_events;
        }
        if (task.refuse) {
            task.refuse();
        }
    }
    return lost_events;
}

void event_database_t::set_max_event_store_size(unsigned long bytes) {
    task_t task;
    task.run = [this, bytes] { do_set_max_event_store_size(bytes); };
    post_task(std::move(task));
}

void event_database_t::remove_events(ids_t ids, done_callback_t done) {
    task_t task;
    task.refuse = refusal(done);
    task.run = [this, ids = std::move(ids), done = std::move(done)] {
        do_remove_events(ids, done);
    };
    post_task(std::move(task));
}

void event_database_t::accept_events(ids_t ids, done_callback_t done) {
    task_t task;
    task.refuse = refusal(done);
    task.run = [this, ids = std::move(ids), done = std::move(done)] {
        do_accept_events(ids, done);
    };
    post_task(std::move(task));
}

void event_database_t::insert_event(ty::MailEvent event, insert_callback_t callback) {
    task_t task;
    task.refuse = refusal(callback);
    task.run = [this, event = std::move(event), callback = std::move(callback)] {
        do_insert_event(event, callback);
    };
    task.inserts_event = true;
    post_task(std::move(task));
}

void event_database_t::insert_event(ty::UnexpectedAppTermination event,
                                    insert_callback_t callback) {
    task_t task;
    task.refuse = refusal(callback);
    task.run = [this, event = std::move(event), callback = std::move(callback)] {
        do_insert_event(event, callback);
    };
    task.inserts_event = true;
    post_task(std::move(task));
}

void event_database_t::load_events(ty::EventFilter filter, unsigned long limit,
                                   unsigned long event_id_lt, events_callback_t callback,
                                   requester_t requester) {
    task_t task;
    task.refuse = refusal(callback, events_t());
    task.run = [this, filter = std::move(filter), limit, event_id_lt,
                callback = std::move(callback), requester = std::move(requester)] {
        if (!requester_gone(requester)) {
            do_load_events(filter, limit, event_id_lt, callback);
        }
    };
    post_task(std::move(task));
}

void event_database_t::load_events(ids_t ids, events_callback_t callback, requester_t requester) {
    task_t task;
    task.refuse = refusal(callback, events_t());
    task.run = [this, ids = std::move(ids), callback = std::move(callback),
                requester = std::move(requester)] {
        if (!requester_gone(requester)) {
            do_load_events_by_ids(ids, callback);
        }
    };
    post_task(std::move(task));
}

void event_database_t::load_event_ids(ty::EventFilter filter, ids_callback_t callback,
                                      requester_t requester) {
    task_t task;
    task.refuse = refusal(callback, ids_t());
    task.run = [this, filter = std::move(filter), callback = std::move(callback),
                requester = std::move(requester)] {
        if (!requester_gone(requester)) {
            do_load_event_ids(filter, callback);
        }
    };
    post_task(std::move(task));
}

void event_database_t::load_report(ty::EventReportFilter filter, report_callback_t callback,
                                   requester_t requester) {
    task_t task;
    task.refuse = refusal(callback, ty::EventReport());
    task.run = [this, filter = std::move(filter), callback = std::move(callback),
                requester = std::move(requester)] {
        if (!requester_gone(requester)) {
            do_load_report(filter, callback);
        }
    };
    post_task(std::move(task));
}

template <typename Callback, typename... Results>
std::function<void()> event_database_t::refusal(const Callback& callback,
                                                Results... empty_results) {
    if (!callback) {
        return {};
    }
    return [&io_context = io_context_, callback, empty_results...] {
        post_or_report(io_context, [callback, empty_results...] {
            callback(invalid_state_error(), empty_results...);
        });
    };
}

void event_database_t::post_task(task_t task) {
    bool accepted = false;
    bool was_empty = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stop_) {
            accepted = true;
            was_empty = tasks_.empty();
            tasks_.push_back(std::move(task));
        }
    }
    if (!accepted) {
        if (task.refuse) {
            task.refuse();
        }
        return;
    }
    // The worker waits only on an empty list.
    if (was_empty) {
        wakeup_.notify_one();
    }
}

void event_database_t::worker_loop() {
    for (;;) {
        task_t task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wakeup_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
            if (stop_) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            if (!task.run) {
                throw std::bad_function_call();
            }
            task.run();
        } catch (...) {
            post_error(std::current_exception());
        }
        // The task still holds copies of the caller's callback, whose captures (a connection,
        // say) must not end on this thread.
        post_or_report(io_context_, [task = std::move(task)] {});
    }
}

void event_database_t::do_set_max_event_store_size(unsigned long bytes) {
    event_size_cap_ = 0;
    ids_t removed = database_.set_size_limit(bytes);
    size_limit_applied_ = true;
    if (!removed.empty()) {
        post_removed(std::move(removed));
    }
}

void event_database_t::for_each_in_transaction(const ids_t& ids,
                                               void (sqlite_database_t::*change)(std::uint64_t)) {
    database_.begin_transaction();
    try {
        for (unsigned long id : ids) {
            (database_.*change)(id);
        }
        database_.commit_transaction();
    } catch (...) {
        database_.rollback_transaction();
        throw;
    }
}

void event_database_t::do_remove_events(const ids_t& ids, const done_callback_t& done) {
    try {
        for_each_in_transaction(ids, &sqlite_database_t::delete_event);
    } catch (...) {
        post_done(done, std::current_exception());
        throw;
    }
    post_removed(ids);
    post_done(done, nullptr);
}

void event_database_t::do_accept_events(const ids_t& ids, const done_callback_t& done) {
    try {
        for_each_in_transaction(ids, &sqlite_database_t::accept_event);
    } catch (...) {
        post_done(done, std::current_exception());
        throw;
    }
    post_accepted(ids);
    post_done(done, nullptr);
}

template <typename Event>
void event_database_t::do_insert_event(const Event& event, const insert_callback_t& callback) {
    const std::uint64_t event_bytes = event.ByteSizeLong();
    try {
        check_event_size(event_bytes);
    } catch (...) {
        post_insert_failure(callback, std::current_exception());
        return;
    }
    for (;;) {
        // A failing BEGIN leaves to the worker loop: the delegate hears of it, the callback not.
        database_.begin_transaction();
        std::exception_ptr error;
        try {
            ty::Event stored = insert_row(database_, event);
            database_.commit_transaction();
            post_inserted(callback, std::move(stored));
            return;
        } catch (const database_full_error_t&) {
            try {
                database_.rollback_transaction();
                ids_t removed = database_.on_size_limit_reached(event_bytes);
                // Without progress another attempt would fail the same way, for ever.
                if (removed.empty()) {
                    throw event_cannot_fit_error_t();
                }
                post_removed(std::move(removed));
                continue;
            } catch (...) {
                error = std::current_exception();
            }
        } catch (...) {
            error = std::current_exception();
        }
        database_.rollback_transaction();
        post_insert_failure(callback, error);
        return;
    }
}

void event_database_t::check_event_size(std::uint64_t event_bytes) {
    // Read once per size limit rather than per insert: two extra statements per event cost a
    // fifth of the intake rate of small events.
    if (event_size_cap_ == 0) {
        const auto page_size =
            database_.select_statement("PRAGMA page_size;")->scalar<std::uint64_t>();
        std::uint64_t pages = minimum_page_limit;
        if (size_limit_applied_) {
            pages = database_.select_statement("PRAGMA max_page_count;")->scalar<std::uint64_t>();
        }
        event_size_cap_ = pages * page_size / 4;
    }
    // Making room for an event this large would delete most of the history and could still
    // fail; refuse it while every stored event is still there.
    if (event_bytes > event_size_cap_) {
        throw event_cannot_fit_error_t();
    }
}

void event_database_t::do_load_events(const ty::EventFilter& filter, unsigned long limit,
                                      unsigned long event_id_lt,
                                      const events_callback_t& callback) {
    events_t events;
    try {
        events = database_.load_events(filter, limit, event_id_lt, max_loaded_events_bytes);
    } catch (...) {
        post_load_failure(callback, std::current_exception(), events_t());
        return;
    }
    post_loaded(callback, std::move(events));
}

void event_database_t::do_load_events_by_ids(const ids_t& ids, const events_callback_t& callback) {
    // An id may be repeated any number of times: each distinct one is read once, and the size of
    // the whole list is known before any copy is made.
    struct loaded_t {
        ty::Event event;
        std::uint64_t listed_size;
    };
    events_t events;
    try {
        std::unordered_map<std::uint64_t, loaded_t> loaded;
        std::uint64_t bytes = 0;
        for (unsigned long id : ids) {
            auto found = loaded.find(id);
            if (found == loaded.end()) {
                ty::Event event = database_.load_event(id);
                const std::uint64_t size = listed_event_size(event);
                found = loaded.emplace(id, loaded_t{std::move(event), size}).first;
            }
            bytes += found->second.listed_size;
            if (bytes > max_loaded_events_bytes) {
                throw_reply_too_large();
            }
        }
        events.Reserve(ids.size());
        for (unsigned long id : ids) {
            *events.Add() = loaded.at(id).event;
        }
    } catch (...) {
        post_load_failure(callback, std::current_exception(), events_t());
        return;
    }
    post_loaded(callback, std::move(events));
}

void event_database_t::do_load_event_ids(const ty::EventFilter& filter,
                                         const ids_callback_t& callback) {
    ids_t ids;
    try {
        ids = database_.load_event_ids(filter, 0, 0);
    } catch (...) {
        post_load_failure(callback, std::current_exception(), ids_t());
        return;
    }
    post_loaded(callback, std::move(ids));
}

void event_database_t::do_load_report(const ty::EventReportFilter& filter,
                                      const report_callback_t& callback) {
    ty::EventReport report;
    try {
        report = database_.load_report(filter);
    } catch (...) {
        post_load_failure(callback, std::current_exception(), ty::EventReport());
        return;
    }
    post_loaded(callback, std::move(report));
}

void event_database_t::post_error(std::exception_ptr error) {
    post_or_report(io_context_, [destroyed = destroyed_, delegate = delegate_, error] {
        if (!*destroyed) {
            delegate->on_database_error(error);
        }
    });
}

void event_database_t::post_removed(ids_t ids) {
    post_or_report(io_context_,
                   [destroyed = destroyed_, delegate = delegate_, ids = std::move(ids)] {
                       if (!*destroyed) {
                           delegate->on_events_removed(ids);
                       }
                   });
}

void event_database_t::post_accepted(ids_t ids) {
    post_or_report(io_context_,
                   [destroyed = destroyed_, delegate = delegate_, ids = std::move(ids)] {
                       if (!*destroyed) {
                           delegate->on_events_accepted(ids);
                       }
                   });
}

void event_database_t::post_done(const done_callback_t& done, std::exception_ptr error) {
    if (done) {
        post_or_report(io_context_, [done, error] { done(error); });
    }
}

void event_database_t::post_inserted(const insert_callback_t& callback, ty::Event stored) {
    post_or_report(io_context_, [destroyed = destroyed_, delegate = delegate_, callback,
                                 stored = std::move(stored)] {
        if (*destroyed) {
            return;
        }
        if (callback) {
            callback(nullptr);
        }
        // The callback may have let the front go.
        if (!*destroyed) {
            delegate->on_event_inserted(stored);
        }
    });
}

void event_database_t::post_insert_failure(const insert_callback_t& callback,
                                           std::exception_ptr error) {
    post_or_report(io_context_, [destroyed = destroyed_, delegate = delegate_, callback, error] {
        if (*destroyed) {
            return;
        }
        if (callback) {
            callback(error);
        }
        if (!*destroyed) {
            delegate->on_database_error(error);
        }
    });
}

template <typename Callback, typename Result>
void event_database_t::post_loaded(const Callback& callback, Result result) {
    post_or_report(io_context_, [callback, result = std::move(result)]() mutable {
        callback(nullptr, std::move(result));
    });
}

template <typename Callback, typename Result>
void event_database_t::post_load_failure(const Callback& callback, std::exception_ptr error,
                                         Result empty_result) {
    post_or_report(io_context_, [destroyed = destroyed_, delegate = delegate_, callback, error,
                                 empty_result = std::move(empty_result)] {
        // The callback needs nothing of the front, so it runs even after the front is gone.
        callback(error, empty_result);
        if (!*destroyed) {
            delegate->on_database_error(error);
        }
    });
}

}  // namespace ty::store
