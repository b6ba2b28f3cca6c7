#include "store/event_database.h"

#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "framework/error.h"
#include "framework/log.h"
#include "store/invalid_state_error.h"
#include "store/post_or_log.h"
#include "store/reply_size.h"
#include "store/size_limit_error.h"
#include "store/sqlite_error.h"
#include "store/sqlite_transaction.h"

namespace ty::store {

namespace {

ty::Event insert_rows(sqlite_database_t& database, const ty::MailEvent& event) {
    return database.insert_mail_event_rows(event);
}

ty::Event insert_rows(sqlite_database_t& database, const ty::UnexpectedAppTermination& event) {
    return database.insert_termination_rows(event);
}

// The body goes into the stored event by a swap: no copy of a large event on its way back.
void move_body(ty::Event& stored, ty::MailEvent&& event) {
    *stored.MutableExtension(ty::mail_event) = std::move(event);
}

void move_body(ty::Event& stored, ty::UnexpectedAppTermination&& event) {
    *stored.MutableExtension(ty::unexpected_app_termination) = std::move(event);
}

bool requester_gone(const event_database_t::requester_t& requester) {
    return requester && requester->expired();
}

bool is_damaged_file_error(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const sqlite_error_t&) {
        return true;
    } catch (...) {
        return false;
    }
}

template <typename Event>
event_database_t::queued_insert_t make_insert(Event&& event,
                                              event_database_t::insert_callback_t callback) {
    event_database_t::queued_insert_t insert;
    insert.shape = measure_event(event);
    insert.event = std::forward<Event>(event);
    insert.callback = std::move(callback);
    return insert;
}

}  // namespace

class event_database_t::announcer_t final : public sqlite_database_t::deletion_observer_t {
public:
    explicit announcer_t(event_database_t& front) : front_(front) {}
    // The reduction is over, however it ended: a step that failed after others were committed
    // takes none of them back.
    ~announcer_t() { announce(); }

    announcer_t(const announcer_t&) = delete;
    announcer_t& operator=(const announcer_t&) = delete;

    // Subscribers hear of a reduction once, with every id it deleted.
    void deleted(const sqlite_database_t::event_ids_t& ids) override { deleted_.MergeFrom(ids); }
    void before_repack() override {
        announce();
        front_.wait_for_io_thread();
    }

private:
    void announce() noexcept {
        if (deleted_.empty()) {
            return;
        }
        try {
            front_.send_removed(std::move(deleted_));
        } catch (...) {
            cf_log_out_of_memory();
        }
        deleted_.Clear();
        front_.results_.post_held();
    }

    event_database_t& front_;
    // Committed and not announced yet.
    ids_t deleted_;
};

event_database_t::event_database_t(boost::asio::io_context& io_context, delegate_t* delegate,
                                   const boost::filesystem::path& file,
                                   std::chrono::steady_clock::duration size_limit_retry_interval,
                                   room_probe_t repack_room)
    : destroyed_(std::make_shared<bool>(false)),
      io_context_(io_context),
      delegate_(delegate),
      database_(file.string()),
      size_limit_retry_interval_(size_limit_retry_interval),
      repack_room_(std::move(repack_room)),
      results_(io_context) {
    worker_ = std::thread(&event_database_t::worker_loop, this);
}

event_database_t::~event_database_t() {
    stop();
}

std::list<event_database_t::task_t> event_database_t::stop_worker(task_queue_t::stopping_t how) {
    if (!worker_.joinable()) {
        return {};
    }
    queue_.stop(how);
    worker_.join();
    // From here on, results the worker sent reach neither the delegate nor an insert callback:
    // the owner is about to let this front go.
    *destroyed_ = true;
    return queue_.take_all();
}

std::size_t event_database_t::refuse_all(std::list<task_t>& tasks) {
    std::size_t inserts = 0;
    for (task_t& task : tasks) {
        if (task.insert) {
            ++inserts;
            if (task.insert->callback) {
                refusal(task.insert->callback)();
            }
        } else if (task.refuse) {
            task.refuse();
        }
    }
    return inserts;
}

std::size_t event_database_t::stop() {
    std::list<task_t> left = stop_worker(task_queue_t::stopping_t::store_inserts);
    return refuse_all(left);
}

std::vector<event_database_t::queued_insert_t> event_database_t::hand_over() {
    std::list<task_t> left = stop_worker(task_queue_t::stopping_t::at_once);
    std::vector<queued_insert_t> inserts;
    for (auto task = left.begin(); task != left.end();) {
        if (task->insert) {
            inserts.push_back(std::move(*task->insert));
            task = left.erase(task);
        } else {
            ++task;
        }
    }
    refuse_all(left);
    return inserts;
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
    queue_insert(make_insert(std::move(event), std::move(callback)), false);
}

void event_database_t::insert_event(ty::UnexpectedAppTermination event,
                                    insert_callback_t callback) {
    queue_insert(make_insert(std::move(event), std::move(callback)), false);
}

void event_database_t::insert_event(queued_insert_t insert) {
    queue_insert(std::move(insert), true);
}

void event_database_t::queue_insert(queued_insert_t insert, bool taken_over) {
    // Refused before it takes a place in the queue: such an event would hold the worker for
    // minutes, or poison every reply that carries it.
    try {
        check_event_shape(insert.shape);
    } catch (const event_too_complex_error_t&) {
        const std::exception_ptr error = std::current_exception();
        post_or_log(io_context_, [destroyed = destroyed_, delegate = delegate_,
                                  callback = std::move(insert.callback), error] {
            if (callback) {
                callback(error);
            }
            if (!*destroyed) {
                delegate->on_insert_failed(error);
            }
        });
        return;
    }
    task_t task;
    task.insert = std::move(insert);
    post_task(std::move(task), taken_over);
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
        post_or_log(io_context, [callback, empty_results...] {
            callback(invalid_state_error(), empty_results...);
        });
    };
}

void event_database_t::post_task(task_t task, bool taken_over) {
    if (!queue_.push(task, taken_over)) {
        std::list<task_t> refused;
        refused.push_back(std::move(task));
        refuse_all(refused);
    }
}

void event_database_t::worker_loop() {
    struct post_at_exit_t {
        result_relay_t& results;
        ~post_at_exit_t() { results.post_held(); }
    } post_at_exit{results_};

    const std::function<bool()> insert_waits = [this] { return size_limit_retry_due(); };
    for (;;) {
        if (results_.holding() && queue_.idle(damaged_)) {
            // Nothing to do: what is held would only wait for the next request.
            results_.post_held();
        }
        task_t task;
        bool more_inserts = false;
        switch (queue_.next(task, more_inserts, damaged_, insert_waits)) {
            case task_queue_t::next_t::stop:
                return;
            case task_queue_t::next_t::before_insert:
                // Only inserts make the file grow: the limit must be in force before the next
                // one, which waits at the head of its queue meanwhile.
                task.run = [this] { retry_size_limit(); };
                break;
            case task_queue_t::next_t::task:
                break;
        }
        const auto started = std::chrono::steady_clock::now();
        run_task(task);
        if (task.insert) {
            if (damaged_ && task.insert->damaged_files == 1) {
                // Kept for the file that replaces this one; the owner takes it with `hand_over`.
                queue_.put_back(std::move(task));
            }
            // Otherwise its callback went with the result: nothing of the caller's is left.
        } else {
            // The task still holds copies of the caller's callback, whose captures (a
            // connection, say) must not end on this thread.
            results_.hold([task = std::move(task)] {});
        }
        if (!more_inserts || results_.due(started)) {
            results_.post_held();
        }
    }
}

void event_database_t::run_task(task_t& task) {
    try {
        if (task.insert) {
            do_insert_event(*task.insert);
        } else if (task.run) {
            task.run();
        } else {
            throw std::bad_function_call();
        }
    } catch (...) {
        send_error(std::current_exception());
    }
}

void event_database_t::wait_for_io_thread() {
    const std::uint64_t barrier = queue_.make_barrier();
    // Results run on the io thread in the order they were sent, so once this one has run, so
    // have all the announcements before it. The flag tells whether the front is still there to
    // be told.
    results_.hold([this, destroyed = destroyed_, barrier] {
        if (!*destroyed) {
            queue_.pass_barrier(barrier);
        }
    });
    results_.post_held();
    queue_.wait_for_barrier(barrier);
}

std::exception_ptr event_database_t::check_for_damage(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const sqlite_statement_error_t& e) {
        try {
            if (!database_.schema_intact()) {
                error = std::make_exception_ptr(sqlite_error_t(e.what()));
            }
        } catch (...) {
            // The schema cannot even be read: that failure says more than the first one.
            error = std::current_exception();
        }
    } catch (...) {
    }
    if (is_damaged_file_error(error)) {
        damaged_ = true;
    }
    return error;
}

void event_database_t::do_set_max_event_store_size(unsigned long bytes) {
    pending_size_limit_.reset();
    const auto defer = [this, bytes] {
        pending_size_limit_ = bytes;
        size_limit_retry_at_ = std::chrono::steady_clock::now() + size_limit_retry_interval_;
    };
    try {
        announcer_t announcer(*this);
        database_.set_size_limit(bytes, &announcer);
    } catch (const ov::ErrorCode&) {
        throw;
    } catch (const std::exception&) {
        const std::exception_ptr error = check_for_damage(std::current_exception());
        if (damaged_) {
            std::rethrow_exception(error);
        }
        // The file is fine; the limit is tried again later.
        defer();
        throw size_limit_not_applied_error_t(cf_exception_ptr_text(error));
    }
    // Deletions made, but no room to repack: the database has said so.
    if (database_.size_limit_pending()) {
        defer();
    }
}

void event_database_t::retry_size_limit() {
    if (database_.repack_pending()) {
        // The next look, whatever this one finds or throws.
        size_limit_retry_at_ = std::chrono::steady_clock::now() + size_limit_retry_interval_;
        // The deletions stand; without room the repack would only fill the disk and fail again.
        if (!database_.repack_fits(repack_room_)) {
            return;
        }
    }
    do_set_max_event_store_size(*pending_size_limit_);
}

bool event_database_t::size_limit_retry_due() const {
    return pending_size_limit_ && std::chrono::steady_clock::now() >= size_limit_retry_at_;
}

void event_database_t::for_each_in_transaction(const ids_t& ids,
                                               void (sqlite_database_t::*change)(std::uint64_t)) {
    sqlite_transaction_t transaction(database_);
    for (unsigned long id : ids) {
        (database_.*change)(id);
    }
    transaction.commit();
}

void event_database_t::do_remove_events(const ids_t& ids, const done_callback_t& done) {
    try {
        for_each_in_transaction(ids, &sqlite_database_t::delete_event);
    } catch (...) {
        const std::exception_ptr error = check_for_damage(std::current_exception());
        send_done(done, error);
        send_failure(&delegate_t::on_remove_failed, error);
        return;
    }
    send_removed(ids);
    send_done(done, nullptr);
}

void event_database_t::do_accept_events(const ids_t& ids, const done_callback_t& done) {
    try {
        for_each_in_transaction(ids, &sqlite_database_t::accept_event);
    } catch (...) {
        const std::exception_ptr error = check_for_damage(std::current_exception());
        send_done(done, error);
        send_failure(&delegate_t::on_accept_failed, error);
        return;
    }
    send_accepted(ids);
    send_done(done, nullptr);
}

void event_database_t::do_insert_event(queued_insert_t& insert) {
    std::exception_ptr error;
    try {
        ty::Event stored = store_event(insert);
        std::visit([&stored](auto& event) { move_body(stored, std::move(event)); }, insert.event);
        send_inserted(std::move(insert.callback), std::move(stored));
        return;
    } catch (...) {
        // No transaction is left open here: each attempt rolls its own back on its way out.
        error = check_for_damage(std::current_exception());
    }
    if (damaged_ && insert.damaged_files++ == 0) {
        // Not lost: the worker keeps it for the next file. Only the delegate hears of the
        // damage now; the callback is called once the event is stored or refused for good.
        send_error(error);
        return;
    }
    send_insert_failure(std::move(insert.callback), error);
}

ty::Event event_database_t::store_event(const queued_insert_t& insert) {
    const std::uint64_t stored_bytes = estimated_stored_bytes(insert.shape);
    // Making room for an event this large would delete most of the history and could still
    // fail; refuse it while every stored event is still there.
    database_.check_event_fits(stored_bytes);
    for (;;) {
        if (std::optional<ty::Event> stored = try_store_event(insert)) {
            return std::move(*stored);
        }
        // Making room takes a while: what is held goes out first.
        results_.post_held();
        announcer_t announcer(*this);
        // Without progress another attempt would fail the same way, for ever.
        if (database_.on_size_limit_reached(stored_bytes, &announcer).empty()) {
            throw event_cannot_fit_error_t();
        }
    }
}

std::optional<ty::Event> event_database_t::try_store_event(const queued_insert_t& insert) {
    sqlite_transaction_t transaction(database_);
    std::optional<ty::Event> stored;
    try {
        stored = std::visit([this](const auto& event) { return insert_rows(database_, event); },
                            insert.event);
        transaction.commit();
    } catch (const database_full_error_t&) {
        stored.reset();
    }
    return stored;
}

void event_database_t::do_load_events(const ty::EventFilter& filter, unsigned long limit,
                                      unsigned long event_id_lt,
                                      const events_callback_t& callback) {
    events_t events;
    try {
        events = database_.load_events(filter, limit, event_id_lt, max_loaded_events_bytes);
    } catch (...) {
        send_load_failure(callback, std::current_exception(), events_t());
        return;
    }
    send_loaded(callback, std::move(events));
}

void event_database_t::do_load_events_by_ids(const ids_t& ids, const events_callback_t& callback) {
    // An id may be repeated any number of times: each distinct one is read once, and the size of
    // the whole list is known before any copy is made.
    struct loaded_t {
        ty::Event event;
        std::uint64_t listed_size;
        int last_place;
    };
    events_t events;
    try {
        std::unordered_map<std::uint64_t, loaded_t> loaded;
        std::uint64_t bytes = 0;
        for (int place = 0; place < ids.size(); ++place) {
            auto found = loaded.find(ids[place]);
            if (found == loaded.end()) {
                ty::Event event = database_.load_event(ids[place]);
                const std::uint64_t size = listed_event_size(event);
                found = loaded.emplace(ids[place], loaded_t{std::move(event), size, place}).first;
            }
            found->second.last_place = place;
            bytes += found->second.listed_size;
            if (bytes > max_loaded_events_bytes) {
                throw_reply_too_large();
            }
        }
        // Copied into the earlier places of a repeated id, moved into its last one.
        events.Reserve(ids.size());
        for (int place = 0; place < ids.size(); ++place) {
            loaded_t& found = loaded.at(ids[place]);
            if (found.last_place == place) {
                events.Add()->Swap(&found.event);
            } else {
                *events.Add() = found.event;
            }
        }
    } catch (...) {
        send_load_failure(callback, std::current_exception(), events_t());
        return;
    }
    send_loaded(callback, std::move(events));
}

void event_database_t::do_load_event_ids(const ty::EventFilter& filter,
                                         const ids_callback_t& callback) {
    ids_t ids;
    try {
        ids = database_.load_event_ids(filter, 0, 0);
    } catch (...) {
        send_load_failure(callback, std::current_exception(), ids_t());
        return;
    }
    send_loaded(callback, std::move(ids));
}

void event_database_t::do_load_report(const ty::EventReportFilter& filter,
                                      const report_callback_t& callback) {
    ty::EventReport report;
    try {
        report = database_.load_report(filter);
    } catch (...) {
        send_load_failure(callback, std::current_exception(), ty::EventReport());
        return;
    }
    send_loaded(callback, std::move(report));
}

void event_database_t::send_error(std::exception_ptr error) {
    send_failure(&delegate_t::on_database_error, check_for_damage(std::move(error)));
}

void event_database_t::send_failure(void (delegate_t::*report)(const std::exception_ptr&),
                                    std::exception_ptr error) {
    results_.hold([destroyed = destroyed_, delegate = delegate_, report, error] {
        if (!*destroyed) {
            (delegate->*report)(error);
        }
    });
}

void event_database_t::send_removed(ids_t ids) {
    results_.hold([destroyed = destroyed_, delegate = delegate_, ids = std::move(ids)] {
        if (!*destroyed) {
            delegate->on_events_removed(ids);
        }
    });
}

void event_database_t::send_accepted(ids_t ids) {
    results_.hold([destroyed = destroyed_, delegate = delegate_, ids = std::move(ids)] {
        if (!*destroyed) {
            delegate->on_events_accepted(ids);
        }
    });
}

void event_database_t::send_done(const done_callback_t& done, std::exception_ptr error) {
    if (done) {
        results_.hold([done, error] { done(error); });
    }
}

void event_database_t::send_inserted(insert_callback_t callback, ty::Event stored) {
    results_.hold([destroyed = destroyed_, delegate = delegate_, callback = std::move(callback),
                   stored = std::move(stored)]() mutable {
        if (*destroyed) {
            return;
        }
        if (callback) {
            callback(nullptr);
        }
        // The callback may have let the front go.
        if (!*destroyed) {
            delegate->on_event_stored(std::move(stored));
        }
    });
}

void event_database_t::send_insert_failure(insert_callback_t callback, std::exception_ptr error) {
    results_.hold(
        [destroyed = destroyed_, delegate = delegate_, callback = std::move(callback), error] {
            if (*destroyed) {
                return;
            }
            if (callback) {
                callback(error);
            }
            if (!*destroyed) {
                delegate->on_insert_failed(error);
            }
        });
}

template <typename Callback, typename Result>
void event_database_t::send_loaded(const Callback& callback, Result result) {
    results_.hold(
        [callback, result = std::move(result)]() mutable { callback(nullptr, std::move(result)); });
}

template <typename Callback, typename Result>
void event_database_t::send_load_failure(const Callback& callback, std::exception_ptr error,
                                         Result empty_result) {
    error = check_for_damage(std::move(error));
    results_.hold([destroyed = destroyed_, delegate = delegate_, callback, error,
                   empty_result = std::move(empty_result)] {
        // The callback needs nothing of the front, so it runs even after the front is gone.
        callback(error, empty_result);
        if (!*destroyed) {
            delegate->on_database_error(error);
        }
    });
}

}  // namespace ty::store
