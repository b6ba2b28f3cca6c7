#include "daemon/client_tie.h"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/connection_end.h"
#include "daemon/connection_name.h"
#include "daemon/inventory.h"
#include "daemon/stat_collector.h"
#include "framework/error.h"
#include "framework/log.h"

namespace ty {

std::uint32_t client_tie_t::next_id = 0;

namespace {

const std::string& server_tag_name(ty::ServerMessage::ServerMessageTag tag) {
    return ty::ServerMessage::ServerMessageTag_Name(tag);
}

bool is_size_error(const boost::system::system_error& e) {
    return e.code() == ov::EC_BAD_MESSAGE_SIZE;
}

}  // namespace

client_tie_t::client_tie_t(inventory_t& inventory)
    : inventory_(inventory), name_(connection_name("Client 0x", ++next_id)) {
    if (cf_log_threshold <= cf_log_debug)
        log(cf_log_debug, "Created");
    client_connections_signal(+1);
}

std::uint64_t client_tie_t::queued_output_total_ = 0;
std::uint64_t client_tie_t::queued_connections_ = 0;

client_tie_t::~client_tie_t() {
    unsubscribe();
    queued_output_total_ -= counted_output_;
    queued_connections_ -= counted_output_ != 0;
    if (cf_log_threshold <= cf_log_debug)
        log(cf_log_debug, "Destroyed");
    client_connections_signal(-1);
}

std::shared_ptr<client_tie_t> client_tie_t::create(inventory_t& inventory,
                                                   const std::shared_ptr<socket_t>& socket) {
    std::shared_ptr<client_tie_t> tie(new client_tie_t(inventory));
    tie->socket_ = socket;
    tie->read_header();
    return tie;
}

std::shared_ptr<cf_ipc_link_t> client_tie_t::shared_link() {
    return shared_from_this();
}

void client_tie_t::message_received(google::protobuf::io::ZeroCopyInputStream* stream) {
    try {
        handle_request(stream);
    } catch (const std::exception& e) {
        if (cf_log_threshold <= cf_log_warning)
            log(cf_log_warning, cf_exception_text(e));
        close();
    }
}

void client_tie_t::handle_request(google::protobuf::io::ZeroCopyInputStream* stream) {
    ty::ClientMessage request;
    // Fails also without a tag and with a tag number outside the enum.
    if (!request.ParseFromZeroCopyStream(stream))
        throw boost::system::system_error(ov::EC_BAD_MESSAGE_FORMAT);
    if (cf_log_threshold <= cf_log_debug)
        log(cf_log_debug, "--> " + ty::ClientMessage::ClientMessageTag_Name(request.tag()));

    const std::weak_ptr<client_tie_t> weak = weak_from_this();
    switch (request.tag()) {
        case ty::ClientMessage::SUBSCRIBE_TO_EVENTS:
            subscribe();
            break;
        case ty::ClientMessage::REMOVE_EVENTS:
            if (request.event_ids_size() > 0)
                inventory_.request_store("REMOVE_EVENTS").remove_events(request.event_ids());
            break;
        case ty::ClientMessage::ACCEPT_EVENTS:
            if (request.event_ids_size() > 0)
                inventory_.request_store("ACCEPT_EVENTS").accept_events(request.event_ids());
            break;
        case ty::ClientMessage::LOAD_EVENTS_REQUEST: {
            if (!request.has_serial())
                throw boost::system::system_error(ov::EC_INVALID_ARGUMENT, "LOAD_EVENTS_REQUEST");
            const std::uint64_t serial = request.serial();
            auto callback = [weak, serial](const std::exception_ptr& e, events_t events) {
                on_events_loaded(weak, serial, e, std::move(events));
            };
            if (request.has_filter() && request.has_limit()) {
                inventory_.request_store("LOAD_EVENTS_REQUEST")
                    .load_events(std::move(*request.mutable_filter()), request.limit(),
                                 request.event_id_lt(), std::move(callback));
            } else if (request.event_ids_size() > 0) {
                inventory_.request_store("LOAD_EVENTS_REQUEST")
                    .load_events(request.event_ids(), std::move(callback));
            } else {
                throw boost::system::system_error(ov::EC_INVALID_ARGUMENT, "LOAD_EVENTS_REQUEST");
            }
            break;
        }
        case ty::ClientMessage::LOAD_EVENT_IDS_REQUEST: {
            if (!request.has_serial() || !request.has_filter())
                throw boost::system::system_error(ov::EC_INVALID_ARGUMENT,
                                                  "LOAD_EVENT_IDS_REQUEST");
            const std::uint64_t serial = request.serial();
            inventory_.request_store("LOAD_EVENT_IDS_REQUEST")
                .load_event_ids(std::move(*request.mutable_filter()),
                                [weak, serial](const std::exception_ptr& e, ids_t ids) {
                                    on_event_ids_loaded(weak, serial, e, std::move(ids));
                                });
            break;
        }
        case ty::ClientMessage::LOAD_EVENT_REPORT_REQUEST: {
            if (!request.has_serial() || !request.has_report_filter())
                throw boost::system::system_error(ov::EC_INVALID_ARGUMENT,
                                                  "LOAD_EVENT_REPORT_REQUEST");
            const std::uint64_t serial = request.serial();
            inventory_.request_store("LOAD_EVENT_REPORT_REQUEST")
                .load_report(std::move(*request.mutable_report_filter()),
                             [weak, serial](const std::exception_ptr& e, ty::EventReport report) {
                                 on_event_report_loaded(weak, serial, e, std::move(report));
                             });
            break;
        }
    }
}

void client_tie_t::fill_error(ty::ServerMessage& reply, const std::exception_ptr& e) const {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& error) {
        if (!is_size_error(error)) {
            cf_fill_error(reply.mutable_error(), e);
            return;
        }
        // The store stopped building a reply that one frame could not carry: the same answer
        // as for a reply refused at sending.
        if (cf_log_threshold <= cf_log_warning)
            log(cf_log_warning, server_tag_name(reply.tag()) +
                                    " replaced by an error: " + cf_exception_text(error));
        cf_fill_error_from_error_code(reply.mutable_error(), error.code());
    } catch (...) {
        cf_fill_error(reply.mutable_error(), e);
    }
}

void client_tie_t::on_events_loaded(const std::weak_ptr<client_tie_t>& weak, std::uint64_t serial,
                                    const std::exception_ptr& e, events_t events) {
    const std::shared_ptr<client_tie_t> self = weak.lock();
    if (!self)
        return;
    ty::ServerMessage reply;
    reply.set_tag(ty::ServerMessage::LOAD_EVENTS_RESPONSE);
    reply.set_serial(serial);
    if (e)
        self->fill_error(reply, e);
    else
        reply.mutable_events()->Swap(&events);
    if (self->send_response(reply) && cf_log_threshold <= cf_log_debug)
        self->log(cf_log_debug, "<-- LOAD_EVENTS_RESPONSE");
}

void client_tie_t::on_event_ids_loaded(const std::weak_ptr<client_tie_t>& weak,
                                       std::uint64_t serial, const std::exception_ptr& e,
                                       ids_t ids) {
    const std::shared_ptr<client_tie_t> self = weak.lock();
    if (!self)
        return;
    ty::ServerMessage reply;
    reply.set_tag(ty::ServerMessage::LOAD_EVENT_IDS_RESPONSE);
    reply.set_serial(serial);
    if (e)
        self->fill_error(reply, e);
    else
        reply.mutable_event_ids()->Swap(&ids);
    if (self->send_response(reply) && cf_log_threshold <= cf_log_debug)
        self->log(cf_log_debug, "<-- LOAD_EVENT_IDS_RESPONSE");
}

void client_tie_t::on_event_report_loaded(const std::weak_ptr<client_tie_t>& weak,
                                          std::uint64_t serial, const std::exception_ptr& e,
                                          ty::EventReport report) {
    const std::shared_ptr<client_tie_t> self = weak.lock();
    if (!self)
        return;
    ty::ServerMessage reply;
    reply.set_tag(ty::ServerMessage::LOAD_EVENT_REPORT_RESPONSE);
    reply.set_serial(serial);
    if (e)
        self->fill_error(reply, e);
    else
        reply.mutable_report()->Swap(&report);
    if (cf_log_threshold <= cf_log_debug)
        self->log(cf_log_debug, "<-- LOAD_EVENT_REPORT_RESPONSE " + reply.ShortDebugString());
    if (self->send_response(reply) && cf_log_threshold <= cf_log_debug)
        self->log(cf_log_debug, "<-- LOAD_EVENT_REPORT_RESPONSE");
}

void client_tie_t::subscribe() {
    store::event_store_t& store = inventory_.request_store("SUBSCRIBE_TO_EVENTS");
    // A connection to a store that has since been replaced reads as not
    // connected, so a new subscription reaches the current store.
    if (!database_error_connection_.connected())
        database_error_connection_ = store.database_error.connect(
            [this](const std::exception_ptr& e) { on_database_error(e); });
    if (!events_added_connection_.connected())
        events_added_connection_ =
            store.events_added.connect([this](const events_t& events) { on_events_added(events); });
    if (!events_removed_connection_.connected())
        events_removed_connection_ =
            store.events_removed.connect([this](const ids_t& ids) { on_events_removed(ids); });
    if (!events_accepted_connection_.connected())
        events_accepted_connection_ =
            store.events_accepted.connect([this](const ids_t& ids) { on_events_accepted(ids); });
}

void client_tie_t::unsubscribe() {
    database_error_connection_.disconnect();
    events_added_connection_.disconnect();
    events_removed_connection_.disconnect();
    events_accepted_connection_.disconnect();
}

void client_tie_t::on_database_error(const std::exception_ptr& e) {
    // After an alarm the client hears nothing more until it subscribes again.
    unsubscribe();
    ty::ServerMessage alarm;
    alarm.set_tag(ty::ServerMessage::EVENTS_ALARM);
    if (e)
        cf_fill_error(alarm.mutable_error(), e);
    if (send_notification(alarm) && cf_log_threshold <= cf_log_debug)
        log(cf_log_debug, "<-- EVENTS_ALARM");
}

void client_tie_t::on_events_added(const events_t& events) {
    ty::ServerMessage notification;
    notification.set_tag(ty::ServerMessage::EVENTS_ADDED);
    *notification.mutable_events() = events;
    if (send_notification(notification) && cf_log_threshold <= cf_log_debug)
        log(cf_log_debug, "<-- EVENTS_ADDED");
}

void client_tie_t::on_events_removed(const ids_t& ids) {
    if (ids.empty())
        return;
    ty::ServerMessage notification;
    notification.set_tag(ty::ServerMessage::EVENTS_REMOVED);
    *notification.mutable_event_ids() = ids;
    if (send_notification(notification) && cf_log_threshold <= cf_log_debug)
        log(cf_log_debug, "<-- EVENTS_REMOVED");
}

void client_tie_t::on_events_accepted(const ids_t& ids) {
    if (ids.empty())
        return;
    ty::ServerMessage notification;
    notification.set_tag(ty::ServerMessage::EVENTS_ACCEPTED);
    *notification.mutable_event_ids() = ids;
    if (send_notification(notification) && cf_log_threshold <= cf_log_debug)
        log(cf_log_debug, "<-- EVENTS_ACCEPTED");
}

bool client_tie_t::send_response(const ty::ServerMessage& reply) {
    // A closed connection sends nothing: its queue would only grow.
    if (!is_open())
        return false;
    try {
        async_send_message(reply);
    } catch (const boost::system::system_error& e) {
        if (!is_size_error(e))
            throw;
        if (cf_log_threshold <= cf_log_warning)
            log(cf_log_warning,
                server_tag_name(reply.tag()) + " replaced by an error: " + cf_exception_text(e));
        ty::ServerMessage refusal;
        refusal.set_tag(reply.tag());
        refusal.set_serial(reply.serial());
        cf_fill_error_from_error_code(refusal.mutable_error(), e.code());
        async_send_message(refusal);
    }
    check_pending_output();
    return true;
}

bool client_tie_t::send_notification(const ty::ServerMessage& notification) {
    if (!is_open())
        return false;
    // Only a connection holding at least its share of the queued output is taken for one that
    // stopped reading: a reader that lags for a moment holds far less than the silent ones.
    if (queued_output_total_ > notification_budget && pending_output() >= notification_backlog &&
        pending_output() * queued_connections_ >= queued_output_total_) {
        if (cf_log_threshold <= cf_log_warning)
            log(cf_log_warning, "Closed: " + std::to_string(pending_output()) +
                                    " bytes of notifications wait for a client that does not read");
        close();
        return false;
    }
    try {
        async_send_message(notification);
    } catch (const boost::system::system_error& e) {
        if (!is_size_error(e))
            throw;
        if (cf_log_threshold <= cf_log_warning)
            log(cf_log_warning,
                server_tag_name(notification.tag()) + " not sent: " + cf_exception_text(e));
        return false;
    }
    check_pending_output();
    return true;
}

void client_tie_t::account_output() {
    // The write in flight is not counted: a client busy reading a large reply is reading, and
    // must not spend the budget meant for clients that stopped.
    const std::uint64_t output = pending_output();
    queued_output_total_ = queued_output_total_ - counted_output_ + output;
    queued_connections_ = queued_connections_ - (counted_output_ != 0) + (output != 0);
    counted_output_ = output;
}

void client_tie_t::send_started() {
    account_output();
}

void client_tie_t::check_pending_output() {
    account_output();
    if (pending_output() <= max_pending_output)
        return;
    if (cf_log_threshold <= cf_log_warning)
        log(cf_log_warning, "Closed: " + std::to_string(pending_output()) +
                                " bytes of output wait for a client that does not read");
    close();
}

void client_tie_t::error_occurred(const boost::system::error_code& ec) {
    log_connection_end(name_, ec);
    close();
}

void client_tie_t::close() {
    close_connection_socket(socket_.get());
}

void client_tie_t::log(int level, const std::string& text) const {
    cf_log(level, name_ + ": " + text);
}

}  // namespace ty
