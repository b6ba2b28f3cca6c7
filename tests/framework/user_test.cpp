/*
 * Checks how a user given by name or by uid is turned into numeric ids, against what the system's
 * user database says. A name is looked up at once and yields both ids, while a uid is only checked
 * for its range and its group is looked up on demand, so the two kinds of failure appear at
 * different calls. The tests that compare with "nobody" are skipped where that user does not
 * exist.
 */
#include <pwd.h>

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "framework/error.h"
#include "framework/user.h"
#include "local_user.pb.h"

namespace {

ov::LocalUser user_named(const std::string& name) {
    ov::LocalUser user;
    user.set_name(name);
    return user;
}

ov::LocalUser user_with_uid(std::int64_t uid) {
    ov::LocalUser user;
    user.set_uid(uid);
    return user;
}

// A uid that the user database does not know.
std::uint32_t unknown_uid() {
    // The loop has no upper bound; it ends at the first uid for which getpwuid finds no entry.
    for (std::uint32_t uid = 54321;; ++uid)
        if (!::getpwuid(uid))
            return uid;
}

class user_test : public ::testing::Test {
protected:
    void SetUp() override {
        const passwd* entry = ::getpwnam("nobody");
        if (!entry)
            GTEST_SKIP() << "the user database has no \"nobody\"";
        // The ids are copied because getpwnam returns a pointer to storage that later lookups may
        // overwrite.
        nobody_uid_ = entry->pw_uid;
        nobody_gid_ = entry->pw_gid;
    }

    std::uint32_t nobody_uid_ = 0;
    std::uint32_t nobody_gid_ = 0;
};

TEST_F(user_test, by_name_resolves_uid_and_gid) {
    const cf_user_t user = cf_resolve_user(user_named("nobody"));
    EXPECT_EQ(user.uid, nobody_uid_);
    EXPECT_TRUE(user.has_gid);
    EXPECT_EQ(user.gid, nobody_gid_);
    EXPECT_EQ(cf_user_to_string(user),
              std::to_string(nobody_uid_) + ":" + std::to_string(nobody_gid_));
}

// The name set here does not exist, so the call would fail if it were looked up: a uid takes
// precedence.
TEST_F(user_test, by_uid_ignores_the_name_and_looks_up_the_group_later) {
    ov::LocalUser local = user_with_uid(nobody_uid_);
    local.set_name("no-such-user-tallyd");
    cf_user_t user = cf_resolve_user(local);
    EXPECT_EQ(user.uid, nobody_uid_);
    EXPECT_FALSE(user.has_gid);
    EXPECT_EQ(cf_user_to_string(user), std::to_string(nobody_uid_));

    // This call also stores the group in user, which is why user is not const and why its text
    // gains the ":gid" part afterwards.
    EXPECT_EQ(cf_user_gid(user), nobody_gid_);
    EXPECT_EQ(cf_user_to_string(user),
              std::to_string(nobody_uid_) + ":" + std::to_string(nobody_gid_));
}

TEST_F(user_test, unknown_name_and_uid_are_reported_by_their_lookup) {
    try {
        cf_resolve_user(user_named("no-such-user-tallyd"));
        ADD_FAILURE() << "an unknown name resolved";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "getpwnam(\"no-such-user-tallyd\"): No such user");
    }

    const std::uint32_t uid = unknown_uid();
    // Resolving an unknown uid succeeds. The error comes only when the group is asked for.
    cf_user_t user = cf_resolve_user(user_with_uid(uid));
    try {
        cf_user_gid(user);
        ADD_FAILURE() << "an unknown uid has a group";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "getpwuid(" + std::to_string(uid) + "): No user with such uid");
    }
    // The failed lookup must not leave the user marked as having a group.
    EXPECT_FALSE(user.has_gid);
}

// Cut at its NUL, the name would be looked up as "nobody" and resolve to that user.
TEST_F(user_test, name_with_a_nul_is_refused_not_cut) {
    try {
        // The length 8 counts six letters, the NUL and the "x"; without it the string would end at
        // the NUL.
        cf_resolve_user(user_named(std::string("nobody\0x", 8)));
        ADD_FAILURE() << "a name holding a NUL resolved";
    } catch (const std::runtime_error& e) {
        // The message shows the NUL as a backslash and a zero, so e.what() is not cut short there.
        EXPECT_STREQ(e.what(), "getpwnam(\"nobody\\0x\"): Invalid argument");
    }
}

// A uid is never cut to 32 bits: 4294967296 would become root and -1 (4294967295) would mean
// "leave the owner as it is" to chown.
TEST(user_uid_test, outside_the_uid_range_is_refused) {
    // 8589934592 + 1000 is twice 2^32 plus 1000, so cut to 32 bits it would pass as the ordinary
    // uid 1000.
    for (const std::int64_t uid :
         {std::int64_t{-1}, std::int64_t{4294967295LL}, std::int64_t{4294967296LL},
          std::int64_t{8589934592LL + 1000}, std::numeric_limits<std::int64_t>::min(),
          std::numeric_limits<std::int64_t>::max()}) {
        SCOPED_TRACE(uid);
        try {
            cf_resolve_user(user_with_uid(uid));
            ADD_FAILURE() << "resolved";
        } catch (const cf_proto_exception_t& e) {
            EXPECT_EQ(e.code(), ov::EC_INVALID_ARGUMENT);
            EXPECT_EQ(std::string(e.what()),
                      "Invalid uid " + std::to_string(uid) + ": not in the range 0 to 4294967294");
        }
    }
    // Both ends of the permitted range are accepted. 4294967294 is the largest uid, as the next
    // value is the one chown reserves.
    for (const std::int64_t uid : {std::int64_t{0}, std::int64_t{4294967294LL}}) {
        SCOPED_TRACE(uid);
        EXPECT_EQ(cf_resolve_user(user_with_uid(uid)).uid, static_cast<std::uint32_t>(uid));
    }
}

}  // namespace
