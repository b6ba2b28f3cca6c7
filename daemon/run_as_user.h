#pragma once

#include "framework/user.h"

namespace ov {
class LocalUser;
}

namespace ty {

// Drops the process to `user` for good: its supplementary groups first (the
// user's own from the group database when the configuration named the user,
// else just the user's group), then the group, then the user. A process
// started as root must not keep root's groups after the switch.
//
// Throws boost::system::system_error naming the failed call ("initgroups",
// "setgroups", "setgid", "setuid"), and the gid lookup's std::runtime_error.
void switch_to_user(cf_user_t& user, const ov::LocalUser& configured);

}  // namespace ty
