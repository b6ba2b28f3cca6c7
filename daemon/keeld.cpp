/*
 * Runs the daemon's side of the exchange with KeelD on an adopted socket: requests go out through
 * one reused message, and each incoming frame is parsed into another and dispatched by its tag. A
 * configuration with a new revision is stored, signalled to the slots and then acknowledged; a
 * termination record is only signalled. A standard exception while handling a message and an error
 * of the link itself both end as a logged text and a thrown EC_MONITOR_IPC_ERROR.
 */
#include "daemon/keeld.h"

#include <exception>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/system_error.hpp>

#include "framework/error.h"
#include "framework/log.h"

namespace ty {

namespace {

void log_failure(const std::string& text) {
    CF_LOG(cf_log_error, "KeelD: " + text);
}

}  // namespace

std::shared_ptr<keeld_t> keeld_t::create(boost::asio::io_context& io, int fd) {
    auto socket = std::make_shared<socket_type>(io);
    boost::system::error_code ec;
    socket->assign(boost::asio::local::stream_protocol(), fd, ec);
    if (ec)
        throw boost::system::system_error(ec, "assign");

    // The link must be owned by a shared_ptr before read_header, since shared_link calls
    // shared_from_this, which throws bad_weak_ptr on an object without an owner.
    auto link = std::make_shared<keeld_t>(private_tag{});
    link->socket_ = std::move(socket);
    link->read_header();
    link->request_config();
    return link;
}

std::shared_ptr<cf_ipc_link_t> keeld_t::shared_link() {
    return shared_from_this();
}

void keeld_t::request_config() {
    outgoing_.Clear();
    outgoing_.set_tag(ov::TallyD2KeeldMessage::GET_CONFIG_REQUEST);
    async_send_message(outgoing_);
    CF_LOG(cf_log_debug, "KeelD <-- GET_CONFIG_REQUEST");
}

void keeld_t::send_info() {
    outgoing_.Clear();
    outgoing_.set_tag(ov::TallyD2KeeldMessage::MY_INFO_NOTIFICATION);
    outgoing_.set_config_revision(applied_revision_);
    // Present and empty: KeelD reads its presence.
    outgoing_.mutable_info();
    async_send_message(outgoing_);
    CF_LOG(cf_log_debug, "KeelD <-- MY_INFO_NOTIFICATION");
}

void keeld_t::send_stat(std::uint32_t base, std::uint32_t in, std::uint32_t out) {
    outgoing_.Clear();
    outgoing_.set_tag(ov::TallyD2KeeldMessage::MY_STAT_NOTIFICATION);
    auto* connections = outgoing_.mutable_stat()->mutable_connections();
    connections->set_base(base);
    connections->set_in(in);
    connections->set_out(out);
    // Sent every second: not logged.
    async_send_message(outgoing_);
}

void keeld_t::message_received(google::protobuf::io::ZeroCopyInputStream* stream) {
    try {
        dispatch(stream);
    } catch (const std::exception& e) {
        // Only std::exception: an ov::ErrorCode thrown by a slot already
        // names the status the process must end with.
        log_failure(cf_exception_text(e));
        throw ov::EC_MONITOR_IPC_ERROR;
    }
}

void keeld_t::dispatch(google::protobuf::io::ZeroCopyInputStream* stream) {
    incoming_.Clear();
    // Parsed partially and checked here, so that a missing required field is
    // reported once, by us, and not also by the library's own log.
    if (!incoming_.ParsePartialFromZeroCopyStream(stream) || !incoming_.IsInitialized())
        throw boost::system::system_error(ov::EC_BAD_MESSAGE_FORMAT);

    // A tag without a case here is passed over and the link stays up.
    switch (incoming_.tag()) {
        case ov::Keeld2TallyDMessage::GET_CONFIG_RESPONSE:
            on_get_config_response(incoming_);
            break;
        case ov::Keeld2TallyDMessage::UNEXPECTED_APP_TERMINATION:
            on_unexpected_app_termination(incoming_);
            break;
    }
}

void keeld_t::on_get_config_response(const ov::Keeld2TallyDMessage& msg) {
    CF_LOG(cf_log_debug, "KeelD --> GET_CONTEXT_RESPONSE");
    if (!msg.has_config_revision() || !msg.has_config())
        throw boost::system::system_error(ov::EC_PROTOCOL_VIOLATION, "GET_CONTEXT_RESPONSE");
    // After revision 3 a second 3 stops here, with no signal and no acknowledgement, while a 2
    // goes on and is signalled as a change.
    if (msg.config_revision() == applied_revision_)
        return;

    // Set ahead of the signals, so a slot that reads applied_revision() gets the new number.
    applied_revision_ = msg.config_revision();
    // Must be read before the assignment below, after which config_ holds a value in either case.
    const bool had_config = config_.has_value();
    // Copied because the next frame clears incoming_, to which msg refers.
    config_ = msg.config();
    if (had_config)
        config_changed(*config_);
    else
        first_config(*config_);
    // Reached only when the slots returned: a slot that ends the process
    // (restart, bad configuration) leaves the revision unacknowledged.
    send_info();
}

void keeld_t::on_unexpected_app_termination(const ov::Keeld2TallyDMessage& msg) {
    CF_LOG(cf_log_debug, "KeelD --> UNEXPECTED_APP_TERMINATION");
    if (!msg.has_unexpected_app_termination())
        throw boost::system::system_error(ov::EC_PROTOCOL_VIOLATION, "UNEXPECTED_APP_TERMINATION");
    unexpected_app_termination(msg.unexpected_app_termination());
}

void keeld_t::error_occurred(const boost::system::error_code& ec) {
    boost::system::error_code reported = ec;
    // End of file is reported under the project's own code, which changes only the logged text;
    // the thrown status is the same either way.
    if (reported == boost::asio::error::eof)
        reported = ov::EC_LINK_DISCONNECTED;
    log_failure(reported.message());
    throw ov::EC_MONITOR_IPC_ERROR;
}

}  // namespace ty
