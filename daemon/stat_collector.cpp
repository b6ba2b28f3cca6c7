#include "daemon/stat_collector.h"

#include <chrono>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/keeld.h"

namespace ty {

signal_t<void(int)> client_connections_signal;
signal_t<void(int)> postd_connections_signal;

stat_collector_t::stat_collector_t(boost::asio::io_context& io, keeld_t& keeld)
    : timer_(io), keeld_(keeld) {
    client_count_ = client_connections_signal.connect([this](int d) { on_count(d); });
    postd_count_ = postd_connections_signal.connect([this](int d) { on_count(d); });
    // Not kept: the collector outlives the event loop's last handler, so the
    // link never emits to a destroyed collector.
    keeld_.unexpected_app_termination.connect(
        [this](const UnexpectedAppTermination& record) { on_termination(record); });
    start_timer();
}

stat_collector_t::~stat_collector_t() {
    postd_count_.disconnect();
    client_count_.disconnect();
}

void stat_collector_t::on_count(int d) {
    base_ += static_cast<std::uint32_t>(d);
    if (d > 0)
        in_ += static_cast<std::uint32_t>(d);
    else
        out_ -= static_cast<std::uint32_t>(d);
}

void stat_collector_t::on_termination(const UnexpectedAppTermination&) {
    // A component that ended unexpectedly counts as one connection opened and
    // one closed.
    ++in_;
    ++out_;
}

void stat_collector_t::start_timer() {
    // Re-armed from now: a late handler delays the next report instead of
    // sending missed ones in a burst. Setting the expiry cancels a pending wait.
    try {
        timer_.expires_after(std::chrono::seconds(1));
    } catch (const boost::system::system_error& e) {
        throw boost::system::system_error(e.code(), "expires_from_now");
    }
    timer_.async_wait([this](const boost::system::error_code& ec) {
        // A cancelled wait means the collector is being destroyed; it must not
        // be touched any more.
        if (ec == boost::asio::error::operation_aborted)
            return;
        on_timer(ec);
    });
}

void stat_collector_t::on_timer(const boost::system::error_code& ec) {
    if (ec)
        throw boost::system::system_error(ec, "Stat timer");
    keeld_.send_stat(base_, in_, out_);
    in_ = 0;
    out_ = 0;
    start_timer();
}

}  // namespace ty
