#include "daemon/notification_frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "framework/error.h"
#include "store/event_store.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"

namespace {

using ids_t = ty::store::event_store_t::ids_t;

// What each subscriber's slot got in one emission.
struct received_t {
    std::vector<std::shared_ptr<const cf_shared_frame_t>> frames;
    int failures = 0;
};

TEST(notification_frame_test, one_frame_per_emission_whatever_the_number_of_subscribers) {
    auto log = test::recording_log_t::install();
    test::temp_dir_t dir;
    boost::asio::io_context io;
    ty::store::event_store_t store(io, dir / "store");
    ty::notification_frame_t::attach(store);

    int fills = 0;
    received_t received;
    const auto slot = [&](const ids_t& ids) {
        try {
            received.frames.push_back(ty::notification_frame_t::get(
                ty::ServerMessage::EVENTS_REMOVED, [&](ty::ServerMessage& notification) {
                    ++fills;
                    *notification.mutable_event_ids() = ids;
                }));
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), ov::EC_BAD_MESSAGE_SIZE);
            ++received.failures;
        }
    };
    for (int i = 0; i < 3; ++i)
        store.events_removed.connect(slot);

    struct emission_t {
        std::vector<unsigned long> ids;
        std::size_t repeat = 1;  // the ids this many times over
    };
    const emission_t emissions[] = {
        {{1, 2, 3}},
        {{4}},
        {{1, 2, 3}},                      // the same content again is announced again
        {{0xffffffffffffffff}, 7000000},  // over one frame: each subscriber is told
    };
    for (const emission_t& emission : emissions) {
        ids_t ids;
        for (std::size_t r = 0; r < emission.repeat; ++r)
            for (unsigned long id : emission.ids)
                ids.Add(id);
        fills = 0;
        received = received_t();
        store.events_removed(ids);
        EXPECT_EQ(fills, 1);
        if (emission.repeat > 1) {
            EXPECT_EQ(received.failures, 3);
            continue;
        }
        ASSERT_EQ(received.frames.size(), 3u);
        EXPECT_EQ(received.frames[0], received.frames[1]);
        EXPECT_EQ(received.frames[0], received.frames[2]);
        ty::ServerMessage parsed;
        const auto& frame = *received.frames[0];
        ASSERT_TRUE(parsed.ParseFromArray(frame.data() + cf_ipc_header_size,
                                          static_cast<int>(frame.size() - cf_ipc_header_size)));
        EXPECT_EQ(parsed.tag(), ty::ServerMessage::EVENTS_REMOVED);
        EXPECT_EQ(std::vector<unsigned long>(parsed.event_ids().begin(), parsed.event_ids().end()),
                  emission.ids);
    }
}

}  // namespace
