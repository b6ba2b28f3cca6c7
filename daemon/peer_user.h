#pragma once

#include <sys/types.h>

#include <boost/system/error_code.hpp>

namespace ty {

// The user of the process that connected the Unix stream socket `fd`, as the kernel recorded it
// when the connection was made. On failure `error` names the cause and the result is -1, a user
// no process has.
uid_t peer_user(int fd, boost::system::error_code& error) noexcept;

}  // namespace ty
