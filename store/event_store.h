#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/repeated_field.h>
#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>

#include "event.pb.h"
#include "event_report.pb.h"
#include "store/event_database.h"
#include "store/refusal_log.h"
#include "tallyd_client_ipc.pb.h"

namespace ty::store {

// A signal without internal locking: only the io thread connects, emits and disconnects.
template <typename Signature>
using store_signal_t = typename boost::signals2::signal_type<
    Signature, boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

// The incident store as the rest of the daemon sees it: the store directory with its versioned
// database files ("events.db", "events_N.db"), exactly one of them open through an
// `event_database_t`, and the four change signals.
//
// Only a file shown to be damaged, or one that this process may not read or write (its mode or
// owner), is given up for a new version, with an Error line that names both files: the events
// of the old one stay on disk but are served no more. A failure that says nothing about the
// file fails its request and keeps the file. A store left without a database (no descriptor to open
// the file with, say) tries again with the next configuration revision and with a request that
// comes `retry_interval` or more after the last attempt; a size limit that could not be put in
// force (no disk space, say) is tried again before the first insert that comes as late
// (event_database_t).
//
// Threads: everything here, construction and destruction included, runs on the io thread.
// Lifetime: the io_context must outlive the store. Destroying the store stores the queued
// events first, then joins the database worker; other queued requests get the invalid-state
// error, posted to the io_context. A store that is replaced while the daemon runs hands its
// queued events over instead (`hand_over_to`).
class event_store_t final : public event_database_t::delegate_t {
public:
    using ids_t = event_database_t::ids_t;
    using events_t = event_database_t::events_t;

    // May be empty.
    using insert_callback_t = std::function<void(const std::exception_ptr&)>;
    using done_callback_t = event_database_t::done_callback_t;
    using requester_t = event_database_t::requester_t;
    // The load callbacks must be callable.
    using events_callback_t = std::function<void(const std::exception_ptr&, events_t)>;
    using ids_callback_t = std::function<void(const std::exception_ptr&, ids_t)>;
    using report_callback_t = std::function<void(const std::exception_ptr&, ty::EventReport)>;

    // After this many failed versions in a row the store stops creating files and stays without
    // a database: a read-only or full directory would otherwise keep the event loop busy for
    // ever.
    static constexpr unsigned max_create_attempts = 16;

    static constexpr std::chrono::seconds default_retry_interval{5};

    // Creates the store directory when missing and opens the newest database file, or a new
    // version when that one is damaged. Throws the bare `ov::ErrorCode` 102 when the directory
    // cannot be had, and the scan's errors when the directory cannot be listed.
    event_store_t(boost::asio::io_context& io_context, std::string store_dir,
                  std::chrono::steady_clock::duration retry_interval = default_retry_interval);
    ~event_store_t();

    event_store_t(const event_store_t&) = delete;
    event_store_t& operator=(const event_store_t&) = delete;

    // 0 bytes: the database uses its minimum limit, and broken stores are never deleted.
    void set_max_event_store_size(unsigned long bytes);

    // Without a database, the requests with a callback get the invalid-state error (posted),
    // each refused insert is logged as a Warning, and remove and accept change nothing. The
    // loads and their requester, and the completion of remove and accept, are those of
    // event_database_t.
    void insert_event(ty::MailEvent event, insert_callback_t callback);
    void insert_event(ty::UnexpectedAppTermination event, insert_callback_t callback);
    void remove_events(const ids_t& ids, done_callback_t done = {});
    void accept_events(const ids_t& ids, done_callback_t done = {});
    // 0 means no limit and no upper id bound.
    void load_events(ty::EventFilter filter, unsigned long limit, unsigned long event_id_lt,
                     events_callback_t callback, requester_t requester = {});
    void load_events(const ids_t& ids, events_callback_t callback, requester_t requester = {});
    void load_event_ids(ty::EventFilter filter, ids_callback_t callback,
                        requester_t requester = {});
    void load_report(ty::EventReportFilter filter, report_callback_t callback,
                     requester_t requester = {});

    // Gives this store up for `successor` without waiting for its queue, which whoever writes
    // to the PostD socket can make as long as they like: the request running now finishes here
    // (blocking until then), the events queued and not yet started are stored and announced by
    // `successor` (after its other requests), the other queued requests get the invalid-state
    // error, and every subscriber is told that its subscription has ended. The store is left
    // without a database; destroy it next.
    void hand_over_to(event_store_t& successor);

    bool has_database() const { return database_ != nullptr; }
    std::uint32_t current_version() const { return current_version_; }

    // The file of one version: "events.db" for 0, "events_N.db" otherwise.
    static boost::filesystem::path database_file(const boost::filesystem::path& store_dir,
                                                 std::uint32_t version);

    // Delegate operations, called by the front's posted handlers. A failure is sorted by type:
    // a damaged file (sqlite_error_t) is left behind and the store goes on with a new version,
    // emitting `database_error` and moving the queued events there; a bare `ov::ErrorCode` is
    // rethrown and so leaves the event loop; a size limit that could not be applied is a
    // Warning; any other failure of one request is logged at Debug and the file stays.
    void on_database_error(const std::exception_ptr& error) override;
    // An event that was not stored is a Warning, whatever the reason; repeats of the same
    // refusal are counted rather than written one by one (refusal_log_t).
    void on_insert_failed(const std::exception_ptr& error) override;
    // So is a removal or acceptance that failed.
    void on_remove_failed(const std::exception_ptr& error) override;
    void on_accept_failed(const std::exception_ptr& error) override;
    void on_event_inserted(const ty::Event& event) override;
    void on_event_stored(ty::Event&& event) override;
    void on_events_removed(const ids_t& ids) override;
    void on_events_accepted(const ids_t& ids) override;

private:
    using queued_insert_t = event_database_t::queued_insert_t;

    void create_store_dir();
    // Opens the newest file, or a new version when that one is damaged. Throws when the
    // directory cannot be listed.
    void open_database();
    void create_database();
    // open_database for a store that runs without a database; failures are logged.
    void reopen();
    // Whether a request finds a database, reopening first when an attempt is due.
    bool database_available();
    // Makes `front` the database, under the configured size limit.
    void adopt(std::unique_ptr<event_database_t> front);
    void remove_broken_stores();
    std::unique_ptr<event_database_t> open_front(std::uint32_t version);
    // Stops the current front, if any, storing its queued events first, and says how many
    // queued events were lost with it.
    void close_database();
    // Queues inserts taken from a front that was given up on the current one, or refuses them.
    void take_over(std::vector<queued_insert_t> inserts);
    // Tells every subscriber, by `database_error` with a null pointer, that its subscription has
    // ended: it must subscribe again (to the store that replaces this one) and reload.
    void end_subscriptions();
    void log_lost_events(std::size_t count);
    void refuse_insert(insert_callback_t callback);
    template <typename Callback, typename... Results>
    void post_invalid_state(Callback callback, Results... empty_results);

    // Declared before the signals, so that the signals and their connections end first.
    boost::asio::io_context* io_context_;
    refusal_log_t refusals_;
    std::unique_ptr<event_database_t> database_;  // empty while no database file is open
    std::string store_dir_;
    std::uint64_t max_event_store_size_ = 0;
    bool size_limit_configured_ = false;
    std::uint32_t current_version_ = 0;
    std::chrono::steady_clock::duration retry_interval_;
    std::chrono::steady_clock::time_point last_open_attempt_;

public:
    // Subscribers connect directly. `database_error` with an error: the store moved to a new
    // file; with a null pointer: the store is replaced. Either way the subscription has ended.
    store_signal_t<void(const events_t&)> events_added;
    store_signal_t<void(const ids_t&)> events_removed;
    store_signal_t<void(const ids_t&)> events_accepted;
    store_signal_t<void(const std::exception_ptr&)> database_error;
};

}  // namespace ty::store
