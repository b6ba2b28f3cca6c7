#pragma once

// Local users as the daemon runs as them: resolution of an `ov::LocalUser`, the user's group and
// the text form used in log lines.
//
// Threads: the lookups use getpwnam/getpwuid, whose results are process-wide; call them from one
// thread at a time (the daemon does so on its event loop before the database worker exists).

#include <cstdint>
#include <string>

namespace ov {
class LocalUser;
}

// A resolved local user. The gid is looked up lazily by `cf_user_gid` and kept here, so the user
// database is asked at most once per object.
struct cf_user_t {
    std::uint32_t uid = 0;
    bool has_gid = false;
    std::uint32_t gid = 0;  // meaningful only when has_gid is set
};

// By `uid` when the field is set (the name is then ignored and the gid stays unknown), otherwise
// by `name` through the user database. Throws std::runtime_error naming the lookup
// ("getpwnam(\"name\"): No such user"; "Invalid argument" for a name holding a NUL, which no
// lookup may cut short) and cf_proto_exception_t (EC_INVALID_ARGUMENT) for a uid
// outside 0 to 4294967294: such a number is no user, and cutting it to 32 bits would turn
// 4294967296 into root and -1 into "leave the owner unchanged".
cf_user_t cf_resolve_user(const ov::LocalUser& local_user);

// The user's group; looked up by uid on first use and stored in `user`. Throws std::runtime_error
// ("getpwuid(1001): No user with such uid") when the lookup fails.
std::uint32_t cf_user_gid(cf_user_t& user);

// "1001" while the gid is unknown, "1001:1001" once it is known.
std::string cf_user_to_string(const cf_user_t& user);
