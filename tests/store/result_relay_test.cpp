#include "store/result_relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace {

using ::testing::ElementsAre;
using ty::store::result_relay_t;

class result_relay_test : public ::testing::Test {
protected:
    result_relay_t::handler_t record(const std::string& name, bool throws = false) {
        return [this, name, throws] {
            journal.push_back(name);
            if (throws) {
                throw std::runtime_error(name + " failed");
            }
        };
    }

    // Runs the io_context until it is out of work; returns the number of exceptions that left it.
    int run_all() {
        int thrown = 0;
        for (;;) {
            try {
                io.restart();
                io.run();
                return thrown;
            } catch (const std::runtime_error&) {
                ++thrown;
            }
        }
    }

    boost::asio::io_context io;
    std::vector<std::string> journal;
};

// Both batches are posted before the io thread runs any of them, as happens when the event loop
// is busy: the rest of a batch whose handler threw must still run before the next batch.
TEST_F(result_relay_test, a_throwing_handler_keeps_the_order_of_everything_behind_it) {
    auto relay = std::make_unique<result_relay_t>(io);
    relay->hold(record("a"));
    relay->hold(record("b", true));
    relay->hold(record("c"));
    EXPECT_EQ(io.poll(), 0u) << "posted before post_held";
    relay->post_held();
    relay->hold(record("d"));
    relay->hold(record("e", true));
    relay->post_held();
    relay->hold(record("f"));
    relay->post_held();
    relay->post_held();  // nothing held: nothing posted
    // Batches already posted run after the relay has gone.
    relay.reset();

    EXPECT_EQ(run_all(), 2);
    EXPECT_THAT(journal, ElementsAre("a", "b", "c", "d", "e", "f"));
}

// A throw in the last batch: nothing comes after it to carry the rest along.
TEST_F(result_relay_test, the_rest_of_the_last_batch_still_runs) {
    result_relay_t relay(io);
    relay.hold(record("a", true));
    relay.hold(record("b"));
    relay.post_held();
    EXPECT_EQ(run_all(), 1);
    EXPECT_THAT(journal, ElementsAre("a", "b"));
}

}  // namespace
