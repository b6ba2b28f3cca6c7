#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "daemon/signal.h"
#include "event.pb.h"
#include "framework/ipc_link.h"
#include "keeld_tallyd_ipc.pb.h"
#include "tallyd_config.pb.h"

namespace ty {

// The control channel to KeelD: the already connected socket that KeelD hands
// over when it starts the daemon. Requests the configuration, turns each new
// configuration revision and each forwarded termination record into a signal,
// acknowledges applied revisions and carries the statistics reports.
//
// Any failure of the channel (end of file, a read or write error, a bad frame,
// a body that does not parse, a protocol violation) is logged as
// "KeelD: <text>" and ends the process by throwing ov::EC_MONITOR_IPC_ERROR out
// of the event loop. ov::ErrorCode values thrown by the slots pass through
// unchanged.
//
// Lives on the event-loop thread only; owned through std::shared_ptr and kept
// alive by its pending reads and writes. The io_context must outlive it.
class keeld_t : public std::enable_shared_from_this<keeld_t>, public cf_ipc_link_t {
public:
    // Adopts the connected descriptor, starts reading and requests the
    // configuration. Throws boost::system::system_error "assign" when the
    // descriptor cannot be adopted.
    static std::shared_ptr<keeld_t> create(boost::asio::io_context& io, int fd);

    void request_config();
    // Acknowledges the applied revision.
    void send_info();
    void send_stat(std::uint32_t base, std::uint32_t in, std::uint32_t out);

    // The revision last applied; 0 until one is.
    std::uint32_t applied_revision() const { return applied_revision_; }
    // The socket the link runs on; closed by the owner at shutdown.
    const std::shared_ptr<socket_type>& socket() const { return socket_; }

    // A new revision while none is held yet.
    signal_t<void(const ov::TallyDConfig&)> first_config;
    // Every later new revision. Only equality with the applied revision counts
    // as "not new": a lower revision is applied as a change.
    signal_t<void(const ov::TallyDConfig&)> config_changed;
    signal_t<void(const UnexpectedAppTermination&)> unexpected_app_termination;

private:
    struct private_tag {};

public:
    explicit keeld_t(private_tag) {}

private:
    void message_received(google::protobuf::io::ZeroCopyInputStream* stream) override;
    void error_occurred(const boost::system::error_code& ec) override;
    std::shared_ptr<cf_ipc_link_t> shared_link() override;

    void dispatch(google::protobuf::io::ZeroCopyInputStream* stream);
    void on_get_config_response(const ov::Keeld2TallyDMessage& msg);
    void on_unexpected_app_termination(const ov::Keeld2TallyDMessage& msg);

    // Reused for every send and every receive.
    ov::TallyD2KeeldMessage outgoing_;
    ov::Keeld2TallyDMessage incoming_;
    std::uint32_t applied_revision_ = 0;
    // The configuration signals pass a reference to this copy.
    std::optional<ov::TallyDConfig> config_;
};

}  // namespace ty
