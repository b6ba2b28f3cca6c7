// Later configurations of the real daemon: changes applied live, revisions that are ignored, a
// restart on another run-as user, SIGHUP, and log settings that name no concrete target.

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/client_peer.h"
#include "support/daemon_fixture.h"
#include "support/mail_events.h"
#include "support/postd_peer.h"
#include "support/private_system_log.h"

namespace {

using namespace std::chrono_literals;
using test::keeld_message_t;
using test::path_exists;

// Takes a running daemon through a series of configurations and judges the outcome from outside:
// by replies on the KeelD channel, log text, files on disk, traffic of client and postd peers, and
// the exit status. A test starts the daemon with a configuration built from the fixture's layout,
// changes that object and sends it under another revision. Where a change must take hold the test
// uses apply; where silence is the right answer it uses send_config and then expects next_within
// to return nothing. Messages on the channel are read in order, so a request caused by SIGHUP has
// to be consumed before the next answer is judged.
class daemon_reconfigure_test : public test::daemon_fixture_t {
protected:
    // Counts what is in the log at this moment and does not wait. A caller expecting zero must
    // first let the daemon get past the point where the line would appear, or the check proves
    // nothing.
    std::size_t count_in_log(const std::string& text) const {
        const std::string all = log();
        std::size_t count = 0;
        // The search resumes one character after a match, so overlapping matches count: "aa" is
        // found twice in "aaa". An empty text would match at each position and once more at the
        // end.
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++count;
        return count;
    }

    // SIGHUP and the configuration request it causes.
    void hang_up() {
        keeld().process().signal(SIGHUP);
        // Reading the request shows that the signal has been handled, and it takes the message off
        // the channel. Left there, it would be mistaken for an acknowledgement by a later
        // next_within.
        test::keeld_session_t::expect_tag(keeld().next(), keeld_message_t::GET_CONFIG_REQUEST);
    }
};

// Compared literally, as a substring of the captured log and as the tail of a system log record,
// so it has to follow the daemon's wording exactly.
const std::string sighup_line = "SIGHUP received, config will be ordered from KeelD";

// Tests the threshold from both sides: Error must hide a Notice line, and Notice must show that
// line while still hiding Debug lines.
TEST_F(daemon_reconfigure_test, log_level_changes_live) {
    auto config = test::make_config(layout_);
    auto& keeld = launch_configured(config);

    config.set_log_level(ov::LOG_LEVEL_ERROR);
    keeld.apply(config, 2);
    hang_up();
    // Answers the request with the revision already in force, so no reply is due. The second spent
    // waiting also gives a wrongly passed line time to reach the log before it is counted.
    keeld.send_config(2, config);
    EXPECT_FALSE(keeld.next_within(1s));
    EXPECT_EQ(count_in_log(sighup_line), 0u) << "a Notice line passed the Error threshold";

    config.set_log_level(ov::LOG_LEVEL_NOTICE);
    keeld.apply(config, 3);
    hang_up();
    EXPECT_TRUE(wait_for_log(sighup_line));
    test::client_peer_t client(layout_.client_socket);
    // The completed request makes the daemon deal with a client before the count; without that
    // traffic, zero Debug lines about the client would mean nothing.
    client.request(test::load_by_filter(1), 1);
    EXPECT_EQ(count_in_log("Client 0x1"), 0u) << "a Debug line passed the Notice threshold";
}

// Revisions are compared for being different, not for being higher: after 5, revision 3 is
// applied, and a second 3 is then ignored.
TEST_F(daemon_reconfigure_test, lower_revision_is_applied_and_same_revision_is_ignored) {
    auto config = test::make_config(layout_);
    auto& keeld = launch();
    keeld.start(config, 5);

    config.set_log_level(ov::LOG_LEVEL_INFO);
    keeld.apply(config, 3);

    // Same revision, other content: not applied, not acknowledged.
    auto ignored = config;
    // The changed path makes a wrong application visible: a new socket file would appear and the
    // present one would go.
    ignored.set_client_socket_path(layout_.root + "/ignored.sock");
    keeld.send_config(3, ignored);
    EXPECT_FALSE(keeld.next_within(1500ms));
    EXPECT_FALSE(path_exists(layout_.root + "/ignored.sock"));
    EXPECT_TRUE(path_exists(layout_.client_socket));
}

TEST_F(daemon_reconfigure_test, new_socket_paths_are_served_and_old_ones_are_gone) {
    auto config = test::make_config(layout_);
    auto& keeld = launch_configured(config);
    test::client_peer_t early(layout_.client_socket);
    // Answered once, so accepted before the change rather than left in the old socket's queue.
    EXPECT_EQ(early.request(test::load_by_filter(10), 1).events_size(), 0);

    config.set_client_socket_path(layout_.root + "/client-2.sock");
    config.set_postd_socket_path(layout_.root + "/postd-2.sock");
    keeld.apply(config, 2);

    EXPECT_FALSE(path_exists(layout_.client_socket));
    EXPECT_FALSE(path_exists(layout_.postd_socket));
    // The missing file and the refused connection are checked separately for both roles, before
    // anything connects to the new paths.
    EXPECT_THROW(test::client_peer_t(layout_.client_socket), std::runtime_error);
    EXPECT_THROW(test::postd_peer_t(layout_.postd_socket), std::runtime_error);
    // Waited for rather than searched once, because the stop line need not be in the log yet when
    // the new configuration has been acknowledged.
    EXPECT_TRUE(wait_for_log("Server on \"" + layout_.client_socket + "\" stopped"));
    EXPECT_TRUE(wait_for_log("Server on \"" + layout_.postd_socket + "\" stopped"));

    test::client_peer_t client(config.client_socket_path());
    // Subscribing comes before the events are sent, as the two notifications below are expected
    // for these very events, one event in each.
    client.subscribe();
    test::postd_peer_t postd(config.postd_socket_path());
    postd.send(test::addressed_mail_event("a@example.org", "b@example.org", 1700000000));
    postd.send(test::addressed_mail_event("c@example.org", "d@example.org", 1700000001));
    EXPECT_EQ(client.notification(ty::ServerMessage::EVENTS_ADDED).events_size(), 1);
    EXPECT_EQ(client.notification(ty::ServerMessage::EVENTS_ADDED).events_size(), 1);
    // A connection accepted before the change is still served.
    EXPECT_EQ(early.request(test::load_by_filter(10), 2).events_size(), 2);

    // Stopping must remove the sockets at the paths now configured, not at those the daemon
    // started with.
    EXPECT_EQ(keeld.stop(), std::optional<int>(107));
    EXPECT_FALSE(path_exists(config.client_socket_path()));
    EXPECT_FALSE(path_exists(config.postd_socket_path()));
}

// Each new path is the other role's old path. Binding before the old listener has let go of the
// name, or removing an old file after the new socket is bound there, would leave a role without
// its socket.
TEST_F(daemon_reconfigure_test, swapped_socket_paths_both_serve_their_new_roles) {
    auto config = test::make_config(layout_);
    auto& keeld = launch_configured(config);

    config.set_client_socket_path(layout_.postd_socket);
    config.set_postd_socket_path(layout_.client_socket);
    keeld.apply(config, 2);

    // A file at the path would not show who answers there. A subscription on one socket and an
    // event sent through the other prove that the roles really changed places.
    test::client_peer_t client(config.client_socket_path());
    client.subscribe();
    test::postd_peer_t postd(config.postd_socket_path());
    postd.send(test::addressed_mail_event("a@example.org", "b@example.org", 1700000000));
    EXPECT_EQ(client.notification(ty::ServerMessage::EVENTS_ADDED).events_size(), 1);
}

// The new strings differ from the old ones but name the same files. A clean-up that compared only
// the text would delete the socket that is meant to go on serving.
TEST_F(daemon_reconfigure_test, same_socket_path_spelled_differently_keeps_serving) {
    auto config = test::make_config(layout_);
    auto& keeld = launch_configured(config);

    config.set_client_socket_path(layout_.root + "/./client.sock");
    config.set_postd_socket_path(layout_.root + "//postd.sock");
    keeld.apply(config, 2);

    EXPECT_TRUE(path_exists(layout_.client_socket));
    EXPECT_TRUE(path_exists(layout_.postd_socket));
    // Connects through the original spelling, while the configuration now holds the other one.
    test::client_peer_t client(layout_.client_socket);
    test::postd_peer_t postd(layout_.postd_socket);
    client.subscribe();
    postd.send(test::addressed_mail_event("a@example.org", "b@example.org", 1700000000));
    EXPECT_EQ(client.notification(ty::ServerMessage::EVENTS_ADDED).events_size(), 1);
}

TEST_F(daemon_reconfigure_test, new_store_directory_is_used_and_old_subscriptions_end) {
    auto config = test::make_config(layout_);
    auto& keeld = launch_configured(config);
    // This connection stays open across the change of store and delivers events to both stores.
    test::postd_peer_t postd(layout_.postd_socket);
    test::client_peer_t old_subscriber(layout_.client_socket);
    old_subscriber.subscribe();
    postd.send(test::addressed_mail_event("old@example.org", "b@example.org", 1700000000));
    // The announcement is awaited so that the first event is in the old store before the directory
    // changes; the later counts depend on it.
    ASSERT_EQ(old_subscriber.notification(ty::ServerMessage::EVENTS_ADDED).events_size(), 1);

    config.set_var_lib_dir(layout_.root + "/store-2");
    keeld.apply(config, 2);
    EXPECT_TRUE(path_exists(layout_.root + "/store-2/events.db"));
    // The old subscriber is told that its subscription has ended: no error, only the alarm.
    const auto alarm = old_subscriber.notification(ty::ServerMessage::EVENTS_ALARM);
    EXPECT_FALSE(alarm.has_error()) << alarm.ShortDebugString();
    EXPECT_EQ(count_in_log("<-- EVENTS_ALARM"), 1u);

    test::client_peer_t new_subscriber(layout_.client_socket);
    new_subscriber.subscribe();
    postd.send(test::addressed_mail_event("new@example.org", "b@example.org", 1700000001));
    EXPECT_EQ(new_subscriber.notification(ty::ServerMessage::EVENTS_ADDED).events_size(), 1);
    // The event after the change is in the new store, the one before it is not.
    const auto loaded = new_subscriber.request(test::load_by_filter(10), 1);
    // The limit of 10 leaves room for more, so a single event shows that nothing was carried over
    // from the old store.
    ASSERT_EQ(loaded.events_size(), 1);
    EXPECT_EQ(loaded.events(0).GetExtension(ty::mail_event).mail_from(), "new@example.org");

    postd.send(test::addressed_mail_event("newer@example.org", "b@example.org", 1700000002));
    EXPECT_EQ(new_subscriber.notification(ty::ServerMessage::EVENTS_ADDED).events_size(), 1);
    // The old subscription ended with the old store; its connection reads the new store.
    EXPECT_EQ(old_subscriber.request(test::load_by_filter(10), 2).events_size(), 2);
    // Two events have been announced to the new subscriber by now. None may have reached this
    // client, since it has not subscribed again.
    EXPECT_TRUE(old_subscriber.notifications.empty())
        << old_subscriber.notifications.front().ShortDebugString();
    // Subscribed again, it hears of the new store's events.
    old_subscriber.subscribe();
    postd.send(test::addressed_mail_event("newest@example.org", "b@example.org", 1700000003));
    const auto added = old_subscriber.notification(ty::ServerMessage::EVENTS_ADDED);
    ASSERT_EQ(added.events_size(), 1);
    EXPECT_EQ(added.events(0).GetExtension(ty::mail_event).mail_from(), "newest@example.org");
    // Changing the directory leaves the old store's file where it was.
    EXPECT_TRUE(path_exists(layout_.store_dir + "/events.db"));
}

TEST_F(daemon_reconfigure_test, other_run_as_user_ends_with_restart) {
    auto config = test::make_config(layout_);
    auto& keeld = launch_configured(config);
    // Any uid other than the one in force will do; the daemon is not expected to switch in place
    // but to end.
    config.mutable_run_as_user()->set_uid(::getuid() + 1);
    keeld.send_config(2, config);
    EXPECT_FALSE(keeld.next_within(20s)) << "a restart request was acknowledged";
    // Status 0 tells a wanted restart from a configuration that cannot be applied, which ends with
    // 102, and from a termination signal, which ends with 107.
    EXPECT_EQ(wait_exit(), std::optional<int>(0));
    EXPECT_NE(log().find("Will restart for config changes to take effect"), std::string::npos);
    EXPECT_FALSE(path_exists(layout_.client_socket));
}

// One way to spoil a good configuration. The function may also prepare files under the layout's
// root, and log_text is the part of the log that must name the cause. Lambdas fit the plain
// function pointer only as long as they capture nothing.
struct bad_change_t {
    const char* name;
    void (*spoil)(ov::TallyDConfig&, const test::daemon_layout_t&);
    const char* log_text;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of the
// type; otherwise a failure would show the parameter as raw bytes.
void PrintTo(const bad_change_t& c, std::ostream* out) {
    *out << c.name;
}

class daemon_reconfigure_bad_change_test : public test::daemon_fixture_t,
                                           public ::testing::WithParamInterface<bad_change_t> {};

// The first configuration succeeds, so both sockets exist when the bad one arrives. The daemon
// must not fall back to the old settings: it ends, and the original socket files go with it.
TEST_P(daemon_reconfigure_bad_change_test, later_config_that_cannot_be_applied_ends_with_102) {
    auto config = test::make_config(layout_);
    auto& keeld = launch_configured(config);
    GetParam().spoil(config, layout_);
    keeld.send_config(2, config);
    EXPECT_FALSE(keeld.next_within(20s));
    EXPECT_EQ(wait_exit(), std::optional<int>(102));
    EXPECT_NE(log().find(GetParam().log_text), std::string::npos) << log();
    EXPECT_FALSE(path_exists(layout_.client_socket));
    EXPECT_FALSE(path_exists(layout_.postd_socket));
}

INSTANTIATE_TEST_SUITE_P(
    e2e, daemon_reconfigure_bad_change_test,
    ::testing::Values(bad_change_t{"socket_in_missing_folder",
                                   [](ov::TallyDConfig& c, const test::daemon_layout_t& l) {
                                       c.set_client_socket_path(l.root + "/missing/client.sock");
                                   },
                                   "Error: bind"},
                      bad_change_t{"store_names_a_file",
                                   [](ov::TallyDConfig& c, const test::daemon_layout_t& l) {
                                       // The temporary stream is closed at the end of the
                                       // statement, so the file is on disk before the
                                       // configuration naming it is sent.
                                       std::ofstream(l.root + "/plain") << "not a directory";
                                       c.set_var_lib_dir(l.root + "/plain");
                                   },
                                   "Error: var_lib_dir: Not a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(daemon_reconfigure_test, sighup_requests_the_configuration_again) {
    auto config = test::make_config(layout_);
    auto& keeld = launch();
    // After a plain launch the daemon's own first request is still unread. It is taken here so
    // that hang_up meets the request caused by the signal.
    test::keeld_session_t::expect_tag(keeld.next(), keeld_message_t::GET_CONFIG_REQUEST);
    // Before the first configuration.
    hang_up();
    keeld.apply(config, 1);

    // The revision already applied changes nothing.
    hang_up();
    keeld.send_config(1, config);
    EXPECT_FALSE(keeld.next_within(1500ms));

    hang_up();
    config.set_log_level(ov::LOG_LEVEL_INFO);
    keeld.apply(config, 2);
    // Three signals, three lines: one before the first configuration, one at revision 1 and one
    // just before revision 2.
    EXPECT_EQ(count_in_log(sighup_line), 3u);
}

// The captured log holds stderr, so the system log is recognised by absence: the line is missing
// under AUTO, appears under STDERR and is missing again under AUTO.
TEST_F(daemon_reconfigure_test, log_setting_auto_is_applied_as_syslog) {
    auto config = test::make_config(layout_);
    config.mutable_actual_log()->set_type(ov::Log::AUTO);
    auto& keeld = launch_configured(config);
    hang_up();
    keeld.send_config(1, config);
    EXPECT_FALSE(keeld.next_within(1s));
    EXPECT_EQ(count_in_log(sighup_line), 0u) << "lines went to stderr, not to the system log";

    config.mutable_actual_log()->set_type(ov::Log::STDERR);
    keeld.apply(config, 2);
    hang_up();
    // An assertion, because the final count of 1 is this line; without it that count could not
    // show that AUTO added nothing.
    ASSERT_TRUE(wait_for_log(sighup_line));

    config.mutable_actual_log()->set_type(ov::Log::AUTO);
    keeld.apply(config, 3);
    hang_up();
    keeld.send_config(3, config);
    EXPECT_FALSE(keeld.next_within(1s));
    EXPECT_EQ(count_in_log(sighup_line), 1u);
}

// System log settings revision after revision, the record of each seen at /dev/log: a revision
// without an ident carries the program's name, never a released ident of an earlier revision, and
// AUTO goes to the system log with the settings' own facility and ident.
TEST_F(daemon_reconfigure_test, system_log_revisions_use_their_own_facility_and_ident) {
    // Created before the daemon is launched, so that the log socket is in place for the first
    // record.
    test::private_system_log_t system_log;
    if (!system_log.skip_reason().empty())
        GTEST_SKIP() << system_log.skip_reason();

    // One configuration and the record expected from it. An empty optional leaves the field unset,
    // which is not the same input as an ident set to "", though both must yield the program's
    // name.
    struct revision_t {
        ov::Log::LogType type;
        std::optional<ov::Log::LogFacility> facility;
        std::optional<std::string> ident;
        int expected_facility;
        std::string expected_ident;
    };
    const std::string program = "orvan-tallyd";
    // The order matters: rows without an ident or facility follow rows that had one, so a value
    // left over from the earlier revision would show up in the record.
    const revision_t revisions[] = {
        {ov::Log::SYSLOG, std::nullopt, "tallyd-rev1", LOG_DAEMON, "tallyd-rev1"},
        {ov::Log::SYSLOG, std::nullopt, std::nullopt, LOG_DAEMON, program},
        {ov::Log::SYSLOG, ov::Log::USER, std::nullopt, LOG_USER, program},
        {ov::Log::AUTO, ov::Log::LOCAL3, "tallyd-auto", LOG_LOCAL3, "tallyd-auto"},
        {ov::Log::AUTO, std::nullopt, std::nullopt, LOG_DAEMON, program},
        {ov::Log::SYSLOG, ov::Log::MAIL, "", LOG_MAIL, program},
    };
    auto config = test::make_config(layout_);
    auto& keeld = launch();
    const pid_t pid = keeld.process().pid();
    std::uint32_t revision = 0;
    for (const revision_t& r : revisions) {
        ++revision;
        SCOPED_TRACE(revision);
        ov::Log& settings = *config.mutable_actual_log();
        // The configuration object is reused, and unset optionals are skipped below; without
        // clearing, the previous row's facility and ident would be sent again.
        settings.Clear();
        settings.set_type(r.type);
        if (r.facility)
            settings.set_facility(*r.facility);
        if (r.ident)
            settings.set_ident(*r.ident);
        // start also consumes the request the daemon makes on its own after launch; later
        // revisions have no such request waiting.
        if (revision == 1)
            keeld.start(config);
        else
            keeld.apply(config, revision);
        hang_up();
        // The number in angle brackets is facility combined with severity: LOG_DAEMON is 24 and
        // LOG_NOTICE 5, giving "<29>"; LOG_LOCAL3 is 152, giving "<157>".
        EXPECT_THAT(
            system_log.receive_containing(pid, sighup_line),
            ::testing::AllOf(
                ::testing::StartsWith("<" + std::to_string(r.expected_facility | LOG_NOTICE) + ">"),
                ::testing::EndsWith(" " + r.expected_ident + "[" + std::to_string(pid) +
                                    "]: " + sighup_line)));
        // The revision is applied again unchanged after the SIGHUP; nothing to acknowledge.
        keeld.send_config(revision, config);
    }
    EXPECT_EQ(count_in_log(sighup_line), 0u) << "records went to stderr too";
}

}  // namespace
