/*
 * Turns the end of a connection into a log line and closes its socket without throwing.
 */
#include "daemon/connection_end.h"

#include <boost/asio/error.hpp>

#include "framework/log.h"

namespace ty {

void log_connection_end(const std::string& name, const boost::system::error_code& ec) {
    // Asio reports an orderly close by the peer as the error eof, so it is told apart here.
    if (ec == boost::asio::error::eof) {
        CF_LOG(cf_log_debug, name + ": Disconnected");
    } else {
        CF_LOG(cf_log_warning, name + ": " + ec.message());
    }
}

void log_input_limit(const std::string& name, std::uint64_t held, std::uint64_t total) {
    CF_LOG(cf_log_warning, name + ": Closed: its " + std::to_string(held) +
                               " bytes of unfinished input were the most while connections "
                               "held " +
                               std::to_string(total));
}

void close_connection_socket(cf_local_socket_t* socket) {
    if (socket) {
        // The overload of close without this argument would throw on failure.
        boost::system::error_code ignored;
        socket->close(ignored);
    }
}

}  // namespace ty
