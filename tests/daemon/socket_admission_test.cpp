#include "daemon/socket_admission.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/system/errc.hpp>

#include "daemon/connection_limits.h"
#include "daemon/descriptor_reserve.h"
#include "support/recording_log.h"

namespace {

using ticket_t = ty::socket_admission_t::ticket_t;

// Both listeners of a daemon whose process has `limit` descriptors, `open` of them taken by
// other things than connections.
class socket_admission_test : public ::testing::Test {
protected:
    void SetUp() override { log_ = test::recording_log_t::install(); }

    // The connections admitted are open descriptors too.
    ty::descriptor_count_t count(boost::system::error_code& ec) {
        if (count_fails_)
            ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
        return {limit_, open_ + tickets_.size()};
    }

    // Admits up to `most` connections of `uid`, as a listener would; returns how many it took.
    std::size_t admit(ty::socket_admission_t& admission, uid_t uid, std::size_t most = 1000) {
        std::size_t admitted = 0;
        while (admitted < most && admission.room_for_connection()) {
            auto ticket = admission.admit(uid);
            if (!ticket)
                break;
            tickets_.push_back(std::move(*ticket));
            ++admitted;
        }
        return admitted;
    }

    // An admission of PostD's reserve with the given cap, on descriptors counted afresh; the
    // tickets so far go first.
    ty::socket_admission_t& make_admission(std::uint64_t cap, std::uint64_t root_room) {
        tickets_.clear();
        admission_.reset();
        admission_descriptors_.emplace([this](boost::system::error_code& ec) { return count(ec); });
        return admission_.emplace(*admission_descriptors_,
                                  ty::connection_limits_t::reserved_descriptors, cap, root_room);
    }

    std::uint64_t limit_ = 256;
    std::uint64_t open_ = 20;
    bool count_fails_ = false;
    std::shared_ptr<test::recording_log_t> log_;
    ty::descriptor_reserve_t descriptors_{
        [this](boost::system::error_code& ec) { return count(ec); }};
    ty::socket_admission_t clients_{
        descriptors_, ty::connection_limits_t::client_reserved_descriptors,
        ty::connection_limits_t::max_socket_connections, ty::connection_limits_t::root_connections};
    ty::socket_admission_t postd_{descriptors_, ty::connection_limits_t::reserved_descriptors,
                                  ty::connection_limits_t::max_socket_connections,
                                  ty::connection_limits_t::root_connections};
    std::optional<ty::descriptor_reserve_t> admission_descriptors_;
    std::optional<ty::socket_admission_t> admission_;
    // Go before the admissions they refer to.
    std::vector<ticket_t> tickets_;
};

TEST_F(socket_admission_test, clients_leave_descriptors_that_postd_can_still_take) {
    // Root has no share: only the reserves stop it.
    EXPECT_EQ(admit(clients_, 0), 256u - 20 - 64);
    EXPECT_FALSE(clients_.room_for_connection());
    EXPECT_EQ(admit(postd_, 0), 64u - 32);
    EXPECT_FALSE(postd_.room_for_connection());
    EXPECT_EQ(descriptors_.free_descriptors(), 32u);

    // Connections that go give their descriptors back without a new count.
    tickets_.erase(tickets_.end() - 40, tickets_.end());
    EXPECT_EQ(descriptors_.free_descriptors(), 72u);
    // Other things took 10 descriptors meanwhile: the count made once the estimate runs out
    // finds them.
    open_ += 10;
    EXPECT_EQ(admit(clients_, 0), 72u - 64);
    EXPECT_EQ(descriptors_.free_descriptors(), 72u - 10 - 8);
    EXPECT_FALSE(clients_.room_for_connection());
    EXPECT_TRUE(postd_.room_for_connection());
}

TEST_F(socket_admission_test, a_user_holds_at_most_half_of_what_the_others_leave) {
    using refusal_t = ty::socket_admission_t::refusal_t;
    ASSERT_TRUE(postd_.room_for_connection());
    // 256 - 20 descriptors, 32 of them in reserve: room for 204 of PostD's connections.
    const std::size_t room = 256 - 20 - 32;
    EXPECT_EQ(postd_.user_share(1000), room / 2);
    EXPECT_EQ(admit(postd_, 1000), room / 2);
    EXPECT_TRUE(postd_.room_for_connection()) << "refused for its share, not for descriptors";
    EXPECT_EQ(postd_.refusal(1000), refusal_t::user_share);

    // Each further user takes half of what the others leave, root takes what it asks for, and
    // however many crowd in, places stay free for a newcomer.
    std::size_t held = room / 2;
    for (uid_t uid : {1001u, 1002u, 1003u}) {
        SCOPED_TRACE(uid);
        const std::size_t taken = admit(postd_, uid);
        EXPECT_EQ(taken, (room - held) / 2);
        held += taken;
    }
    EXPECT_EQ(admit(postd_, 0, 10), 10u);
    held += 10;
    EXPECT_EQ(held, room - 3);
    EXPECT_EQ(admit(postd_, 1004), 1u);

    // The first user now holds more than half of what the others leave: it takes no more until
    // theirs go.
    EXPECT_EQ(postd_.refusal(1000), refusal_t::user_share);
    tickets_.erase(tickets_.begin() + room / 2 - 1, tickets_.end());
    EXPECT_EQ(admit(postd_, 1000), 1u);
    EXPECT_EQ(postd_.connections_of(1000), room / 2);

    // The client socket has shares of its own: half of what is free beyond its reserve.
    const std::size_t free = 256 - 20 - room / 2;
    EXPECT_EQ(admit(clients_, 1000), (free - 64) / 2);
}

// Descriptors to spare: the cap is what stops connections. Other users stop short of it, so
// that root finds room that they cannot take.
TEST_F(socket_admission_test, the_cap_stops_other_users_short_of_it_and_root_at_it) {
    using refusal_t = ty::socket_admission_t::refusal_t;
    limit_ = 100000;
    ty::socket_admission_t& admission = make_admission(40, 8);
    ASSERT_TRUE(admission.room_for_connection());
    // 32 places for users other than root.
    EXPECT_EQ(admission.user_share(1000), 16u);
    EXPECT_EQ(admit(admission, 1000), 16u);
    EXPECT_EQ(admit(admission, 1001), 8u);
    EXPECT_EQ(admit(admission, 1002), 4u);
    // Root takes the rest up to the cap, places below the others' cap included.
    EXPECT_EQ(admit(admission, 0), 12u);
    EXPECT_EQ(admission.connections(), 40u);
    EXPECT_EQ(admission.refusal(0), refusal_t::cap);
    EXPECT_FALSE(admission.admit(0));
    // A user holding connections is refused for its share, one holding none for the cap.
    EXPECT_EQ(admission.refusal(1000), refusal_t::user_share);
    EXPECT_EQ(admission.refusal(1003), refusal_t::cap);
    EXPECT_EQ(admit(admission, 1003), 0u);
    // Refused, not left in the backlog: descriptors are free.
    EXPECT_TRUE(admission.room_for_connection());

    // Root's connections count against the cap for everyone: with root's twelve gone, a newcomer
    // gets half of the four places left below the others' cap.
    tickets_.erase(tickets_.begin() + 28, tickets_.end());
    EXPECT_EQ(admit(admission, 1003), 2u);
    EXPECT_EQ(admit(admission, 0), 10u);
    EXPECT_EQ(admission.connections(), 40u);
}

// Half of what the socket may take from users other than root: the descriptors beyond the
// reserve, or the cap less root's room, whichever is fewer.
TEST_F(socket_admission_test, the_user_share_is_half_of_what_the_cap_or_the_descriptors_leave) {
    struct share_case_t {
        const char* name;
        std::uint64_t limit;
        std::uint64_t cap;
        std::uint64_t root_room;
        std::uint64_t share;
    };
    const std::uint64_t cap = ty::connection_limits_t::max_socket_connections;
    const std::uint64_t root = ty::connection_limits_t::root_connections;
    const share_case_t cases[] = {
        {"few descriptors", 256, cap, root, (256 - 20 - 32) / 2},
        {"a raised limit", 524288, cap, root, (cap - root) / 2},
        {"a cap as large as the descriptors", 1000, 1000, 0, (1000 - 20 - 32) / 2},
        {"root's room beyond the cap", 524288, 10, 20, 0},
    };
    for (const share_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        limit_ = c.limit;
        ty::socket_admission_t& admission = make_admission(c.cap, c.root_room);
        ASSERT_TRUE(admission.room_for_connection());
        EXPECT_EQ(admission.user_share(1000), c.share);
        EXPECT_EQ(admit(admission, 1000, 100000), c.share);
        // Root is not bound by a share, only by the cap and the descriptors.
        const std::uint64_t root_takes =
            std::min(c.cap, c.limit - 20 - ty::connection_limits_t::reserved_descriptors) - c.share;
        EXPECT_EQ(admit(admission, 0, 100000), root_takes);
    }
}

TEST_F(socket_admission_test, descriptors_that_cannot_be_counted_are_not_taken_as_free) {
    count_fails_ = true;
    EXPECT_FALSE(clients_.room_for_connection());
    EXPECT_FALSE(postd_.room_for_connection());
    EXPECT_EQ(log_->texts(cf_log_warning),
              std::vector<std::string>{"Cannot count open descriptors: Cannot allocate memory"});
    count_fails_ = false;
    EXPECT_TRUE(postd_.room_for_connection());
}

TEST(socket_admission_count_test, without_the_listing_the_descriptors_are_probed) {
    boost::system::error_code ec;
    const std::uint64_t listed = ty::count_open_descriptors(ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::uint64_t probed = ty::count_open_descriptors(ec, "/nonexistent/fd");
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(probed, listed);

    std::vector<int> opened;
    for (int i = 0; i < 10; ++i)
        opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(ty::count_open_descriptors(ec, "/nonexistent/fd"), probed + 10);
    EXPECT_EQ(ty::count_open_descriptors(ec), listed + 10);
    for (int fd : opened)
        ::close(fd);
}

}  // namespace
