#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <google/protobuf/repeated_field.h>
#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>

#include "event.pb.h"
#include "event_report.pb.h"
#include "store/queued_insert.h"
#include "store/repack_room.h"
#include "store/result_relay.h"
#include "store/sqlite_database.h"
#include "store/task_queue.h"
#include "tallyd_client_ipc.pb.h"

namespace ty::store {

// Asynchronous front of one open incident database file.
//
// Threads: the constructor, the destructor, `stop`, `hand_over`, every request, every callback
// and every delegate call run on the io thread (the thread that runs the io_context). After
// construction the database is used only by the worker thread, which runs the queued requests
// one at a time in queue order. Results never come back inline: they are posted to the
// io_context.
//
// Lifetime: the io_context and the delegate must outlive the front. Handlers posted before the
// front went away still run: the results of tasks that ran then reach neither the delegate nor
// an insert callback (a load callback still gets its result), and every request that never ran
// gets the invalid-state error.
//
// A file found damaged (sqlite_error_t) is given up: the worker runs nothing more on it, and an
// insert that met the damage waits at the head of the queue, so that the owner can move it with
// the other queued inserts to the file that replaces this one (`hand_over`).
//
// Inserts taken over from another front form a backlog that the front's own requests overtake
// (store/task_queue.h). A client hears of an event only once it is stored, so a load that
// overtakes it contradicts no announcement.
class event_database_t {
public:
    using ids_t = google::protobuf::RepeatedField<unsigned long>;
    using events_t = google::protobuf::RepeatedPtrField<ty::Event>;

    // May be empty.
    using insert_callback_t = store::insert_callback_t;
    // The completion of a remove or accept; may be empty.
    using done_callback_t = std::function<void(const std::exception_ptr&)>;
    // The load callbacks must be callable. Results are handed over, not copied.
    using events_callback_t = std::function<void(const std::exception_ptr&, events_t)>;
    using ids_callback_t = std::function<void(const std::exception_ptr&, ids_t)>;
    using report_callback_t = std::function<void(const std::exception_ptr&, ty::EventReport)>;
    // Who waits for a load. A load whose requester has gone when the worker reaches it is
    // skipped, and its callback is never called; without a requester the load always runs.
    using requester_t = std::optional<std::weak_ptr<const void>>;

    // An event handed over for storing and not stored yet; it may move to another file.
    using queued_insert_t = store::queued_insert_t;

    // The owner of the front. Called on the io thread only, from posted handlers, and only while
    // the front that posted them is alive. The front never deletes its delegate.
    class delegate_t {
    public:
        virtual void on_database_error(const std::exception_ptr& error) = 0;
        virtual void on_event_inserted(const ty::Event& event) = 0;
        // The same for a stored event that the delegate may take over instead of copying; this
        // is the one the front calls.
        virtual void on_event_stored(ty::Event&& event) { on_event_inserted(event); }
        virtual void on_events_removed(const ids_t& ids) = 0;
        virtual void on_events_accepted(const ids_t& ids) = 0;
        // An insert failed (after its callback was told): the event is lost. By default just
        // another database error.
        virtual void on_insert_failed(const std::exception_ptr& error) { on_database_error(error); }
        // A removal or acceptance failed (after its completion was told): nothing changed. By
        // default just another database error.
        virtual void on_remove_failed(const std::exception_ptr& error) { on_database_error(error); }
        virtual void on_accept_failed(const std::exception_ptr& error) { on_database_error(error); }

    protected:
        ~delegate_t() = default;
    };

    static constexpr std::chrono::seconds default_size_limit_retry_interval{5};

    // Opens (creating or upgrading) the database file synchronously on the calling thread and
    // then starts the worker. A failure to open leaves as the exception thrown; no thread exists
    // then. A size limit that could not be put in force (no disk space for the reduction or the
    // repack, say) is tried again before the first insert that comes `size_limit_retry_interval`
    // or more after the failed attempt, until it is in force or another limit is set. When only
    // the repack is missing, it is tried again only once `repack_room` (called on the worker)
    // finds the room for it; until then each due retry costs just that look.
    event_database_t(boost::asio::io_context& io_context, delegate_t* delegate,
                     const boost::filesystem::path& file,
                     std::chrono::steady_clock::duration size_limit_retry_interval =
                         default_size_limit_retry_interval,
                     room_probe_t repack_room = probe_room);
    ~event_database_t();

    event_database_t(const event_database_t&) = delete;
    event_database_t& operator=(const event_database_t&) = delete;

    // Each request queues one task and returns at once.
    void set_max_event_store_size(unsigned long bytes);
    // `done` gets the failure or null once the change is committed or rolled back, posted after
    // the announcement of the ids.
    void remove_events(ids_t ids, done_callback_t done = {});
    void accept_events(ids_t ids, done_callback_t done = {});
    // An event beyond the bounds of event_shape.h is refused at once, before it is queued: its
    // callback and the delegate get event_too_complex_error_t, posted.
    void insert_event(ty::MailEvent event, insert_callback_t callback);
    void insert_event(ty::UnexpectedAppTermination event, insert_callback_t callback);
    // Queues an insert taken over from another front, in the backlog.
    void insert_event(queued_insert_t insert);
    // 0 means no limit and no upper id bound. The events of a load travel in one reply: a load
    // that would pass max_loaded_events_bytes (store/reply_size.h) stops there and fails with
    // EC_BAD_MESSAGE_SIZE.
    void load_events(ty::EventFilter filter, unsigned long limit, unsigned long event_id_lt,
                     events_callback_t callback, requester_t requester = {});
    // The events in the order of the ids, repeats included; each distinct id is read once.
    void load_events(ids_t ids, events_callback_t callback, requester_t requester = {});
    void load_event_ids(ty::EventFilter filter, ids_callback_t callback,
                        requester_t requester = {});
    void load_report(ty::EventReportFilter filter, report_callback_t callback,
                     requester_t requester = {});

    // Lets the worker store every queued event first (unless the file was found damaged), then
    // joins it. Every other request still queued gets its callback, posted, with the
    // invalid-state error; nothing reaches the delegate any more. Returns the number of events
    // that were not stored. Later calls do nothing and return 0; the destructor calls it.
    std::size_t stop();

    // For a file that is given up: lets the worker finish the task it is running (blocking until
    // then), joins it and returns the inserts still queued, in queue order, to be stored
    // elsewhere. Other queued requests are refused as by `stop`.
    std::vector<queued_insert_t> hand_over();

private:
    using task_t = task_queue_t::task_t;

    // Gathers the committed steps of one size reduction and sends them as one removal once the
    // reduction is over, however it ended (before the repack, when there is one), and holds the
    // repack back until that announcement has reached the io thread.
    class announcer_t;

    // An insert that is `taken_over`, or any insert while a backlog waits, goes to the backlog.
    void post_task(task_t task, bool taken_over = false);
    // Refuses an event beyond the bounds of event_shape.h, or queues it.
    void queue_insert(queued_insert_t insert, bool taken_over);
    void worker_loop();
    // Runs one task on the worker; a failure that leaves it goes to the delegate.
    void run_task(task_t& task);
    // Stops and joins the worker; returns the tasks it left.
    std::list<task_t> stop_worker(task_queue_t::stopping_t how);
    // Refuses what never ran; returns the number of inserts among them.
    std::size_t refuse_all(std::list<task_t>& tasks);

    void do_set_max_event_store_size(unsigned long bytes);
    // The pending limit again, before an insert; a repack waits for its room.
    void retry_size_limit();
    // Whether a limit that is not in force yet is due to be tried again.
    bool size_limit_retry_due() const;
    // Applies `change` to every id in one transaction: all of them or none.
    void for_each_in_transaction(const ids_t& ids,
                                 void (sqlite_database_t::*change)(std::uint64_t));
    void do_remove_events(const ids_t& ids, const done_callback_t& done);
    void do_accept_events(const ids_t& ids, const done_callback_t& done);
    void do_insert_event(queued_insert_t& insert);
    // BEGIN, the rows, COMMIT, making room as often as the size limit asks.
    ty::Event store_event(const queued_insert_t& insert);
    // One attempt: the stored event, or none when the size limit was reached (rolled back).
    // A failing BEGIN leaves as its exception.
    std::optional<ty::Event> try_store_event(const queued_insert_t& insert);
    void do_load_events(const ty::EventFilter& filter, unsigned long limit,
                        unsigned long event_id_lt, const events_callback_t& callback);
    void do_load_events_by_ids(const ids_t& ids, const events_callback_t& callback);
    void do_load_event_ids(const ty::EventFilter& filter, const ids_callback_t& callback);
    void do_load_report(const ty::EventReportFilter& filter, const report_callback_t& callback);

    // Worker side: returns the error as the front reports it, and marks the file damaged when
    // it is. A statement error is a damaged file when the schema is gone, else the request's own
    // failure; a damaged file runs nothing more.
    std::exception_ptr check_for_damage(std::exception_ptr error);
    // Returns once the io thread has run every result sent so far, or the front stops.
    void wait_for_io_thread();

    // The refusal of a request that never ran: its callback with the invalid-state error and
    // an empty result, posted. Empty when the callback is.
    template <typename Callback, typename... Results>
    std::function<void()> refusal(const Callback& callback, Results... empty_results);

    // Worker side: each result goes to the io thread through `results_`, held back or posted at
    // once (store/result_relay.h). While more inserts wait right behind the one just stored,
    // their results are held and travel together; anything else (a load, a removal, a barrier,
    // an idle worker, the worker's end) posts at once whatever is held. A handler reaches the
    // delegate only while the front is alive.
    void send_error(std::exception_ptr error);
    // `report` with an error that was checked for damage already.
    void send_failure(void (delegate_t::*report)(const std::exception_ptr&),
                      std::exception_ptr error);
    void send_removed(ids_t ids);
    void send_accepted(ids_t ids);
    void send_done(const done_callback_t& done, std::exception_ptr error);
    void send_inserted(insert_callback_t callback, ty::Event stored);
    void send_insert_failure(insert_callback_t callback, std::exception_ptr error);
    template <typename Callback, typename Result>
    void send_loaded(const Callback& callback, Result result);
    template <typename Callback, typename Result>
    void send_load_failure(const Callback& callback, std::exception_ptr error, Result empty_result);

    // Constant after construction. The flag behind `destroyed_` is read and written on the io
    // thread only; the worker only copies the pointer into its handlers.
    std::shared_ptr<bool> destroyed_;
    boost::asio::io_context& io_context_;
    delegate_t* delegate_;

    // Used by the worker only once it runs.
    sqlite_database_t database_;
    // Set when the file turned out damaged: nothing more runs on it.
    bool damaged_ = false;
    // The size limit that is not in force yet, and when it is tried again.
    std::optional<unsigned long> pending_size_limit_;
    std::chrono::steady_clock::time_point size_limit_retry_at_;
    const std::chrono::steady_clock::duration size_limit_retry_interval_;
    const room_probe_t repack_room_;
    result_relay_t results_;

    // Shared by the io thread and the worker; it takes its lock itself.
    task_queue_t queue_;

    // Started last: everything above exists when the worker begins.
    std::thread worker_;
};

}  // namespace ty::store
