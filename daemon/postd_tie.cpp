#include "daemon/postd_tie.h"

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/connection_name.h"
#include "daemon/inventory.h"
#include "daemon/stat_collector.h"
#include "framework/error.h"
#include "framework/log.h"
#include "store/event_store.h"
#include "tallyd_postd_ipc.pb.h"

namespace ty {

std::uint32_t postd_tie_t::next_id = 0;

postd_tie_t::postd_tie_t(inventory_t& inventory)
    : inventory_(inventory), name_(connection_name("PostD 0x", ++next_id)) {
    if (cf_log_threshold <= cf_log_debug)
        log(cf_log_debug, "Created");
    postd_connections_signal(+1);
}

postd_tie_t::~postd_tie_t() {
    if (cf_log_threshold <= cf_log_debug)
        log(cf_log_debug, "Destroyed");
    postd_connections_signal(-1);
}

std::shared_ptr<postd_tie_t> postd_tie_t::create(inventory_t& inventory,
                                                 const std::shared_ptr<socket_t>& socket) {
    std::shared_ptr<postd_tie_t> tie(new postd_tie_t(inventory));
    tie->socket_ = socket;
    tie->read_header();
    return tie;
}

std::shared_ptr<cf_ipc_link_t> postd_tie_t::shared_link() {
    return shared_from_this();
}

void postd_tie_t::message_received(google::protobuf::io::ZeroCopyInputStream* stream) {
    try {
        handle_message(stream);
    } catch (const std::exception& e) {
        if (cf_log_threshold <= cf_log_warning)
            log(cf_log_warning, cf_exception_text(e));
        close();
    }
}

void postd_tie_t::handle_message(google::protobuf::io::ZeroCopyInputStream* stream) {
    ty::PostD2TallyDMessage message;
    // Fails also without a tag, with an undefined tag value, or with an
    // incomplete event; a parsed message is therefore always EVENT_NOTIFICATION.
    if (!message.ParseFromZeroCopyStream(stream))
        throw boost::system::system_error(ov::EC_BAD_MESSAGE_FORMAT);
    if (!message.has_event())
        throw boost::system::system_error(ov::EC_INVALID_ARGUMENT, "EVENT_NOTIFICATION");
    if (cf_log_threshold <= cf_log_debug)
        log(cf_log_debug, "--> EVENT_NOTIFICATION");
    // The completion keeps the connection (and its name) alive until the
    // insert is done, even when PostD has gone meanwhile.
    inventory_.request_store("EVENT_NOTIFICATION")
        .insert_event(message.event(), [self = shared_from_this()](const std::exception_ptr& e) {
            if (e && cf_log_threshold <= cf_log_debug)
                self->log(cf_log_debug, "Cannot insert event: " + cf_exception_ptr_text(e));
            self->insert_completed();
        });
    ++inserts_in_flight_;
}

bool postd_tie_t::hold_reading() {
    reading_held_ = inserts_in_flight_ >= max_inserts_in_flight;
    return reading_held_;
}

void postd_tie_t::insert_completed() {
    --inserts_in_flight_;
    // Resumed at half the bound, so that a burst is read in batches rather than one frame per
    // completed insert.
    if (reading_held_ && inserts_in_flight_ <= max_inserts_in_flight / 2 && is_open()) {
        reading_held_ = false;
        read_header();
    }
}

void postd_tie_t::error_occurred(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::eof) {
        if (cf_log_threshold <= cf_log_debug)
            log(cf_log_debug, "Disconnected");
    } else if (cf_log_threshold <= cf_log_warning) {
        log(cf_log_warning, ec.message());
    }
    close();
}

void postd_tie_t::close() {
    if (socket_) {
        boost::system::error_code ignored;
        socket_->close(ignored);
    }
}

void postd_tie_t::log(int level, const std::string& text) const {
    cf_log(level, name_ + ": " + text);
}

}  // namespace ty
