/*
 * Plays KeelD on one end of a connection and checks how the daemon's keeld_t behaves on the other.
 * A configuration response sent by the peer should come out as first_config or config_changed, and
 * the daemon should then answer with MY_INFO_NOTIFICATION. Both ends are driven by hand on one
 * io_context, so nothing moves until a helper runs it. Channel failures and exceptions from slots
 * are observed through the exit status that run_until_exit returns and through the recorded log
 * lines.
 */
#include "daemon/keeld.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "support/keeld_peer.h"
#include "support/recording_log.h"

namespace {

using test::keeld_peer_t;
using Keeld2TallyD = ov::Keeld2TallyDMessage;
using TallyD2Keeld = ov::TallyD2KeeldMessage;

// The marker travels in var_lib_dir because slots receive only the TallyDConfig, so it is what
// tells a test which response was applied.
Keeld2TallyD config_response(std::uint32_t revision, const std::string& marker) {
    Keeld2TallyD message;
    message.set_tag(Keeld2TallyD::GET_CONFIG_RESPONSE);
    message.set_config_revision(revision);
    message.mutable_config()->set_var_lib_dir(marker);
    return message;
}

// Builds a complete record; bad_inputs() removes the app again to get a message the daemon refuses
// to parse.
Keeld2TallyD termination(int pid) {
    Keeld2TallyD message;
    message.set_tag(Keeld2TallyD::UNEXPECTED_APP_TERMINATION);
    auto* record = message.mutable_unexpected_app_termination();
    record->set_app(ov::APP_POSTD);
    record->set_pid(pid);
    record->set_signo(11);
    return message;
}

class keeld_test : public ::testing::Test {
protected:
    // The log is installed before create() so that the first request is recorded too. Receiving
    // that request here leaves the peer's side empty, which peer_idle() and the later receive()
    // calls in the tests rely on.
    void SetUp() override {
        log_ = test::recording_log_t::install();
        keeld_ = ty::keeld_t::create(io_, peer_.take_daemon_fd());
        const TallyD2Keeld request = peer_.receive(io_);
        ASSERT_EQ(request.tag(), TallyD2Keeld::GET_CONFIG_REQUEST);
    }

    // Closing the socket makes a pending read finish with an error, and the poll runs such
    // handlers while the fixture's members still exist. The error_code overload keeps close() from
    // throwing out of the teardown.
    void TearDown() override {
        boost::system::error_code ignored;
        keeld_->socket()->close(ignored);
        io_.restart();
        io_.poll();
    }

    // Nothing more was written to KeelD once the loop has run out of ready work.
    bool peer_idle() {
        // An io_context that has stopped or run out of work returns from poll() at once; without
        // the restart, pending writes would not run and the peer would look idle wrongly.
        io_.restart();
        io_.poll();
        return !peer_.readable();
    }

    // Declared first and so destroyed last: keeld_ holds a socket that needs the context.
    boost::asio::io_context io_;
    keeld_peer_t peer_;
    std::shared_ptr<test::recording_log_t> log_;
    std::shared_ptr<ty::keeld_t> keeld_;
};

TEST_F(keeld_test, applies_every_revision_that_differs_from_the_applied_one) {
    std::vector<std::string> applied;
    // The slots read applied_revision() during the emission, so the expected texts also fix the
    // order: the new revision is already in place when a slot runs.
    keeld_->first_config.connect([&](const ov::TallyDConfig& config) {
        applied.push_back("first " + config.var_lib_dir() + " at " +
                          std::to_string(keeld_->applied_revision()));
    });
    keeld_->config_changed.connect([&](const ov::TallyDConfig& config) {
        applied.push_back("changed " + config.var_lib_dir() + " at " +
                          std::to_string(keeld_->applied_revision()));
    });

    // 0 equals the initial revision; a repeated 1 equals the applied one; only
    // equality counts, so 3 after 5 and 0 after 3 are changes.
    peer_.send(config_response(0, "a"));
    peer_.send(config_response(1, "b"));
    peer_.send(config_response(1, "c"));
    peer_.send(config_response(5, "d"));
    peer_.send(config_response(3, "e"));
    peer_.send(config_response(0, "f"));

    // Of the six responses, "a" and "c" are skipped, which leaves b, d, e and f. An emission too
    // many would reach four early and show up in the comparison of the texts.
    ASSERT_TRUE(keeld_peer_t::run_until(io_, [&] { return applied.size() == 4; }));
    EXPECT_EQ(applied, (std::vector<std::string>{"first b at 1", "changed d at 5", "changed e at 3",
                                                 "changed f at 0"}));
    // One acknowledgement is due for each applied configuration, in the order of application. The
    // skipped responses get none, which the idle check after the loop confirms.
    for (std::uint32_t revision : {1u, 5u, 3u, 0u}) {
        const TallyD2Keeld info = peer_.receive(io_);
        EXPECT_EQ(info.tag(), TallyD2Keeld::MY_INFO_NOTIFICATION);
        EXPECT_EQ(info.config_revision(), revision);
    }
    EXPECT_TRUE(peer_idle());
}

TEST_F(keeld_test, acknowledges_with_the_revision_and_a_present_empty_info) {
    bool configured = false;
    keeld_->first_config.connect([&](const ov::TallyDConfig&) { configured = true; });
    peer_.send(config_response(7, "x"));

    ASSERT_TRUE(keeld_peer_t::run_until(io_, [&] { return peer_.readable(); }));
    // The acknowledgement has arrived, so the slot must have run already: the daemon confirms a
    // configuration only after it was applied.
    EXPECT_TRUE(configured);
    // The raw body is compared because a parsed message would not show stray fields or the exact
    // encoding. The expected string gives its length, 6, since it ends in a zero byte that a plain
    // C string would lose.
    std::string body;
    ASSERT_EQ(test::read_frame(peer_.fd(), body), test::read_result_t::ok);
    // tag 2, config_revision 7, info as field 3 with length 0, nothing else.
    EXPECT_EQ(body, std::string("\x08\x02\x10\x07\x1a\x00", 6));
}

TEST_F(keeld_test, sends_statistics_with_all_three_counters_and_logs_nothing) {
    // Drops the debug line of the GET_CONFIG_REQUEST from SetUp(), which would otherwise make the
    // final check for an empty log fail.
    log_->clear();
    keeld_->send_stat(4, 2, 1);
    keeld_->send_stat(0, 0, 0);

    const TallyD2Keeld first = peer_.receive(io_);
    EXPECT_EQ(first.tag(), TallyD2Keeld::MY_STAT_NOTIFICATION);
    EXPECT_FALSE(first.has_config_revision());
    // The three arguments of send_stat() differ, so a mix-up of base, in and out would be noticed.
    EXPECT_EQ(first.stat().connections().base(), 4u);
    EXPECT_EQ(first.stat().connections().in(), 2u);
    EXPECT_EQ(first.stat().connections().out(), 1u);
    // Zero counters are still written: the message parses with its required fields.
    const TallyD2Keeld second = peer_.receive(io_);
    EXPECT_TRUE(second.stat().connections().has_out());
    EXPECT_TRUE(log_->records().empty());
}

TEST_F(keeld_test, forwards_terminations_and_logs_the_traffic_at_debug) {
    std::vector<int> pids;
    keeld_->unexpected_app_termination.connect(
        [&](const ty::UnexpectedAppTermination& record) { pids.push_back(record.pid()); });

    // Before any configuration: still emitted.
    peer_.send(termination(41));
    peer_.send(config_response(2, "x"));
    peer_.send(termination(42));
    ASSERT_TRUE(keeld_peer_t::run_until(io_, [&] { return pids.size() == 2; }));
    EXPECT_EQ(pids, (std::vector<int>{41, 42}));

    keeld_->request_config();
    // The acknowledgement of revision 2 is still unread at this point and comes before the new
    // request.
    EXPECT_EQ(peer_.receive(io_).tag(), TallyD2Keeld::MY_INFO_NOTIFICATION);
    EXPECT_EQ(peer_.receive(io_).tag(), TallyD2Keeld::GET_CONFIG_REQUEST);
    // The order shows that each message is dealt with completely before the next: the
    // acknowledgement is logged between the response and the second termination. The configuration
    // response appears under the name GET_CONTEXT_RESPONSE.
    EXPECT_EQ(log_->texts(cf_log_debug), (std::vector<std::string>{
                                             "KeelD <-- GET_CONFIG_REQUEST",
                                             "KeelD --> UNEXPECTED_APP_TERMINATION",
                                             "KeelD --> GET_CONTEXT_RESPONSE",
                                             "KeelD <-- MY_INFO_NOTIFICATION",
                                             "KeelD --> UNEXPECTED_APP_TERMINATION",
                                             "KeelD <-- GET_CONFIG_REQUEST",
                                         }));
}

TEST(keeld_slot_test, status_thrown_by_a_slot_passes_through_without_acknowledgement) {
    auto log = test::recording_log_t::install();
    // Restart wanted (0) and bad configuration (102), from a first and a later configuration.
    for (ov::ErrorCode status : {ov::EC_OK, ov::EC_BAD_CONFIG}) {
        for (bool later : {false, true}) {
            SCOPED_TRACE(std::to_string(status) + (later ? " later" : " first"));
            // Each of the four cases ends its run of the loop, so each gets its own context, peer
            // and keeld_t instead of the fixture's.
            boost::asio::io_context io;
            keeld_peer_t peer;
            auto keeld = ty::keeld_t::create(io, peer.take_daemon_fd());
            ASSERT_EQ(peer.receive(io).tag(), TallyD2Keeld::GET_CONFIG_REQUEST);
            // Only the chosen signal has a throwing slot. In the later case revision 1 therefore
            // passes through first_config and is acknowledged, and revision 2 then reaches the
            // slot through config_changed.
            auto& signal = later ? keeld->config_changed : keeld->first_config;
            signal.connect([status](const ov::TallyDConfig&) { throw status; });
            if (later) {
                peer.send(config_response(1, "x"));
                ASSERT_EQ(peer.receive(io).tag(), TallyD2Keeld::MY_INFO_NOTIFICATION);
            }
            log->clear();

            peer.send(config_response(2, "y"));
            EXPECT_EQ(keeld_peer_t::run_until_exit(io), static_cast<int>(status));
            // Gives an acknowledgement that might have been queued the chance to be written before
            // the peer is checked.
            io.restart();
            io.poll();
            EXPECT_FALSE(peer.readable()) << "acknowledged";
            // Unlike a std::exception from a slot, a thrown status is not logged as an error.
            EXPECT_TRUE(log->texts(cf_log_error).empty());
            boost::system::error_code ignored;
            keeld->socket()->close(ignored);
        }
    }
}

TEST_F(keeld_test, slot_failure_ends_the_process_with_status_one) {
    keeld_->first_config.connect(
        [](const ov::TallyDConfig&) { throw std::runtime_error("cannot apply"); });
    peer_.send(config_response(1, "x"));
    // An ordinary exception has no status of its own: it becomes 1, its what() is logged after
    // "KeelD: ", and the configuration is not acknowledged.
    EXPECT_EQ(keeld_peer_t::run_until_exit(io_), 1);
    EXPECT_EQ(log_->texts(cf_log_error), std::vector<std::string>{"KeelD: cannot apply"});
    EXPECT_TRUE(peer_idle());
}

TEST(keeld_create_test, descriptor_that_cannot_be_adopted_throws_assign) {
    boost::asio::io_context io;
    try {
        ty::keeld_t::create(io, -1);
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        // rfind() with position 0 tests for a prefix only. The rest of the text comes from the
        // system and is left open.
        EXPECT_EQ(std::string(e.what()).rfind("assign: ", 0), 0u) << e.what();
    }
}

// Every failure of the channel: one Error line, then status 1.
struct bad_input_t {
    const char* name;
    std::string bytes;  // written by KeelD; empty: KeelD closes the socket
    const char* error_line;
};

// Lets GoogleTest print a case by its name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const bad_input_t& c) {
    return out << c.name;
}

// Partial serialization skips the check for required fields, so messages that lack one can be put
// on the wire.
std::string partial_frame(const google::protobuf::MessageLite& message) {
    return test::frame(message.SerializePartialAsString());
}

// No body follows, so the daemon has to refuse the frame from its length alone instead of waiting
// for more bytes.
std::string header_only(std::uint32_t length) {
    return std::string(reinterpret_cast<const char*>(&length), sizeof length);
}

std::vector<bad_input_t> bad_inputs() {
    const char* format_error = "KeelD: Invalid IPC message format [ov.Error:8]";
    const char* response_violation =
        "KeelD: GET_CONTEXT_RESPONSE: Protocol violation [ov.Error:12]";

    // A log entry without its type and a termination without its app lack required fields and fail
    // in parsing. A missing revision, configuration or record still parses and is caught
    // afterwards, which is why the expected lines below differ.
    Keeld2TallyD untyped_log = config_response(1, "x");
    untyped_log.mutable_config()->mutable_actual_log()->set_path("/tmp/x.log");
    Keeld2TallyD appless = termination(1);
    appless.mutable_unexpected_app_termination()->clear_app();
    Keeld2TallyD no_revision = config_response(1, "x");
    no_revision.clear_config_revision();
    Keeld2TallyD no_config = config_response(1, "x");
    no_config.clear_config();
    Keeld2TallyD no_record;
    no_record.set_tag(Keeld2TallyD::UNEXPECTED_APP_TERMINATION);

    // The size 0x4000001 is 67108865, one byte more than 64 MiB. The names become parts of test
    // names, so they must be unique and consist of letters, digits and underscores.
    return {
        {"peer_closes", "", "KeelD: Link disconnected"},
        {"zero_length", header_only(0), "KeelD: Invalid IPC message size"},
        {"over_64_MiB", header_only(0x4000001), "KeelD: Invalid IPC message size"},
        {"garbage_body", test::frame("\xff\xff\xff"), format_error},
        {"tag_outside_enum", test::frame(std::string("\x08\x03", 2)), format_error},
        {"log_without_type", partial_frame(untyped_log), format_error},
        {"termination_without_app", partial_frame(appless), format_error},
        {"response_without_revision", partial_frame(no_revision), response_violation},
        {"response_without_config", partial_frame(no_config), response_violation},
        {"termination_without_record", partial_frame(no_record),
         "KeelD: UNEXPECTED_APP_TERMINATION: Protocol violation [ov.Error:12]"},
    };
}

class keeld_bad_input_test : public keeld_test,
                             public ::testing::WithParamInterface<bad_input_t> {};

TEST_P(keeld_bad_input_test, logs_one_error_line_and_ends_with_status_one) {
    const bad_input_t& input = GetParam();
    // No bad input may get as far as being applied, not even a response that lacks only its
    // revision.
    keeld_->first_config.connect([](const ov::TallyDConfig&) { FAIL() << "applied"; });
    if (input.bytes.empty())
        peer_.close_peer();
    else
        peer_.send_raw(input.bytes);

    EXPECT_EQ(keeld_peer_t::run_until_exit(io_), 1);
    EXPECT_EQ(log_->texts(cf_log_error), std::vector<std::string>{input.error_line});
}

INSTANTIATE_TEST_SUITE_P(daemon, keeld_bad_input_test, ::testing::ValuesIn(bad_inputs()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(keeld_test, read_error_other_than_end_of_file_is_logged_with_its_message) {
    // KeelD goes away with a request still unread: the daemon's read fails
    // with a reset, not with end of file.
    keeld_->request_config();
    // The request has to lie unread in the peer's socket before the close. Without this wait
    // nothing would be unread and there would be no reset.
    ASSERT_TRUE(keeld_peer_t::run_until(io_, [&] { return peer_.readable(); }));
    peer_.close_peer();

    EXPECT_EQ(keeld_peer_t::run_until_exit(io_), 1);
    // This is the system's text for the error, whereas an end of file is reported as "Link
    // disconnected".
    EXPECT_EQ(log_->texts(cf_log_error),
              std::vector<std::string>{"KeelD: Connection reset by peer"});
}

}  // namespace
