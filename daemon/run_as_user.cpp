#include "daemon/run_as_user.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>

#include <boost/system/system_error.hpp>

#include "local_user.pb.h"

namespace ty {

namespace {

[[noreturn]] void throw_errno(const char* call) {
    throw boost::system::system_error(errno, boost::system::system_category(), call);
}

}  // namespace

void switch_to_user(cf_user_t& user, const ov::LocalUser& configured) {
    const gid_t gid = cf_user_gid(user);
    // A user given by uid may have no name in the user database, so its
    // group memberships cannot be looked up: it keeps its own group only.
    if (configured.has_uid()) {
        if (::setgroups(1, &gid) != 0)
            throw_errno("setgroups");
    } else if (::initgroups(configured.name().c_str(), gid) != 0) {
        throw_errno("initgroups");
    }
    if (::setgid(gid) != 0)
        throw_errno("setgid");
    if (::setuid(user.uid) != 0)
        throw_errno("setuid");
}

}  // namespace ty
