/*
 * Turns a configured local user into numeric ids. A uid is taken as given, without asking the user
 * database, while a name is looked up and brings its gid along. The gid missing in the first case
 * is fetched by cf_user_gid on demand and cached in the same object. Lookup failures become
 * exceptions whose text tells a system error from a missing entry.
 */
#include "framework/user.h"

#include <pwd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "framework/c_string.h"
#include "framework/error.h"
#include "local_user.pb.h"

namespace {

// The largest valid uid: (uid_t)-1 is the "no change" value of chown and never a user.
constexpr std::int64_t max_uid = 4294967294LL;

// A zero errno after a failed lookup means that the database answered but has no such entry, so
// the caller's own text is used.
std::string lookup_failure(int saved_errno, const char* no_entry_text) {
    return saved_errno != 0 ? std::strerror(saved_errno) : no_entry_text;
}

// The name as error texts show it; an embedded NUL would end the text early.
std::string shown_name(const std::string& name) {
    std::string shown;
    for (const char c : name) {
        if (c == '\0')
            shown += "\\0";
        else
            shown += c;
    }
    return shown;
}

}  // namespace

cf_user_t cf_resolve_user(const ov::LocalUser& local_user) {
    cf_user_t user;
    if (local_user.has_uid()) {
        const std::int64_t uid = local_user.uid();
        if (uid < 0 || uid > max_uid)
            throw cf_proto_exception_t(
                ov::EC_INVALID_ARGUMENT,
                "Invalid uid " + std::to_string(uid) + ": not in the range 0 to 4294967294");
        // The range check above makes this cast lossless.
        user.uid = static_cast<std::uint32_t>(uid);
        return user;
    }

    const std::string& name = local_user.name();
    // Looked up cut at its NUL, "root\0x" would resolve to root.
    if (!cf_is_c_string(name))
        throw std::runtime_error("getpwnam(\"" + shown_name(name) +
                                 "\"): " + std::strerror(EINVAL));
    // A null result stands for both "no entry" and an error; clearing errno first keeps a stale
    // value from passing for the cause.
    errno = 0;
    const passwd* entry = ::getpwnam(name.c_str());
    if (!entry) {
        // Saved at once, because building the message may itself change errno.
        const int saved_errno = errno;
        throw std::runtime_error("getpwnam(\"" + name +
                                 "\"): " + lookup_failure(saved_errno, "No such user"));
    }
    // The entry lives in static storage that a later lookup may overwrite, so the numbers are
    // copied out and the pointer is not kept.
    user.uid = entry->pw_uid;
    user.gid = entry->pw_gid;
    user.has_gid = true;
    return user;
}

std::uint32_t cf_user_gid(cf_user_t& user) {
    if (user.has_gid)
        return user.gid;

    errno = 0;
    const passwd* entry = ::getpwuid(user.uid);
    if (!entry) {
        const int saved_errno = errno;
        throw std::runtime_error("getpwuid(" + std::to_string(user.uid) +
                                 "): " + lookup_failure(saved_errno, "No user with such uid"));
    }
    user.gid = entry->pw_gid;
    user.has_gid = true;
    return user.gid;
}

std::string cf_user_to_string(const cf_user_t& user) {
    std::string text = std::to_string(user.uid);
    if (user.has_gid)
        text += ":" + std::to_string(user.gid);
    return text;
}
