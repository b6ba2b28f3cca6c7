#include "daemon/client_admission.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// A waiter that notes when it is let in, and may give its place back at once.
class waiter_t : public ty::client_admission_t::waiter_t {
public:
    waiter_t(std::string name, std::vector<std::string>& admitted)
        : name_(std::move(name)), admitted_(admitted) {}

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
    ty::client_admission_t admission{[this] { return slots; }, [this] { return open; }};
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

}  // namespace
