#include "daemon/client_admission.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// A waiter that notes when it is let in, and may give its place back at once.
class waiter_t final : public ty::client_admission_t::waiter_t {
public:
    waiter_t(std::string name, std::vector<std::string>& admitted, uid_t user = 1000)
        : ty::client_admission_t::waiter_t(user), name_(std::move(name)), admitted_(admitted) {}

    std::function<void()> on_admitted;

private:
    void admitted() override {
        admitted_.push_back(name_);
        if (on_admitted)
            on_admitted();
    }

    std::string name_;
    std::vector<std::string>& admitted_;
};

class client_admission_test : public ::testing::Test {
protected:
    unsigned slots = 2;
    bool open = true;
    // Users kept out for the time being, as those over their share of the output are.
    std::set<uid_t> kept_out;
    ty::client_admission_t admission{[this] { return slots; },
                                     [this](uid_t user) { return open && !kept_out.count(user); }};
    std::vector<std::string> admitted;
    waiter_t a{"a", admitted}, b{"b", admitted}, c{"c", admitted}, d{"d", admitted};
};

TEST_F(client_admission_test, places_go_to_the_waiters_in_the_order_they_began_waiting) {
    EXPECT_TRUE(admission.enter(a));
    EXPECT_TRUE(admission.enter(b));
    EXPECT_FALSE(admission.enter(d));
    EXPECT_FALSE(admission.enter(c));
    EXPECT_FALSE(admission.enter(d)) << "queued once";
    EXPECT_EQ(admission.waiting(), 2u);
    EXPECT_TRUE(ty::client_admission_t::queued(d));

    admission.leave();
    EXPECT_EQ(admitted, (std::vector<std::string>{"d"}));
    EXPECT_FALSE(ty::client_admission_t::queued(d));
    // A free place with others waiting is not taken by a newcomer.
    EXPECT_FALSE(admission.enter(a));
    admission.leave();
    admission.leave();
    EXPECT_EQ(admitted, (std::vector<std::string>{"d", "c", "a"}));
    EXPECT_EQ(admission.in_store(), 2u);
    EXPECT_EQ(admission.waiting(), 0u);
}

TEST_F(client_admission_test, a_withdrawn_waiter_is_skipped) {
    admission.enter(a);
    admission.enter(b);
    admission.enter(c);
    admission.enter(d);
    admission.withdraw(c);
    admission.withdraw(c);
    EXPECT_EQ(admission.waiting(), 1u);
    admission.leave();
    admission.leave();
    EXPECT_EQ(admitted, (std::vector<std::string>{"d"}));
    EXPECT_EQ(admission.in_store(), 1u);
}

TEST_F(client_admission_test, nobody_goes_in_while_closed_and_all_that_fit_once_reopened) {
    open = false;
    EXPECT_FALSE(admission.enter(a));
    EXPECT_FALSE(admission.enter(b));
    EXPECT_FALSE(admission.enter(c));
    admission.admit();
    EXPECT_TRUE(admitted.empty());
    open = true;
    admission.admit();
    EXPECT_EQ(admitted, (std::vector<std::string>{"a", "b"}));
    // Fewer places at the moment: the next waits for two to leave.
    slots = 1;
    admission.leave();
    EXPECT_EQ(admitted.size(), 2u);
    admission.leave();
    EXPECT_EQ(admitted, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(client_admission_test, a_place_given_back_at_once_goes_to_the_next) {
    slots = 1;
    admission.enter(a);
    admission.enter(b);
    admission.enter(c);
    b.on_admitted = [this] { admission.leave(); };
    admission.leave();
    EXPECT_EQ(admitted, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(admission.in_store(), 1u);
    EXPECT_EQ(admission.waiting(), 0u);
}

// Waiters of several users, made in the order given as "user:name".
class client_turns_test : public client_admission_test {
protected:
    client_turns_test() { slots = 1; }

    waiter_t& waiter(uid_t user, const std::string& name) {
        waiters.push_back(std::make_unique<waiter_t>(name, admitted, user));
        return *waiters.back();
    }
    // Frees the place that is taken, as often as `times`.
    void leave(int times) {
        for (int i = 0; i < times; ++i)
            admission.leave();
    }

    std::vector<std::unique_ptr<waiter_t>> waiters;
};

TEST_F(client_turns_test, users_take_turns_and_each_users_waiters_keep_their_order) {
    ASSERT_TRUE(admission.enter(a));
    // Many of user 1 waiting first hold up the others by one of theirs at most.
    std::vector<waiter_t*> order;
    for (const char* name : {"1a", "1b", "1c", "1d"})
        order.push_back(&waiter(1, name));
    order.push_back(&waiter(2, "2a"));
    order.push_back(&waiter(2, "2b"));
    order.push_back(&waiter(0, "0a"));
    for (waiter_t* w : order)
        EXPECT_FALSE(admission.enter(*w));
    EXPECT_EQ(admission.waiting(), 7u);
    EXPECT_EQ(admission.users_waiting(), 3u);

    leave(2);
    EXPECT_EQ(admitted, (std::vector<std::string>{"1a", "2a"}));
    // A user who begins waiting now comes after those who wait already.
    EXPECT_FALSE(admission.enter(waiter(3, "3a")));
    leave(6);
    EXPECT_EQ(admitted, (std::vector<std::string>{"1a", "2a", "0a", "1b", "2b", "3a", "1c", "1d"}));
    EXPECT_EQ(admission.waiting(), 0u);
    EXPECT_EQ(admission.users_waiting(), 0u);
    EXPECT_EQ(admission.in_store(), 1u);
}

// One user over its share of the output keeps no other user's requests out: its connections
// keep their places, the others go in past them, and it goes on where it was once let in again.
TEST_F(client_turns_test, a_user_kept_out_keeps_its_places_and_holds_up_nobody) {
    ASSERT_TRUE(admission.enter(a));
    kept_out.insert(1);
    for (waiter_t* w : {&waiter(1, "1a"), &waiter(1, "1b"), &waiter(2, "2a")})
        EXPECT_FALSE(admission.enter(*w));
    leave(1);
    EXPECT_EQ(admitted, (std::vector<std::string>{"2a"}));
    // A free place goes to a newcomer at once while only the kept-out user waits.
    leave(1);
    EXPECT_TRUE(admission.enter(waiter(3, "3a")));
    EXPECT_FALSE(admission.enter(waiter(1, "1c"))) << "behind its user's own waiters";
    EXPECT_EQ(admission.waiting(), 3u);

    kept_out.clear();
    admission.admit();
    EXPECT_EQ(admitted.size(), 1u) << "no free place yet";
    leave(3);
    EXPECT_EQ(admitted, (std::vector<std::string>{"2a", "1a", "1b", "1c"}));
    EXPECT_EQ(admission.users_waiting(), 0u);
}

TEST_F(client_turns_test, a_withdrawn_waiter_leaves_its_users_order_and_the_last_its_turn) {
    ASSERT_TRUE(admission.enter(a));
    waiter_t& first = waiter(1, "1a");
    waiter_t& middle = waiter(1, "1b");
    waiter_t& last = waiter(1, "1c");
    waiter_t& alone = waiter(2, "2a");
    waiter_t& third = waiter(3, "3a");
    for (waiter_t* w : {&first, &middle, &last, &alone, &third})
        admission.enter(*w);

    admission.withdraw(middle);
    admission.withdraw(alone);
    EXPECT_FALSE(ty::client_admission_t::queued(alone));
    EXPECT_EQ(admission.waiting(), 3u);
    EXPECT_EQ(admission.users_waiting(), 2u);
    // User 2 waits again: behind user 3 now, where it was ahead.
    admission.enter(waiter(2, "2b"));
    leave(4);
    EXPECT_EQ(admitted, (std::vector<std::string>{"1a", "3a", "2b", "1c"}));
    EXPECT_EQ(admission.users_waiting(), 0u);

    // The withdrawn ones wait anew, each user's at the back of the turns.
    admission.enter(alone);
    admission.enter(middle);
    leave(2);
    EXPECT_EQ(admitted, (std::vector<std::string>{"1a", "3a", "2b", "1c", "2a", "1b"}));
}

}  // namespace
