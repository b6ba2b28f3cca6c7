#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <boost/signals2/connection.hpp>

#include "framework/ipc_link.h"
#include "store/event_store.h"
#include "tallyd_client_ipc.pb.h"

namespace ty {

class inventory_t;

// One accepted connection on the client socket. It answers load requests
// with replies carrying the request's serial, passes removals and
// acceptances to the store, and, once subscribed, forwards the store's change
// notifications. A request that does not parse or lacks a required field
// closes the connection without a reply.
//
// Event-loop thread only. Held by std::shared_ptr: the pending read and write
// keep it alive; store callbacks hold only a weak reference, so a result that
// arrives after the connection has gone is dropped. The store slots hold a
// plain pointer and are disconnected by the destructor before anything else.
// The inventory must outlive the connection.
class client_tie_t : public std::enable_shared_from_this<client_tie_t>, public cf_ipc_link_t {
public:
    using socket_t = cf_local_socket_t;
    using events_t = store::event_store_t::events_t;
    using ids_t = store::event_store_t::ids_t;

    // Queued output beyond this, not counting the write in flight, means the
    // client has stopped reading: the connection is closed rather than let it
    // grow the daemon without bound. A reply of the largest size, with its
    // frame header, fits behind the one in flight; a second one does not.
    static constexpr std::uint64_t max_pending_output = 0x8000000;

    // Notifications go to every subscriber, so clients that stop reading would otherwise hold
    // one copy each of everything stored meanwhile. Once the output queued behind writes in
    // progress, summed over all client connections, passes the budget, a subscriber that
    // already has this much queued is closed instead of being sent more.
    static constexpr std::uint64_t notification_budget = 0x2000000;
    static constexpr std::uint64_t notification_backlog = 0x10000;

    // Output of all client connections queued behind the write in progress of each.
    static std::uint64_t queued_output_total() { return queued_output_total_; }

    // Counts the connection and starts reading. The caller may drop the result.
    static std::shared_ptr<client_tie_t> create(inventory_t& inventory,
                                                const std::shared_ptr<socket_t>& socket);

    ~client_tie_t() override;

    const std::string& name() const { return name_; }

    // Connects whichever of the four store slots is not connected to the
    // current store; a repeated call adds nothing.
    void subscribe();
    void unsubscribe();

    // Store slots: notifications without a serial.
    void on_database_error(const std::exception_ptr& e);
    void on_events_added(const events_t& events);
    void on_events_removed(const ids_t& ids);
    void on_events_accepted(const ids_t& ids);

    // Numbers of the connections so far; never decremented, never reused.
    static std::uint32_t next_id;

protected:
    void message_received(google::protobuf::io::ZeroCopyInputStream* stream) override;
    void error_occurred(const boost::system::error_code& ec) override;
    std::shared_ptr<cf_ipc_link_t> shared_link() override;
    void send_started() override;

private:
    explicit client_tie_t(inventory_t& inventory);

    // Reply callbacks; each finds the connection through its weak reference.
    static void on_events_loaded(const std::weak_ptr<client_tie_t>& weak, std::uint64_t serial,
                                 const std::exception_ptr& e, events_t events);
    static void on_event_ids_loaded(const std::weak_ptr<client_tie_t>& weak, std::uint64_t serial,
                                    const std::exception_ptr& e, ids_t ids);
    static void on_event_report_loaded(const std::weak_ptr<client_tie_t>& weak,
                                       std::uint64_t serial, const std::exception_ptr& e,
                                       ty::EventReport report);

    void handle_request(google::protobuf::io::ZeroCopyInputStream* stream);
    // Puts the failure of a load into its reply; a result too large for a frame is a Warning.
    void fill_error(ServerMessage& reply, const std::exception_ptr& e) const;
    // Sends a reply; one too large for a frame goes out as the same tag and
    // serial with the size error instead. Returns whether anything was queued.
    bool send_response(const ServerMessage& reply);
    // Sends a notification; one too large for a frame is dropped for this
    // client with a Warning. Returns whether it was queued.
    bool send_notification(const ServerMessage& notification);
    void check_pending_output();
    // Brings this connection's share of queued_output_total_ up to date.
    void account_output();
    void close();
    void log(int level, const std::string& text) const;

    inventory_t& inventory_;
    std::string name_;
    // This connection's share of queued_output_total_.
    std::uint64_t counted_output_ = 0;
    static std::uint64_t queued_output_total_;
    // Client connections with a share in queued_output_total_.
    static std::uint64_t queued_connections_;
    // Disconnected explicitly by unsubscribe, never by scope.
    boost::signals2::connection database_error_connection_;
    boost::signals2::connection events_added_connection_;
    boost::signals2::connection events_removed_connection_;
    boost::signals2::connection events_accepted_connection_;
};

}  // namespace ty
