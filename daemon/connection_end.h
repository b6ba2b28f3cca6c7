#pragma once

#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

#include "framework/ipc_link.h"

namespace ty {

// How an accepted connection reports that its channel ended: end of file is the peer's
// ordinary goodbye ("<name>: Disconnected" at Debug); any other failure is a Warning with its
// message.
void log_connection_end(const std::string& name, const boost::system::error_code& ec);

// A connection closed for holding the most input while all of them held more than their cap:
// a Warning with both figures.
void log_input_limit(const std::string& name, std::uint64_t held, std::uint64_t total);

// Closes the socket of a connection, if it has one; its pending completions then find the
// link closed and stop. A close error leaves nothing to do.
void close_connection_socket(cf_local_socket_t* socket);

}  // namespace ty
