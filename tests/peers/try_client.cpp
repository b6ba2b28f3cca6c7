// A first client of a running daemon, for trying it out by hand after scripts/run:
//
//   tallyd-try FOLDER
//   tallyd-try CLIENT_SOCKET POSTD_SOCKET
//   tallyd-try --help
//
// subscribes on the client socket, sends three sample mail events to the PostD socket, shows
// what the subscription announces, loads the events back and asks a small report on them. Every
// message it sends (-->) or receives (<--) is printed in protocol-buffer text form: on one line,
// or, for a reply, on the indented lines below its arrow. FOLDER is the one scripts/run was given
// (or made); its client.sock and postd.sock are used. Ends with 0; 1 when a socket cannot be
// reached, the daemon closes a connection or does not answer in time, or a reply or
// notification reports an error; 2 on a wrong command line.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "event.pb.h"
#include "event_report.pb.h"
#include "support/client_peer.h"
#include "support/client_requests.h"
#include "support/mail_events.h"
#include "support/postd_peer.h"
#include "tallyd_client_ipc.pb.h"

namespace {

constexpr auto answer_time = std::chrono::seconds(20);

constexpr const char* usage =
    "usage: tallyd-try FOLDER\n"
    "       tallyd-try CLIENT_SOCKET POSTD_SOCKET\n";

constexpr const char* description =
    "\n"
    "Tries out a running orvan-tallyd: subscribes on its client socket, sends three sample mail\n"
    "events to its PostD socket, shows what the subscription announces, loads the events back\n"
    "and asks a report on them. Every message sent (-->) and received (<--) is printed.\n"
    "FOLDER is the folder of scripts/run, holding client.sock and postd.sock.\n";

// An ordinary mail and a spam from one sender, and an infected mail rejected from another, all
// within the last two seconds of `now`.
std::vector<ty::MailEvent> sample_events(std::uint64_t now) {
    ty::MailEvent ordinary = test::mail_event(now - 2);
    ordinary.set_mail_from("alice@example.org");
    ordinary.set_rcpt_to(0, "bob@example.net");
    ordinary.set_size(2048);

    ty::MailEvent spam = test::mail_event(now - 1);
    spam.set_mail_from("alice@example.org");
    spam.set_rcpt_to(0, "carol@example.net");
    spam.set_size(4096);
    test::set_spam_report(spam, ov::VR_SPAM, 150, "BAYES_99");

    ty::MailEvent infected = test::mail_event(now);
    infected.set_milter_status(ty::MailEvent::MILTER_REJECT);
    infected.set_mail_from("mallory@example.com");
    infected.set_rcpt_to(0, "bob@example.net");
    infected.set_size(8192);
    infected.set_incident_text("infected attachment");
    test::add_virus(test::add_scanned_part(infected, "2", "application/zip", "invoice.zip"),
                    ov::SE_KNOWN_VIRUS, "EICAR-Test");
    return {ordinary, spam, infected};
}

// The mail report of a time range: the totals, the senders by address, the threats found.
ty::ClientMessage report_request(std::uint64_t from, std::uint64_t to) {
    ty::ClientMessage message;
    message.set_tag(ty::ClientMessage::LOAD_EVENT_REPORT_REQUEST);
    ty::EventReportFilter& filter = *message.mutable_report_filter();
    filter.set_from_timestamp(from);
    filter.set_to_timestamp(to);
    ty::MailEventReportFilter& mail = *filter.MutableExtension(ty::mail_report_filter);
    mail.set_load_total_stat(true);
    // The sender list needs a switch that says by what: here by address.
    mail.set_load_sender_stat(true);
    mail.set_load_email_stat(true);
    mail.set_load_top_threat_stat(true);
    return message;
}

void sent(const google::protobuf::Message& message) {
    std::cout << "  --> " << message.ShortDebugString() << "\n";
}

void received(const ty::ServerMessage& message) {
    std::cout << "  <-- " << message.ShortDebugString() << "\n";
}

void received_reply(const ty::ServerMessage& reply) {
    std::cout << "  <--\n";
    std::istringstream text(reply.DebugString());
    for (std::string line; std::getline(text, line);)
        std::cout << "    " << line << "\n";
}

// Sends `message` with `serial` and prints it and its reply, and every notification that comes
// before the reply; throws when the reply carries an error.
ty::ServerMessage ask(test::client_peer_t& client, ty::ClientMessage message,
                      std::uint64_t serial) {
    message.set_serial(serial);
    sent(message);
    client.send(message);
    const auto deadline = std::chrono::steady_clock::now() + answer_time;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const ty::ServerMessage reply =
            client.receive(std::max(left, std::chrono::milliseconds(1)));
        if (!reply.has_serial() || reply.serial() != serial) {
            received(reply);
            continue;
        }
        received_reply(reply);
        if (reply.has_error())
            throw std::runtime_error(ty::ServerMessage::ServerMessageTag_Name(reply.tag()) +
                                     " carries an error");
        return reply;
    }
}

void try_out(const std::string& client_socket, const std::string& postd_socket) {
    std::cout << "Subscribing on " << client_socket << "\n";
    test::client_peer_t client(client_socket);
    sent(test::subscribe_request());
    client.send(test::subscribe_request());
    // A subscription is not acknowledged, but a connection's requests are handled in order: once
    // a request sent after it is answered, it is in place. This one asks for the ids of one
    // second at the epoch's start, which is an empty reply.
    ty::EventFilter nothing;
    nothing.set_from_timestamp(1);
    nothing.set_to_timestamp(1);
    ask(client, test::load_ids_request(nothing), 1);

    const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    const std::vector<ty::MailEvent> events = sample_events(now);
    std::cout << "Sending " << events.size() << " mail events to " << postd_socket << "\n";
    test::postd_peer_t postd(postd_socket);
    for (const ty::MailEvent& event : events) {
        sent(test::postd_notification(event));
        postd.send(event);
    }

    std::cout << "What the subscriber sees\n";
    for (std::size_t added = 0; added < events.size();) {
        const ty::ServerMessage notification = client.receive(answer_time);
        received(notification);
        if (notification.tag() == ty::ServerMessage::EVENTS_ALARM)
            throw std::runtime_error("the store reported an error; the daemon's log says more");
        if (notification.tag() == ty::ServerMessage::EVENTS_ADDED)
            added += static_cast<std::size_t>(notification.events_size());
    }

    std::cout << "Loading them back, newest first\n";
    ty::EventFilter range;
    range.set_from_timestamp(now - 2);
    range.set_to_timestamp(now);
    ask(client, test::load_by_filter(10, range), 2);

    std::cout << "A report on them\n";
    ask(client, report_request(now - 2, now), 3);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> paths;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_end || arg.empty() || arg[0] != '-') {
            paths.push_back(arg);
        } else if (arg == "--") {
            options_end = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << usage << description;
            return 0;
        } else {
            std::cerr << "tallyd-try: unknown option " << arg << "\n" << usage;
            return 2;
        }
    }
    if (paths.size() != 1 && paths.size() != 2) {
        std::cerr << usage;
        return 2;
    }
    try {
        if (paths.size() == 1)
            try_out(paths[0] + "/client.sock", paths[0] + "/postd.sock");
        else
            try_out(paths[0], paths[1]);
    } catch (const std::exception& e) {
        std::cout << std::flush;
        std::cerr << "tallyd-try: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
