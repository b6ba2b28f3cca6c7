#include "daemon/socket_admission.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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
        return {256, open_ + tickets_.size()};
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

    std::uint64_t open_ = 20;
    bool count_fails_ = false;
    std::shared_ptr<test::recording_log_t> log_;
    ty::descriptor_reserve_t descriptors_{
        [this](boost::system::error_code& ec) { return count(ec); }};
    ty::socket_admission_t clients_{descriptors_,
                                    ty::connection_limits_t::client_reserved_descriptors};
    ty::socket_admission_t postd_{descriptors_, ty::connection_limits_t::reserved_descriptors};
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

TEST_F(socket_admission_test, one_user_holds_at_most_half_of_what_the_socket_may_take) {
    ASSERT_TRUE(postd_.room_for_connection());
    // 256 - 20 descriptors, 32 of them in reserve: 204 for PostD's connections.
    const std::size_t share = (256 - 20 - 32) / 2;
    EXPECT_EQ(postd_.user_share(), share);
    EXPECT_EQ(admit(postd_, 1000), share);
    EXPECT_TRUE(postd_.room_for_connection()) << "refused for its share, not for descriptors";
    EXPECT_EQ(postd_.connections_of(1000), share);

    // Another user and root are still admitted, and the share stays where it was.
    EXPECT_EQ(admit(postd_, 1001, 10), 10u);
    EXPECT_EQ(admit(postd_, 0, 10), 10u);
    EXPECT_EQ(postd_.user_share(), share);
    EXPECT_FALSE(postd_.admit(1000));

    // One of its connections goes: it may have one again.
    tickets_.erase(tickets_.begin());
    EXPECT_TRUE(postd_.admit(1000));

    // The client socket has shares of its own: half of what is free beyond its reserve.
    const std::size_t free = 256 - 20 - share - 20;
    EXPECT_EQ(admit(clients_, 1000), (free - 64) / 2);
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
