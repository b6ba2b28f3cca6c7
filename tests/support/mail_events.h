#pragma once

// The mail events of the tests and benchmarks, built from one base and a few pieces: a test names
// the kind of mail it needs, and what sets each field is written once, here.

#include <cstdint>
#include <random>
#include <string>

#include "event.pb.h"
#include "scan_report.pb.h"
#include "spam_report.pb.h"
#include "tallyd_postd_ipc.pb.h"

namespace test {

// Pieces

// Only the required fields: scanned by the MILTER interface at scan_start.
inline ty::MailEvent bare_mail_event(std::uint64_t scan_start) {
    ty::MailEvent event;
    event.set_interface(ty::MailEvent::MILTER);
    event.set_scan_start(scan_start);
    return event;
}

// A MIME part whose scan report covers `object`; returns the report, to add viruses to.
inline ov::ScanReport& add_scanned_part(ty::MailEvent& event, const std::string& path,
                                        const std::string& content_type,
                                        const std::string& object) {
    ty::MailEvent::MimePart* part = event.add_mime_part();
    part->set_path(path);
    part->set_content_type(content_type);
    ov::ScanReport* report = part->mutable_scan_report();
    report->set_object(object);
    return *report;
}

inline void add_virus(ov::ScanReport& report, ov::VirusType type, const std::string& name) {
    ov::Virus* virus = report.add_virus();
    virus->set_type(type);
    virus->set_name(name);
}

inline void set_spam_report(ty::MailEvent& event, ov::SpamState state, std::int64_t score,
                            const std::string& details, const std::string& version = "1") {
    ov::SpamReport* spam = event.mutable_spam_report();
    spam->mutable_score()->set_state(state);
    spam->mutable_score()->set_score(score);
    spam->set_details(details);
    spam->set_version(version);
}

// Kinds of mail

// A mail as PostD reports most of them: accepted, from one sender to one recipient.
inline ty::MailEvent mail_event(std::uint64_t scan_start = 1000) {
    ty::MailEvent event = bare_mail_event(scan_start);
    event.set_milter_status(ty::MailEvent::MILTER_ACCEPT);
    event.set_mail_from("sender@example.org");
    event.add_rcpt_to("rcpt@example.org");
    return event;
}

// An incident whose text is `text_bytes` bytes long, to make the event as large as a test needs.
inline ty::MailEvent incident_mail_event(std::uint64_t scan_start = 1000,
                                         std::size_t text_bytes = 10) {
    ty::MailEvent event = mail_event(scan_start);
    event.set_incident_text(std::string(text_bytes, 'x'));
    return event;
}

// An ordinary mail with `padding` bytes of varied text in its message id: nothing along the way
// could shrink them, and the mail is no incident.
inline ty::MailEvent padded_mail_event(std::uint64_t scan_start, std::size_t padding = 0) {
    ty::MailEvent event = mail_event(scan_start);
    if (padding != 0) {
        std::string text(padding, 'x');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>('a' + (i * 7919 + scan_start) % 26);
        event.set_message_id(text);
    }
    return event;
}

// An incident with rows below the event (a part, its scan report, a virus), so that deleting it
// must cascade; `text_bytes` of incident text set its size.
inline ty::MailEvent infected_mail_event(std::uint64_t scan_start, std::size_t text_bytes) {
    ty::MailEvent event = incident_mail_event(scan_start, text_bytes);
    event.set_size(1000);
    add_virus(add_scanned_part(event, "1", "text/plain", "body"), ov::SE_KNOWN_VIRUS, "Test.Virus");
    return event;
}

// A mail from one address to another with its sender host, message id and a text part, as the
// end-to-end tests send them; `incident` fills the incident text.
inline ty::MailEvent addressed_mail_event(const std::string& from, const std::string& to,
                                          std::uint64_t scan_start, std::uint64_t size = 1000,
                                          bool incident = false) {
    ty::MailEvent event = mail_event(scan_start);
    event.set_sender_hostname("mx.example.org");
    event.set_sender_ip("192.0.2.7");
    event.set_mail_from(from);
    event.set_rcpt_to(0, to);
    event.set_size(size);
    event.set_message_id("<" + std::to_string(scan_start) + "@example.org>");
    if (incident)
        event.set_incident_text("infected attachment");
    ty::MailEvent::MimePart* part = event.add_mime_part();
    part->set_path("1");
    part->set_content_type("text/plain");
    part->set_decoded_part_size(size);
    return event;
}

// A mail that is easy to recognise by its number, with enough rows below it (two recipients, two
// MIME parts, a scan report with a virus, a URL, a spam report) to show a partly written event.
inline ty::MailEvent numbered_mail_event(std::uint64_t n) {
    const std::string number = std::to_string(n);
    ty::MailEvent event = mail_event(1700000000 + n);
    event.set_mail_from("sender" + number + "@example.org");
    event.set_rcpt_to(0, "first" + number + "@example.com");
    event.add_rcpt_to("second" + number + "@example.com");
    event.set_size(1000 + n);
    event.set_message_id("<" + number + "@example.org>");
    set_spam_report(event, ov::SpamState(1), static_cast<std::int64_t>(n % 200),
                    "details " + number);
    for (int i = 0; i < 2; ++i) {
        ov::ScanReport& report =
            add_scanned_part(event, std::to_string(i + 1), i ? "application/zip" : "text/plain",
                             "object " + number + "/" + std::to_string(i));
        if (i)
            add_virus(report, ov::VirusType(1), "Test.Virus." + number);
        ty::MailEvent::Url* url = event.mutable_mime_part(i)->add_url();
        url->set_url("http://example.net/" + number);
        url->set_host("example.net");
    }
    return event;
}

// What the store does not keep of a scan report is set too, to show that it is left out.
inline void fill_scan_report(ov::ScanReport& report, const std::string& object) {
    report.set_object(object);
    report.set_size(object.size() * 100);
    report.set_compressed_size(7);
    report.set_cloud(true);
    report.add_log("log line");
    report.add_packer_type(3);
    report.set_archive_type(2);
    report.set_se_version("se");
    report.set_core_engine_version("core");
    report.set_virus_records(9);
    report.set_base_stamp(10);
    report.set_fork_pid(11);
}

// Everything a mail event can carry, fields the store does not keep included: a tree of four
// scan reports below one part, URLs, sandbox tasks, and a second part without a report.
inline ty::MailEvent every_field_mail_event() {
    ty::MailEvent m = bare_mail_event(1700000000);
    m.set_incident_text("Infected attachment");
    m.set_interface(ty::MailEvent::SMTP);
    m.set_milter_status(ty::MailEvent::MILTER_REJECT);
    m.set_repacked(true);
    m.set_sender_hostname("mx.example.org");
    m.set_sender_ip("192.0.2.7");
    m.set_mail_from("alice@example.org");
    m.add_rcpt_to("bob@example.net");
    m.add_rcpt_to("carol@example.net");
    m.set_size(123456);
    m.set_message_id("<id@example.org>");
    m.set_error_message("partial scan");
    m.set_smtp_status(ty::MailEvent::SMTP_TEMPFAIL);
    m.set_bcc_status(ty::MailEvent::BCC_DISCARD);
    set_spam_report(m, ov::VR_PHISHING, -42, "rules: X", "9.1");

    ov::ScanReport& root = add_scanned_part(m, "1.2", "application/zip", "");
    ty::MailEvent::MimePart* part = m.mutable_mime_part(0);
    part->set_decoded_part_size(4096);
    part->set_attachment_name("invoice.zip");
    fill_scan_report(root, "invoice.zip");
    root.mutable_archive()->set_type(ov::SE_ARCHIVE);
    root.mutable_archive()->set_name("zip");
    root.set_error(ov::SE_ARCH_INCOMPLETE);
    root.set_cured(false);
    root.set_cured_by_deletion(true);
    root.set_boot(false);
    root.set_heuristic_analysis(true);
    root.set_scan_timeout_ms(30000);
    root.set_compression_ratio(12);
    root.set_core_fingerprint("fp");
    root.set_new_path("/quarantine/1");
    root.set_user_time(0.5);
    root.set_system_time(0.125);
    root.add_packer("UPX");
    root.add_packer("ASPack");
    // Two items, the first with an item of its own.
    ov::ScanReport* first = root.add_item();
    fill_scan_report(*first, "invoice.zip/a.exe");
    add_virus(*first, ov::SE_KNOWN_VIRUS, "EICAR-Test");
    add_virus(*first, ov::SE_RISKWARE, "Risky");
    ov::ScanReport* nested = first->add_item();
    fill_scan_report(*nested, "invoice.zip/a.exe/payload");
    nested->mutable_archive()->set_type(ov::SE_CONTAINER);
    nested->mutable_archive()->set_name("");
    nested->add_packer("MEW");
    ov::ScanReport* second = root.add_item();
    fill_scan_report(*second, "invoice.zip/b.txt");
    second->set_error(ov::SE_ENGINE_ERROR);

    ty::MailEvent::Url* url = part->add_url();
    url->set_url("http://bad.example/x");
    url->set_host("bad.example");
    url->add_category(ov::UC_ADULT_CONTENT);
    url->add_category(ov::UC_SOCIAL_NETWORKS);
    ty::MailEvent::Url* plain = part->add_url();
    plain->set_url("http://plain.example/");
    plain->set_host("plain.example");

    ty::MailEvent::MireloTask* task = part->add_mirelo_task();
    task->set_platform("win10");
    task->set_verdict("malware.trojan");
    task->set_maliciousness(87);
    task->set_error(false);
    ty::MailEvent::MireloTask* bare = part->add_mirelo_task();
    bare->set_platform("linux");
    bare->set_verdict("clean");

    ty::MailEvent::MimePart* text = m.add_mime_part();
    text->set_path("1.1");
    text->set_content_type("text/plain");
    return m;
}

// The realistic mail PostD sends for most mails, as the benchmarks measure it: two recipients,
// three MIME parts each with a scan report, two URLs, a spam report.
inline ty::MailEvent full_mail_event(std::uint64_t n) {
    ty::MailEvent event = mail_event(1700000000 + n);
    event.set_sender_hostname("mx" + std::to_string(n % 40) + ".sender.example.net");
    event.set_sender_ip("192.0.2." + std::to_string(n % 250));
    event.set_mail_from("user" + std::to_string(n % 500) + "@domain" + std::to_string(n % 50) +
                        ".example.org");
    event.set_rcpt_to(0, "alice" + std::to_string(n % 300) + "@corp.example.com");
    event.add_rcpt_to("bob" + std::to_string(n % 200) + "@branch" + std::to_string(n % 7) +
                      ".example.com");
    event.set_size(20000 + (n * 7919) % 500000);
    event.set_message_id("<" + std::to_string(n) + ".abcdef@sender.example.net>");
    set_spam_report(event, ov::SpamState(1), static_cast<std::int64_t>((n * 37) % 200),
                    "BAYES_50=0.8,HTML_MESSAGE=0.001,RCVD_IN_DNSWL_NONE=-0.0001", "4.0.0");
    const char* paths[] = {"1", "2", "2.1"};
    const char* types[] = {"text/plain", "text/html", "application/zip"};
    for (int i = 0; i < 3; ++i) {
        ov::ScanReport& report = add_scanned_part(
            event, paths[i], types[i], "/var/spool/postd/" + std::to_string(n) + "/" + paths[i]);
        ty::MailEvent::MimePart* part = event.mutable_mime_part(i);
        part->set_decoded_part_size(1000 + 512 * i);
        if (i == 2)
            part->set_attachment_name("invoice-" + std::to_string(n) + ".zip");
        report.set_size(1000 + 512 * i);
        report.set_scan_timeout_ms(0);
        report.set_user_time(0.002);
        report.set_system_time(0.001);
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

// Only the required fields, from the SMTP interface.
inline ty::MailEvent minimal_mail_event(std::uint64_t n) {
    ty::MailEvent event = bare_mail_event(1700000000 + n);
    event.set_interface(ty::MailEvent::SMTP);
    return event;
}

// First and last scan_start of the population: 30 days.
constexpr std::uint64_t population_from = 1700000000;
constexpr std::uint64_t population_span = 30 * 86400;

// A varied mail for a stored population: statuses, senders and recipients from pools, one mail
// in ten infected (some with two viruses of different types), one in twenty with sandbox tasks,
// spam scores spread over 0..199.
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
        // One draw after the other: the order of a call's arguments is not fixed.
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

// The frame PostD writes for one event.
inline ty::PostD2TallyDMessage postd_notification(const ty::MailEvent& event) {
    ty::PostD2TallyDMessage message;
    message.set_tag(ty::PostD2TallyDMessage::EVENT_NOTIFICATION);
    *message.mutable_event() = event;
    return message;
}

}  // namespace test
