// The try-out client (tallyd-try) against the daemon as scripts/run starts it: what it prints
// reads back into the messages the daemon sent, and what it sent is stored.

#include <google/protobuf/text_format.h>
#include <signal.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "event.pb.h"
#include "event_report.pb.h"
#include "support/client_peer.h"
#include "support/command.h"
#include "support/daemon_process.h"
#include "support/temp_dir.h"
#include "support/try_out.h"
#include "tallyd_client_ipc.pb.h"

namespace {

test::command_result_t run_try(const std::vector<std::string>& args) {
    test::command_options_t run;
    run.program = TALLYD_TRY;
    run.argv = {TALLYD_TRY};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.timeout = std::chrono::seconds(120);
    return test::run_command(run);
}

ty::ServerMessage parsed(const std::string& text) {
    ty::ServerMessage message;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
    return message;
}

// What tallyd-try printed as received, in order: a notification on the line of its arrow
// ("  <-- "), a reply on the indented lines below a bare one.
std::vector<ty::ServerMessage> received_messages(const std::string& out) {
    std::vector<ty::ServerMessage> messages;
    std::istringstream lines(out);
    std::optional<std::string> reply;
    for (std::string line; std::getline(lines, line);) {
        if (reply && line.rfind("    ", 0) == 0) {
            *reply += line.substr(4) + "\n";
            continue;
        }
        if (reply)
            messages.push_back(parsed(*reply));
        reply.reset();
        if (line == "  <--")
            reply.emplace();
        else if (line.rfind("  <-- ", 0) == 0)
            messages.push_back(parsed(line.substr(6)));
    }
    if (reply)
        messages.push_back(parsed(*reply));
    return messages;
}

TEST(try_client_test, shows_its_events_announced_loaded_back_and_reported) {
    test::temp_dir_t dir;
    const std::string folder = dir / "try-out";
    test::daemon_process_t stand_in(test::try_out_options(folder, dir / "stderr.log"));
    ASSERT_TRUE(test::try_out_ready(stand_in, folder)) << stand_in.log();

    const test::command_result_t result = run_try({folder});
    ASSERT_EQ(result.status, 0) << result.err << result.out;
    EXPECT_EQ(result.err, "");
    const std::vector<ty::ServerMessage> received = received_messages(result.out);
    ASSERT_EQ(received.size(), 5u) << result.out;

    std::vector<std::string> senders;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(received[i].tag(), ty::ServerMessage::EVENTS_ADDED);
        ASSERT_EQ(received[i].events_size(), 1);
        senders.push_back(received[i].events(0).GetExtension(ty::mail_event).mail_from());
    }
    EXPECT_EQ(senders, (std::vector<std::string>{"alice@example.org", "alice@example.org",
                                                 "mallory@example.com"}));
    EXPECT_TRUE(received[2].events(0).is_incident());

    // The announced events again, newest first.
    const ty::ServerMessage& loaded = received[3];
    EXPECT_EQ(loaded.tag(), ty::ServerMessage::LOAD_EVENTS_RESPONSE);
    EXPECT_EQ(loaded.serial(), 1u);
    ASSERT_EQ(loaded.events_size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(loaded.events(i).ShortDebugString(),
                  received[2 - i].events(0).ShortDebugString());

    const ty::ServerMessage& report = received[4];
    EXPECT_EQ(report.tag(), ty::ServerMessage::LOAD_EVENT_REPORT_RESPONSE);
    EXPECT_EQ(report.serial(), 2u);
    ASSERT_TRUE(report.report().HasExtension(ty::mail_report)) << result.out;
    const ty::MailEventReport& mail = report.report().GetExtension(ty::mail_report);
    EXPECT_EQ(mail.total_stat().accepted_messages(), 2u);
    EXPECT_EQ(mail.total_stat().rejected_messages(), 1u);
    EXPECT_EQ(mail.total_stat().spam_mails(), 1u);
    ASSERT_EQ(mail.sender_stat().email_size(), 2);
    EXPECT_EQ(mail.sender_stat().email(0).address(), "alice@example.org");
    EXPECT_EQ(mail.sender_stat().email(0).messages(), 2u);
    ASSERT_EQ(mail.top_threat_stat().item_size(), 1);
    EXPECT_EQ(mail.top_threat_stat().item(0).threat().name(), "EICAR-Test");

    // Given the two sockets instead of the folder, it adds three more.
    const test::command_result_t again = run_try({folder + "/client.sock", folder + "/postd.sock"});
    EXPECT_EQ(again.status, 0) << again.err << again.out;
    test::client_peer_t client(folder + "/client.sock");
    EXPECT_EQ(client.request(test::load_ids_request()).event_ids_size(), 6);

    stand_in.signal(SIGINT);
    EXPECT_EQ(stand_in.wait_exit(), std::optional<int>(0)) << stand_in.log();
}

TEST(try_client_test, refuses_a_wrong_command_line_and_names_a_socket_it_cannot_reach) {
    test::temp_dir_t dir;
    const std::string usage =
        "usage: tallyd-try FOLDER\n"
        "       tallyd-try CLIENT_SOCKET POSTD_SOCKET\n";
    const std::string nothing = dir / "nothing";
    struct case_t {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const case_t cases[] = {
        {{}, 2, usage},
        {{"a", "b", "c"}, 2, usage},
        {{nothing},
         1,
         "tallyd-try: connect " + nothing + "/client.sock: No such file or directory\n"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const test::command_result_t result = run_try(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
    }
}

}  // namespace
