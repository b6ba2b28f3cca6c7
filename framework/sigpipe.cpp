/*
 * Makes the whole process ignore SIGPIPE, so writing to a pipe or socket without a reader fails
 * with EPIPE instead of killing it.
 */
#include <cerrno>
#include <csignal>

#include <boost/system/system_error.hpp>

#include "framework/exit.h"

void cf_ignore_sigpipe() {
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGPIPE, &action, nullptr) != 0)
        throw boost::system::system_error(errno, boost::system::system_category(), "sigaction");
}
