// A first client of a running daemon, for trying it out by hand after scripts/run:
//
//   tallyd-try FOLDER
//   tallyd-try CLIENT_SOCKET POSTD_SOCKET
//
// subscribes on the client socket, sends three sample mail events to the PostD socket, shows
// what the subscription announces, loads the events back and asks a small report on them. Every
// message it sends (-->) or receives (<--) is printed in protocol-buffer text form: on one line,
// or, for a reply, on the indented lines below its arrow. FOLDER is the one scripts/run was given
// (or made); its client.sock and postd.sock are used. Ends with 0; 1 when a socket cannot be
// reached, the daemon closes a connection or does not answer in time, or a reply or
// notification reports an error; 2 on a wrong command line.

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

// Sends `message` with `serial` and prints it and its reply; throws when the reply carries an
// error.
ty::ServerMessage ask(test::client_peer_t& client, ty::ClientMessage message,
                      std::uint64_t serial) {
    message.set_serial(serial);
    sent(message);
    const ty::ServerMessage reply = client.request(message, serial, answer_time);
    received_reply(reply);
    if (reply.has_error())
        throw std::runtime_error(ty::ServerMessage::ServerMessageTag_Name(reply.tag()) +
                                 " carries an error");
    return reply;
}

void try_out(const std::string& client_socket, const std::string& postd_socket) {
    std::cout << "Subscribing on " << client_socket << "\n";
    test::client_peer_t client(client_socket);
    sent(test::subscribe_request());
    client.subscribe(answer_time);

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
    ask(client, test::load_by_filter(10, range), 1);

    std::cout << "A report on them\n";
    ask(client, report_request(now - 2, now), 2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: tallyd-try FOLDER\n"
                     "       tallyd-try CLIENT_SOCKET POSTD_SOCKET\n";
        return 2;
    }
    const std::string first = argv[1];
    try {
        if (argc == 2)
            try_out(first + "/client.sock", first + "/postd.sock");
        else
            try_out(first, argv[2]);
    } catch (const std::exception& e) {
        std::cout << std::flush;
        std::cerr << "tallyd-try: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
