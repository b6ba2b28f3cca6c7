// Start-up and end of the real daemon under a test KeelD: the control descriptor, the
// configuration handshake, first configurations that cannot be applied, faults of the control
// channel and the termination signals.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/client_peer.h"
#include "support/daemon_fixture.h"
#include "support/mail_events.h"
#include "support/postd_peer.h"

namespace {

using namespace std::chrono_literals;
using test::keeld_message_t;
using test::path_exists;

// Starts the daemon under a test KeelD and follows it from the control descriptor to its exit. The
// normal path is a configuration request from the daemon, an answer with a nonzero revision, an
// acknowledgement, then sockets, store and periodic reports. The parameterized suites break one
// step of that path per case, and the verdict is the exit status with a piece of log text: 125 for
// a bad descriptor, 102 for a first configuration that fails, 1 for a broken channel, 107 for a
// termination signal. The first request has to be read before any later message can be judged.
class daemon_startup_test : public test::daemon_fixture_t {};

TEST_F(daemon_startup_test, without_control_channel_it_does_not_run_as_daemon) {
    test::keeld_session_t::options_t options;
    options.with_monitor = false;
    auto& keeld = launch(options);
    // The standalone refusal ends the process; nothing is ever asked on the channel.
    EXPECT_EQ(wait_exit(), std::optional<int>(1));
    // Looked at after the exit, when the process can no longer write, so the silence is final.
    EXPECT_FALSE(keeld.next_within(1s));
}

// How the descriptor is written for the daemon, and what must come of it. An unset text and an
// empty one are different cases: the first uses the channel's real number, the second passes no
// digits at all. With a negative status, log_text is not looked at.
struct descriptor_case_t {
    const char* name;
    std::optional<std::string> text;  // nothing: the channel's own number
    std::string prefix;
    int status;  // -1: runs
    const char* log_text;
};

void PrintTo(const descriptor_case_t& c, std::ostream* out) {
    *out << c.name;
}

class daemon_startup_bad_descriptor_test : public test::daemon_fixture_t,
                                           public ::testing::WithParamInterface<descriptor_case_t> {
};

TEST_P(daemon_startup_bad_descriptor_test, descriptor_text_decides_the_start) {
    const auto& c = GetParam();
    test::keeld_session_t::options_t options;
    options.monitor_text = c.text;
    options.monitor_prefix = c.prefix;
    auto& keeld = launch(options);
    // For a descriptor that must be accepted, the request arriving on the channel is the proof:
    // the daemon could not send it without having understood the number.
    if (c.status < 0) {
        test::keeld_session_t::expect_tag(keeld.next(), keeld_message_t::GET_CONFIG_REQUEST);
        return;
    }
    // The log is read after the exit, so the cause and the closing status line have both had their
    // chance to be written.
    EXPECT_EQ(wait_exit(), std::optional<int>(c.status));
    EXPECT_NE(log().find(c.log_text), std::string::npos) << log();
    EXPECT_NE(log().find("Exit with status " + std::to_string(c.status)), std::string::npos);
}

// The cases fail at two stages. Text that is no int is refused as "lexical": "12x" has a letter
// left over, and 2147483648 is one more than a 32-bit int holds. "-1" and "1000" convert, and fail
// only when the number is used as a descriptor. A leading plus before the real number is accepted.
INSTANTIATE_TEST_SUITE_P(
    e2e, daemon_startup_bad_descriptor_test,
    ::testing::Values(descriptor_case_t{"empty", std::string(), "", 125, "lexical"},
                      descriptor_case_t{"trailing_letter", std::string("12x"), "", 125, "lexical"},
                      descriptor_case_t{"over_int", std::string("2147483648"), "", 125, "lexical"},
                      descriptor_case_t{"negative", std::string("-1"), "", 125, "assign"},
                      descriptor_case_t{"not_open", std::string("1000"), "", 125, "assign"},
                      descriptor_case_t{"plus_sign", std::nullopt, "+", -1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(daemon_startup_test, handshake_configures_on_the_first_nonzero_revision) {
    auto& keeld = launch();
    test::keeld_session_t::expect_tag(keeld.next(), keeld_message_t::GET_CONFIG_REQUEST);
    const auto config = test::make_config(layout_);

    // Revision 0 equals the revision applied at start: nothing happens.
    keeld.send_config(0, config);
    // The silence and the two missing socket files belong together: the first shows no
    // acknowledgement, the others that nothing was set up quietly.
    EXPECT_FALSE(keeld.next_within(1500ms));
    EXPECT_FALSE(path_exists(layout_.client_socket));
    EXPECT_FALSE(path_exists(layout_.postd_socket));

    // Taken before sending, so that the measured time includes the whole wait of the daemon's
    // timer and cannot come out shorter than it.
    const auto sent = std::chrono::steady_clock::now();
    keeld.apply(config, 1);
    // No report before the configuration is applied.
    EXPECT_TRUE(keeld.stats().empty());

    for (const auto& path : {layout_.client_socket, layout_.postd_socket}) {
        const mode_t mode = test::file_mode(path);
        EXPECT_TRUE(S_ISSOCK(mode)) << path;
        // The mask takes in the set-id and sticky bits too, so the mode must be exactly 0666. On
        // Linux, connecting to a socket file needs write permission, which this gives to users
        // other than the owner.
        EXPECT_EQ(mode & 07777, 0666u) << path;
    }
    // The peer lives only inside this statement, so it connects and disconnects at once. The two
    // probes therefore account for the two arrivals and two departures counted below.
    EXPECT_NO_THROW(test::client_peer_t client(layout_.client_socket));
    EXPECT_NO_THROW(test::postd_peer_t postd(layout_.postd_socket));
    EXPECT_TRUE(path_exists(layout_.store_dir + "/events.db"));
    EXPECT_TRUE(wait_for_log("Server on \"" + layout_.client_socket + "\" started"));
    EXPECT_TRUE(wait_for_log("Server on \"" + layout_.postd_socket + "\" started"));

    // The one-second timer starts with the configuration, which left here at `sent`.
    auto stat = keeld.next_stat(10s);
    // 900 ms instead of a full second leaves some tolerance for timing while still ruling out a
    // report sent at once.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 900ms);
    // The two probes above connected and went; they fall into whichever reports come next.
    std::uint64_t in = stat.in();
    std::uint64_t out = stat.out();
    // Reports carry the changes since the last one, so they are added up. For example, 2 in and 1
    // out followed by 0 in and 1 out gives 2 and 2. The loop stops when both departures are seen,
    // and after ten more reports at the latest.
    for (int i = 0; i < 10 && out < 2; ++i) {
        stat = keeld.next_stat(10s);
        in += stat.in();
        out += stat.out();
    }
    EXPECT_EQ(in, 2u);
    EXPECT_EQ(out, 2u);
    EXPECT_EQ(stat.base(), 0u);
}

// A defect planted in an otherwise good first configuration. The function gets the layout as well,
// so it can build paths under the test's folder or put a file there.
struct bad_config_case_t {
    const char* name;
    std::function<void(ov::TallyDConfig&, const test::daemon_layout_t&)> spoil;
    const char* log_text;
};

void PrintTo(const bad_config_case_t& c, std::ostream* out) {
    *out << c.name;
}

class daemon_startup_bad_first_config_test
    : public test::daemon_fixture_t,
      public ::testing::WithParamInterface<bad_config_case_t> {};

TEST_P(daemon_startup_bad_first_config_test, ends_with_102_and_leaves_no_socket_file) {
    auto config = test::make_config(layout_);
    // Done before the launch, so that a file the case needs is there before the daemon can see the
    // configuration.
    GetParam().spoil(config, layout_);
    auto& keeld = launch();
    test::keeld_session_t::expect_tag(keeld.next(), keeld_message_t::GET_CONFIG_REQUEST);
    keeld.send_config(1, config);

    EXPECT_FALSE(keeld.next_within(20s)) << "a configuration that failed was acknowledged";
    EXPECT_EQ(wait_exit(), std::optional<int>(102));
    EXPECT_NE(log().find(GetParam().log_text), std::string::npos) << log();
    // The paths come from the configuration, not the layout, because a case may have moved one.
    // Where only the postd path is bad, a client socket made at the good path must not be left
    // behind either.
    EXPECT_FALSE(path_exists(config.client_socket_path()));
    EXPECT_FALSE(path_exists(config.postd_socket_path()));
}

INSTANTIATE_TEST_SUITE_P(
    e2e, daemon_startup_bad_first_config_test,
    ::testing::Values(bad_config_case_t{"missing_run_as_user",
                                        [](ov::TallyDConfig& c, const test::daemon_layout_t&) {
                                            // With no user given by name or uid, the attempt ends
                                            // in the lookup by name, which is why the log text is
                                            // "getpwnam".
                                            c.clear_run_as_user();
                                        },
                                        "getpwnam"},
                      bad_config_case_t{"store_under_missing_parent",
                                        [](ov::TallyDConfig& c, const test::daemon_layout_t& l) {
                                            // Both the store's folder and its parent are missing.
                                            // Creating a single directory does not create parents,
                                            // so the call fails with "No such file or directory".
                                            c.set_var_lib_dir(l.root + "/missing/store");
                                        },
                                        "Error: create_directory: No such file or directory"},
                      bad_config_case_t{"store_names_a_file",
                                        [](ov::TallyDConfig& c, const test::daemon_layout_t& l) {
                                            // The name exists but is no directory, which is a
                                            // different failure from a missing path and has its
                                            // own message.
                                            std::ofstream(l.root + "/plain") << "not a directory";
                                            c.set_var_lib_dir(l.root + "/plain");
                                        },
                                        "Error: var_lib_dir: Not a directory"},
                      bad_config_case_t{"socket_in_missing_folder",
                                        [](ov::TallyDConfig& c, const test::daemon_layout_t& l) {
                                            c.set_postd_socket_path(l.root + "/missing/postd.sock");
                                        },
                                        "bind"},
                      bad_config_case_t{"log_file_in_missing_folder",
                                        [](ov::TallyDConfig& c, const test::daemon_layout_t& l) {
                                            // The type has to be FILE for the path to matter; the
                                            // log file then cannot be created because its folder
                                            // is missing.
                                            c.mutable_actual_log()->set_type(ov::Log::FILE);
                                            c.mutable_actual_log()->set_path(l.root +
                                                                             "/missing/tallyd.log");
                                        },
                                        "Cannot create log"}),
    [](const auto& info) { return std::string(info.param.name); });

// A fault of the channel and the moment it strikes: configured tells whether the daemon is already
// serving or still waiting for its first configuration.
struct channel_fault_t {
    const char* name;
    bool configured;
    std::function<void(test::keeld_session_t&)> fault;
    const char* log_text;
};

void PrintTo(const channel_fault_t& c, std::ostream* out) {
    *out << c.name;
}

class daemon_startup_keeld_channel_fault_test
    : public test::daemon_fixture_t,
      public ::testing::WithParamInterface<channel_fault_t> {};

TEST_P(daemon_startup_keeld_channel_fault_test, ends_with_status_1) {
    auto& keeld = launch();
    // Both branches leave the daemon's first request consumed; they differ in whether sockets and
    // a store exist when the fault comes.
    if (GetParam().configured)
        keeld.start(test::make_config(layout_));
    else
        test::keeld_session_t::expect_tag(keeld.next(), keeld_message_t::GET_CONFIG_REQUEST);

    GetParam().fault(keeld);
    EXPECT_EQ(wait_exit(), std::optional<int>(1));
    EXPECT_NE(log().find(GetParam().log_text), std::string::npos) << log();
    // This has most to say in the configured cases, where the socket files existed and had to be
    // removed on the way out.
    EXPECT_FALSE(path_exists(layout_.client_socket));
    EXPECT_FALSE(path_exists(layout_.postd_socket));
}

// Lets the table below pass plain function names, which are converted to std::function here.
channel_fault_t channel_fault(const char* name, bool configured,
                              std::function<void(test::keeld_session_t&)> fault,
                              const char* log_text) {
    return {name, configured, std::move(fault), log_text};
}

void close_channel(test::keeld_session_t& k) {
    k.process().close_keeld();
}
// A header announcing a length of zero, with nothing after it. An empty message is refused by its
// size and never reaches the parser.
void zero_length(test::keeld_session_t& k) {
    k.send_raw(test::frame_header(0));
}
// 0x4000001 is 64 MiB plus one byte. Only the header is sent, so the daemon has to refuse on the
// announced size without waiting for the content.
void oversize(test::keeld_session_t& k) {
    k.send_raw(test::frame_header(0x4000001));
}
// The frame itself is correct, but its content is not a message: the four bytes all have the high
// bit set, which in protobuf means that the number goes on, and then the data ends.
void garbage(test::keeld_session_t& k) {
    k.send_raw(test::frame("\xff\xff\xff\xff"));
}
void response_without_config(test::keeld_session_t& k) {
    ov::Keeld2TallyDMessage m;
    m.set_tag(ov::Keeld2TallyDMessage::GET_CONFIG_RESPONSE);
    // Nonzero on purpose: revision 0 equals the state at start and would be ignored, whatever else
    // is missing.
    m.set_config_revision(7);
    k.send(m);
}
// The message can be parsed, so it passes the format check; what is missing is the record that its
// tag calls for.
void termination_without_record(test::keeld_session_t& k) {
    ov::Keeld2TallyDMessage m;
    m.set_tag(ov::Keeld2TallyDMessage::UNEXPECTED_APP_TERMINATION);
    k.send(m);
}
void log_without_type(test::keeld_session_t& k) {
    ov::Keeld2TallyDMessage m;
    m.set_tag(ov::Keeld2TallyDMessage::GET_CONFIG_RESPONSE);
    m.set_config_revision(9);
    m.mutable_config()->mutable_actual_log()->set_path("/tmp/x");
    // The log settings have a path but no type, which makes the message incomplete. Partial
    // serialization writes it without the check for required fields, so that the daemon's parser
    // is the one to find the gap.
    k.send_raw(test::frame(m.SerializePartialAsString()));
}

// The texts keep three kinds of fault apart: a size refused from the header, content that cannot
// be parsed (code 8), and a parsed message lacking the part its tag needs (code 12).
INSTANTIATE_TEST_SUITE_P(
    e2e, daemon_startup_keeld_channel_fault_test,
    ::testing::Values(
        channel_fault("eof_before_config", false, close_channel, "KeelD: Link disconnected"),
        channel_fault("eof_configured", true, close_channel, "KeelD: Link disconnected"),
        channel_fault("zero_length", false, zero_length, "KeelD: Invalid IPC message size"),
        channel_fault("oversize_configured", true, oversize, "KeelD: Invalid IPC message size"),
        channel_fault("garbage", false, garbage, "KeelD: Invalid IPC message format [ov.Error:8]"),
        channel_fault("garbage_configured", true, garbage,
                      "KeelD: Invalid IPC message format [ov.Error:8]"),
        channel_fault("response_without_config", false, response_without_config,
                      "KeelD: GET_CONTEXT_RESPONSE: Protocol violation [ov.Error:12]"),
        channel_fault("termination_without_record", true, termination_without_record,
                      "KeelD: UNEXPECTED_APP_TERMINATION: Protocol violation [ov.Error:12]"),
        channel_fault("log_without_type", false, log_without_type,
                      "KeelD: Invalid IPC message format [ov.Error:8]")),
    [](const auto& info) { return std::string(info.param.name); });

class daemon_startup_termination_signal_test : public test::daemon_fixture_t,
                                               public ::testing::WithParamInterface<int> {};

TEST_P(daemon_startup_termination_signal_test, ends_with_107_removing_sockets_and_keeping_store) {
    auto& keeld = launch_configured(test::make_config(layout_));
    {
        test::postd_peer_t postd(layout_.postd_socket);
        test::client_peer_t client(layout_.client_socket);
        client.subscribe();
        postd.send(test::addressed_mail_event("a@example.org", "b@example.org", 1700000000));
        // The event is stored before the signal comes.
        ASSERT_EQ(client.notification(ty::ServerMessage::EVENTS_ADDED).events_size(), 1);
        // The signal is sent while both peers are still connected, so open connections must not
        // hold up the exit; the peers go only at the end of this block.
        EXPECT_EQ(keeld.stop(GetParam()), std::optional<int>(107));
    }
    EXPECT_NE(log().find("Termination signal received, exiting..."), std::string::npos);
    EXPECT_NE(log().find("Exit with status 107"), std::string::npos);
    EXPECT_FALSE(path_exists(layout_.client_socket));
    EXPECT_FALSE(path_exists(layout_.postd_socket));
    EXPECT_TRUE(path_exists(layout_.store_dir + "/events.db"));

    // A new daemon on the same store finds the event again.
    keeld_.reset();
    // The new process knows nothing of the earlier revision, so the same first configuration is
    // applied afresh, on the store directory left by the first run.
    auto& again = launch_configured(test::make_config(layout_));
    (void)again;
    test::client_peer_t client(layout_.client_socket);
    // Exactly one: the event survived the stop and was not stored twice.
    EXPECT_EQ(client.request(test::load_by_filter(10), 2).events_size(), 1);
}

// The parameter is a bare signal number, so the name function turns it into a readable test name.
INSTANTIATE_TEST_SUITE_P(e2e, daemon_startup_termination_signal_test,
                         ::testing::Values(SIGTERM, SIGINT), [](const auto& info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

TEST_F(daemon_startup_test, termination_before_the_first_configuration) {
    auto& keeld = launch();
    // Waiting for the request makes sure the signal meets a daemon that is up and waiting for its
    // configuration, not a process still starting.
    test::keeld_session_t::expect_tag(keeld.next(), keeld_message_t::GET_CONFIG_REQUEST);
    // The status is the same as for a configured daemon, although there are no sockets or store to
    // close yet.
    EXPECT_EQ(keeld.stop(SIGTERM), std::optional<int>(107));
    EXPECT_NE(log().find("Termination signal received, exiting..."), std::string::npos);
}

}  // namespace
