#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>

#include "daemon/connection_limits.h"
#include "framework/io_thread.h"
#include "framework/thread_annotations.h"
#include "tallyd_config.pb.h"

namespace ty {

namespace store {
class event_store_t;
}

class acceptor_t;
class keeld_t;
class stat_collector_t;
class UnexpectedAppTermination;

// The daemon's main object: it owns the event loop, the signal handling, the
// control link to KeelD, the applied configuration, the two listeners, the
// incident store that every connection reaches through event_store(), the
// statistics collector and the limits that all connections share. It applies
// the first configuration and every later one; a condition that ends the
// process leaves run() as a thrown ov::ErrorCode (0 restart, 1 KeelD channel,
// 102 bad configuration, 107 termination signal).
//
// One instance at a time, used only on the event-loop thread (cf_io_thread, which run()
// binds). It outlives every connection: the event loop is its last member to go, and destroying
// the loop destroys the connections still waiting on it.
class inventory_t {
public:
    inventory_t();
    ~inventory_t();

    inventory_t(const inventory_t&) = delete;
    inventory_t& operator=(const inventory_t&) = delete;

    // The inventory alive at this moment, or null when there is none.
    static inventory_t* current();

    boost::asio::io_context& io_context() { return io_context_; }

    // The bounds and shared counters of the connections and listeners; it outlives them all.
    connection_limits_t& connection_limits() { return connection_limits_; }

    // The store owned at this moment. Connections call it at every request
    // and never keep the pointer, because a change of the store directory
    // replaces the store while the daemon runs.
    store::event_store_t* event_store() { return store_.get(); }

    // event_store() for a request: throws a system_error (EC_INVALID_STATE)
    // when no store exists, so that such a request is refused, not a crash.
    store::event_store_t& request_store(const char* word);

    // Installs a new store; the previous one is destroyed only after the new
    // one is in place, so event_store() never reads an empty pointer between.
    // The previous one hands its queued events over to the new one and tells
    // its subscribers that their subscriptions have ended.
    void replace_event_store(std::unique_ptr<store::event_store_t> store);

    // Runs the daemon on the connected control socket `fd` until the event
    // loop runs out of work; in practice it ends by an exception.
    void run(int fd);

    // Apply the first and each later configuration; both end the process by
    // throwing ov::ErrorCode when the configuration cannot be applied.
    void init_context(const ov::TallyDConfig& config) REQUIRES(cf_io_thread);
    void change_context(const ov::TallyDConfig& config) REQUIRES(cf_io_thread);

private:
    using socket_t = boost::asio::local::stream_protocol::socket;

    void wait_sighup();
    void on_sighup(const boost::system::error_code& ec);
    void wait_sigterm();
    void on_sigterm(const boost::system::error_code& ec);

    void on_unexpected_app_termination(const UnexpectedAppTermination& record);
    std::shared_ptr<acceptor_t> make_client_listener(const std::string& path)
        REQUIRES(cf_io_thread);
    std::shared_ptr<acceptor_t> make_postd_listener(const std::string& path) REQUIRES(cf_io_thread);
    // Stops and drops `listener` and puts a started one on `path` in its place.
    void replace_listener(std::shared_ptr<acceptor_t>& listener, const std::string& path,
                          bool client) REQUIRES(cf_io_thread);

    // Declaration order matters: members go in reverse order, the store
    // before the event loop (its worker posts completions to that loop until
    // joined), the event loop after, taking the connections with it, and the
    // connection limits last, since connections count in them until they go.
    const uid_t start_uid_;
    connection_limits_t connection_limits_;
    boost::asio::io_context io_context_;
    boost::asio::signal_set hangup_signals_;
    boost::asio::signal_set termination_signals_;
    std::optional<ov::TallyDConfig> config_;
    std::unique_ptr<stat_collector_t> stat_collector_;
    std::shared_ptr<acceptor_t> client_listener_;
    std::shared_ptr<acceptor_t> postd_listener_;
    std::unique_ptr<store::event_store_t> store_;
    std::shared_ptr<keeld_t> keeld_;
};

}  // namespace ty
