// The largest event the store accepts follows the size limit in force. The database works that
// bound out once per limit instead of once per insert, so every change of the limit must be
// seen.

#include <exception>

#include <gtest/gtest.h>

#include "store/event_store.h"
#include "store/size_limit_error.h"
#include "support/event_store_support.h"
#include "support/mail_events.h"
#include "support/temp_dir.h"

namespace {

TEST(event_size_cap_test, follows_every_change_of_the_size_limit) {
    test::temp_dir_t dir;
    boost::asio::io_context io;
    ty::store::event_store_t store(io, (dir.path() / "store").string());
    std::uint64_t scan_start = 0;
    auto insert = [&](std::size_t padding) {
        bool done = false;
        std::exception_ptr error;
        store.insert_event(test::padded_mail_event(++scan_start, padding),
                           [&](const std::exception_ptr& e) {
                               error = e;
                               done = true;
                           });
        EXPECT_TRUE(test::run_until(io, [&] { return done; }));
        return error;
    };
    const std::size_t event_bytes = 20 << 20;

    // A quarter of 200 MB takes it; a quarter of the minimum limit (12,800 pages) does not.
    store.set_max_event_store_size(200 << 20);
    EXPECT_FALSE(insert(event_bytes));
    store.set_max_event_store_size(0);
    const std::exception_ptr refused = insert(event_bytes);
    ASSERT_TRUE(refused) << "a 20 MB event was taken under the minimum limit";
    EXPECT_THROW(std::rethrow_exception(refused), ty::store::event_cannot_fit_error_t);
    store.set_max_event_store_size(200 << 20);
    EXPECT_FALSE(insert(event_bytes));
    EXPECT_FALSE(insert(10));
}

}  // namespace
