// The try-out client (tallyd-try) against the daemon as scripts/run starts it: what it prints
// reads back into the messages the daemon sent, and what it sent is stored.

#include <google/protobuf/text_format.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/filesystem/operations.hpp>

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

// The result holds both output streams and the status; args come after the program name, which is
// argv[0]. The long timeout leaves room for a whole session with the daemon.
test::command_result_t run_try(const std::vector<std::string>& args) {
    test::command_options_t run;
    run.program = TALLYD_TRY;
    run.argv = {TALLYD_TRY};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.timeout = std::chrono::seconds(120);
    return test::run_command(run);
}

// Text that does not parse is recorded as a failure together with the text, but the test goes on
// with whatever was read. The type defaults to what the daemon sends; sent_requests names the
// client type itself.
template <typename Message = ty::ServerMessage>
Message parsed(const std::string& text) {
    Message message;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
    return message;
}

const std::string usage =
    "usage: tallyd-try FOLDER\n"
    "       tallyd-try CLIENT_SOCKET POSTD_SOCKET\n";

// What tallyd-try printed as sent on the client socket, in order: every line "  --> " of a
// client message (the PostD notifications are the lines of the "Sending" section).
std::vector<ty::ClientMessage> sent_requests(const std::string& out) {
    std::vector<ty::ClientMessage> messages;
    std::istringstream lines(out);
    // True while the lines belong to a "Sending" section. Those arrows carry PostD notifications,
    // which are not client messages and must not be parsed as such.
    bool postd = false;
    for (std::string line; std::getline(lines, line);) {
        // A line without indentation, an empty one included, starts a new section and decides the
        // flag anew. Searching backwards from position 0 can match only at the start of the line,
        // so this is a prefix test.
        if (line.rfind("  ", 0) != 0)
            postd = line.rfind("Sending ", 0) == 0;
        else if (!postd && line.rfind("  --> ", 0) == 0)
            messages.push_back(parsed<ty::ClientMessage>(line.substr(6)));
    }
    return messages;
}

// What tallyd-try printed as received, in order: a notification on the line of its arrow
// ("  <-- "), a reply on the indented lines below a bare one.
std::vector<ty::ServerMessage> received_messages(const std::string& out) {
    std::vector<ty::ServerMessage> messages;
    std::istringstream lines(out);
    // Has a value while a reply is open, even before its first line has come, so an empty reply is
    // told apart from no reply at all.
    std::optional<std::string> reply;
    for (std::string line; std::getline(lines, line);) {
        // Just four spaces are cut, which keeps the deeper indentation of nested fields. A bare
        // arrow followed by "    a: 1" and "    b: 2" collects "a: 1" and "b: 2" as two lines of
        // one message.
        if (reply && line.rfind("    ", 0) == 0) {
            *reply += line.substr(4) + "\n";
            continue;
        }
        // Any other line closes the open reply. The same line is then examined below, because it
        // may itself be the arrow of the next message.
        if (reply)
            messages.push_back(parsed(*reply));
        reply.reset();
        // The bare arrow has no space after it; with a space and text it is a notification
        // complete on one line.
        if (line == "  <--")
            reply.emplace();
        else if (line.rfind("  <-- ", 0) == 0)
            messages.push_back(parsed(line.substr(6)));
    }
    // Output may end inside a reply, with no later line to close it.
    if (reply)
        messages.push_back(parsed(*reply));
    return messages;
}

// Follows one session through the printed output: the reply that confirms the subscription, three
// announcements, the events loaded back and their report. The six messages are checked by
// position, so their order is part of the expectation.
TEST(try_client_test, shows_its_events_announced_loaded_back_and_reported) {
    test::temp_dir_t dir;
    const std::string folder = dir / "try-out";
    test::daemon_process_t stand_in(test::try_out_options(folder, dir / "stderr.log"));
    ASSERT_TRUE(test::try_out_ready(stand_in, folder)) << stand_in.log();

    const test::command_result_t result = run_try({folder});
    ASSERT_EQ(result.status, 0) << result.err << result.out;
    EXPECT_EQ(result.err, "");
    const std::vector<ty::ServerMessage> received = received_messages(result.out);
    // The checks below index up to received[5], so a wrong count has to stop the test here.
    ASSERT_EQ(received.size(), 6u) << result.out;

    // Every request on the client socket is printed, the one that shows the subscription in
    // place too, and each reply carries the serial of one of them.
    const std::vector<ty::ClientMessage> requests = sent_requests(result.out);
    ASSERT_EQ(requests.size(), 4u) << result.out;
    EXPECT_EQ(requests[0].tag(), ty::ClientMessage::SUBSCRIBE_TO_EVENTS);
    EXPECT_EQ(requests[1].tag(), ty::ClientMessage::LOAD_EVENT_IDS_REQUEST);
    EXPECT_EQ(requests[2].tag(), ty::ClientMessage::LOAD_EVENTS_REQUEST);
    EXPECT_EQ(requests[3].tag(), ty::ClientMessage::LOAD_EVENT_REPORT_REQUEST);
    const ty::ServerMessage& confirmed = received[0];
    EXPECT_EQ(confirmed.tag(), ty::ServerMessage::LOAD_EVENT_IDS_RESPONSE);
    // The subscription is paired with no reply of its own among the six messages; the answer to
    // the request sent after it comes first.
    EXPECT_EQ(confirmed.serial(), requests[1].serial());

    std::vector<std::string> senders;
    // Positions 1 to 3 are the announcements, each with a single event. The inner size check
    // guards the access to events(0).
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(received[i].tag(), ty::ServerMessage::EVENTS_ADDED);
        ASSERT_EQ(received[i].events_size(), 1);
        senders.push_back(received[i].events(0).GetExtension(ty::mail_event).mail_from());
    }
    EXPECT_EQ(senders, (std::vector<std::string>{"alice@example.org", "alice@example.org",
                                                 "mallory@example.com"}));
    EXPECT_TRUE(received[3].events(0).is_incident());

    // The announced events again, newest first.
    const ty::ServerMessage& loaded = received[4];
    EXPECT_EQ(loaded.tag(), ty::ServerMessage::LOAD_EVENTS_RESPONSE);
    EXPECT_EQ(loaded.serial(), requests[2].serial());
    ASSERT_EQ(loaded.events_size(), 3);
    // Reverses the order: loaded event 0 must equal received[3], and loaded event 2 must equal
    // received[1]. The debug text covers all set fields, so the stored copy must match what was
    // announced.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(loaded.events(i).ShortDebugString(),
                  received[3 - i].events(0).ShortDebugString());

    const ty::ServerMessage& report = received[5];
    EXPECT_EQ(report.tag(), ty::ServerMessage::LOAD_EVENT_REPORT_RESPONSE);
    EXPECT_EQ(report.serial(), requests[3].serial());
    ASSERT_TRUE(report.report().HasExtension(ty::mail_report)) << result.out;
    const ty::MailEventReport& mail = report.report().GetExtension(ty::mail_report);
    // Two accepted and one rejected message account for the three events sent.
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
    // A new connection, opened after both runs have ended, counts what the daemon kept: three
    // events from each run make six.
    test::client_peer_t client(folder + "/client.sock");
    EXPECT_EQ(client.request(test::load_ids_request()).event_ids_size(), 6);

    stand_in.signal(SIGINT);
    EXPECT_EQ(stand_in.wait_exit(), std::optional<int>(0)) << stand_in.log();
}

// Status 2 means the command line was wrong and 1 that a connection failed. Standard error is
// compared whole, so the usage must follow an unknown option and must not follow a connection
// error.
TEST(try_client_test, refuses_a_wrong_command_line_and_names_a_socket_it_cannot_reach) {
    test::temp_dir_t dir;
    // Never created, so connecting to a socket below it fails with "No such file or directory".
    const std::string nothing = dir / "nothing";
    struct case_t {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // In the case with "--verbose" the folder does not exist either, yet the option is what gets
    // reported: arguments are checked before any connection. A lone "-" counts as an unknown
    // option too.
    const case_t cases[] = {
        {{}, 2, usage},
        {{"a", "b", "c"}, 2, usage},
        {{"-x"}, 2, "tallyd-try: unknown option -x\n" + usage},
        {{nothing, "--verbose"}, 2, "tallyd-try: unknown option --verbose\n" + usage},
        {{"-"}, 2, "tallyd-try: unknown option -\n" + usage},
        {{nothing},
         1,
         "tallyd-try: connect " + nothing + "/client.sock: No such file or directory\n"},
        // After "--" a name that starts with '-' is a folder.
        {{"--", "-h"}, 1, "tallyd-try: connect -h/client.sock: No such file or directory\n"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const test::command_result_t result = run_try(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
    }
}

TEST(try_client_test, help_prints_the_usage_without_connecting) {
    test::temp_dir_t dir;
    const std::string folder = dir / "try-out";
    // Must exist before the acceptors below bind their socket files in it.
    boost::filesystem::create_directory(folder);
    // Both sockets listen: a connection attempt would be waiting in one of them.
    boost::asio::io_context io;
    using stream = boost::asio::local::stream_protocol;
    stream::acceptor client(io, stream::endpoint(folder + "/client.sock"));
    stream::acceptor postd(io, stream::endpoint(folder + "/postd.sock"));
    // Makes accept return would_block at once when no connection is waiting; a blocking accept
    // would hang the test in the expected case.
    client.non_blocking(true);
    postd.non_blocking(true);

    // Help wins wherever it stands, also beside arguments that would otherwise lead to a
    // connection.
    const std::vector<std::vector<std::string>> cases = {
        {"--help"},
        {"-h"},
        {folder, "--help"},
        {"-h", folder + "/client.sock", folder + "/postd.sock"},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const test::command_result_t result = run_try(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        // The usage has to open the output; more explanation follows it.
        EXPECT_EQ(result.out.rfind(usage, 0), 0u) << result.out;
        EXPECT_NE(result.out.find("Every message sent (-->) and received (<--) is printed"),
                  std::string::npos)
            << result.out;
        // A connection to a listening local socket is queued until it is accepted, even if the
        // client has ended since. Looking after the run therefore still finds it.
        for (stream::acceptor* acceptor : {&client, &postd}) {
            boost::system::error_code error;
            stream::socket peer(io);
            acceptor->accept(peer, error);
            EXPECT_EQ(error, boost::asio::error::would_block) << "tallyd-try connected";
        }
    }
}

}  // namespace
