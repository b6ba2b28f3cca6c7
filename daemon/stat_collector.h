#pragma once

#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

#include "daemon/signal.h"

namespace ty {

class keeld_t;
class UnexpectedAppTermination;

// Connection counters for the statistics report. Every client connection
// emits +1 on client_connections_signal when it is created and -1 when it is
// destroyed; PostD connections do the same on postd_connections_signal.
// Constructed before main runs; used only on the event-loop thread.
extern signal_t<void(int)> client_connections_signal;
extern signal_t<void(int)> postd_connections_signal;

// Reports the daemon's connection counts to KeelD once a second: the number
// of open connections and the numbers opened and closed since the previous
// report. A forwarded unexpected termination counts as one connection opened
// and one closed.
//
// Lives on the event-loop thread only. The io_context and the KeelD link must
// outlive it; the link's termination signal is connected without being kept,
// so the link must never emit once the collector is gone (the owner destroys
// the collector only after the event loop has stopped).
class stat_collector_t {
public:
    stat_collector_t(boost::asio::io_context& io, keeld_t& keeld);
    ~stat_collector_t();

    stat_collector_t(const stat_collector_t&) = delete;
    stat_collector_t& operator=(const stat_collector_t&) = delete;

private:
    void start_timer();
    void on_timer(const boost::system::error_code& ec);
    void on_count(int d);
    void on_termination(const UnexpectedAppTermination& record);

    // Plain counters with unsigned wrap-around; widened only in the message.
    std::uint32_t base_ = 0;
    std::uint32_t in_ = 0;
    std::uint32_t out_ = 0;
    boost::asio::steady_timer timer_;
    keeld_t& keeld_;
    boost::signals2::scoped_connection client_count_;
    boost::signals2::scoped_connection postd_count_;
};

}  // namespace ty
