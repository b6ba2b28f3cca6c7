/*
 * Asks the kernel for the peer's credentials through SO_PEERCRED; `error` is cleared on success,
 * so a caller's earlier value does not linger.
 */
#include "daemon/peer_user.h"

#include <sys/socket.h>

#include <cerrno>

namespace ty {

uid_t peer_user(int fd, boost::system::error_code& error) noexcept {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        error.assign(errno, boost::system::system_category());
        return static_cast<uid_t>(-1);
    }
    error.clear();
    return peer.uid;
}

}  // namespace ty
