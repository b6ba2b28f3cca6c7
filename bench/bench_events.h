#pragma once

// Mail events for the benchmarks: the realistic one PostD sends for most mails, the minimal
// one, and a varied population for the load and report measurements.

#include <cstdint>
#include <random>
#include <string>

#include "event.pb.h"
#include "scan_report.pb.h"
#include "spam_report.pb.h"

namespace bench {

// Two recipients, three MIME parts each with a scan report, two URLs, a spam report.
inline ty::MailEvent full_mail_event(std::uint64_t n) {
    ty::MailEvent event;
    event.set_interface(ty::MailEvent::MILTER);
    event.set_scan_start(1700000000 + n);
    event.set_milter_status(ty::MailEvent::MILTER_ACCEPT);
    event.set_sender_hostname("mx" + std::to_string(n % 40) + ".sender.example.net");
    event.set_sender_ip("192.0.2." + std::to_string(n % 250));
    event.set_mail_from("user" + std::to_string(n % 500) + "@domain" + std::to_string(n % 50) +
                        ".example.org");
    event.add_rcpt_to("alice" + std::to_string(n % 300) + "@corp.example.com");
    event.add_rcpt_to("bob" + std::to_string(n % 200) + "@branch" + std::to_string(n % 7) +
                      ".example.com");
    event.set_size(20000 + (n * 7919) % 500000);
    event.set_message_id("<" + std::to_string(n) + ".abcdef@sender.example.net>");
    ov::SpamReport* spam = event.mutable_spam_report();
    spam->mutable_score()->set_state(ov::SpamState(1));
    spam->mutable_score()->set_score(static_cast<std::int64_t>((n * 37) % 200));
    spam->set_details("BAYES_50=0.8,HTML_MESSAGE=0.001,RCVD_IN_DNSWL_NONE=-0.0001");
    spam->set_version("4.0.0");
    const char* paths[] = {"1", "2", "2.1"};
    const char* types[] = {"text/plain", "text/html", "application/zip"};
    for (int i = 0; i < 3; ++i) {
        ty::MailEvent::MimePart* part = event.add_mime_part();
        part->set_path(paths[i]);
        part->set_content_type(types[i]);
        part->set_decoded_part_size(1000 + 512 * i);
        if (i == 2)
            part->set_attachment_name("invoice-" + std::to_string(n) + ".zip");
        ov::ScanReport* report = part->mutable_scan_report();
        report->set_object(std::string("/var/spool/postd/") + std::to_string(n) + "/" + paths[i]);
        report->set_size(1000 + 512 * i);
        report->set_scan_timeout_ms(0);
        report->set_user_time(0.002);
        report->set_system_time(0.001);
        if (i == 1) {
            ty::MailEvent::Url* url = part->add_url();
            url->set_url("https://shop.example.com/offer?id=" + std::to_string(n));
            url->set_host("shop.example.com");
            url->add_category(ov::UrlCategory(3));
            url = part->add_url();
            url->set_url("http://tracker.example.net/p.gif");
            url->set_host("tracker.example.net");
            url->add_category(ov::UrlCategory(12));
        }
    }
    return event;
}

// Only the required fields.
inline ty::MailEvent minimal_mail_event(std::uint64_t n) {
    ty::MailEvent event;
    event.set_interface(ty::MailEvent::SMTP);
    event.set_scan_start(1700000000 + n);
    return event;
}

// First and last scan_start of the population: 30 days.
constexpr std::uint64_t population_from = 1700000000;
constexpr std::uint64_t population_span = 30 * 86400;

// A varied mail for the stored population: statuses, senders and recipients from pools, one
// mail in ten infected (some with two viruses of different types), one in twenty with
// sandbox tasks, spam scores spread over 0..199.
inline ty::MailEvent population_mail_event(std::uint64_t n, std::uint64_t total) {
    std::mt19937_64 random(n);
    ty::MailEvent event = full_mail_event(random());
    event.set_scan_start(population_from + n * population_span / (total ? total : 1));
    switch (random() % 10) {
        case 0:
            event.set_milter_status(ty::MailEvent::MILTER_REJECT);
            break;
        case 1:
            event.set_milter_status(ty::MailEvent::MILTER_DISCARD);
            break;
        case 2:
            event.clear_milter_status();
            event.set_interface(ty::MailEvent::SMTP);
            event.set_smtp_status(ty::MailEvent::SMTP_TEMPFAIL);
            break;
        default:
            break;
    }
    if (random() % 10 == 0) {
        ov::ScanReport* report = event.mutable_mime_part(2)->mutable_scan_report();
        ov::Virus* virus = report->add_virus();
        virus->set_type(ov::VirusType(1 + random() % 8));
        virus->set_name("Trojan.Generic." + std::to_string(random() % 300));
        if (random() % 3 == 0) {
            ov::ScanReport* item = report->add_item();
            item->set_object("invoice.exe");
            virus = item->add_virus();
            virus->set_type(ov::VirusType(1 + random() % 8));
            virus->set_name("Worm.Mail." + std::to_string(random() % 50));
        }
        event.set_incident_text("infected");
    }
    if (random() % 20 == 0) {
        ty::MailEvent::MireloTask* task = event.mutable_mime_part(2)->add_mirelo_task();
        task->set_platform(random() % 2 ? "win10" : "linux");
        const char* verdicts[] = {"malware.generic", "suspicious", "clean"};
        task->set_verdict(verdicts[random() % 3]);
        task->set_error(random() % 10 == 0);
    }
    return event;
}

}  // namespace bench
