/*
 * Stores hand-made mails in a fresh database and compares the reports computed over them with
 * expected ones worked out by hand. A test describes its mails in a short struct, which is turned
 * into protobuf events and inserted in one transaction. It then builds a filter that switches on
 * the wanted report parts, loads the report and checks it, either as a whole against protobuf text
 * or field by field. Whole-report comparison ignores the order of most lists, so tests that depend
 * on order check it separately. One test needs no database and looks only at the SQL text.
 */
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "event.pb.h"
#include "event_report.pb.h"
#include "store/report_list_sql.h"
#include "store/sqlite_database.h"
#include "support/event_ids.h"
#include "support/mail_events.h"
#include "support/temp_dir.h"
#include "tallyd_client_ipc.pb.h"

namespace {

using ty::store::sqlite_database_t;
using report_t = ty::MailEventReport;

// One mail of a fixture, in the few words the tests need.
struct mail_t {
    // The report range and the intervals select a mail by this value.
    std::uint64_t scan_start = 0;
    // The number is cast to MilterStatus: the fixtures expect 1 to be counted as accepted, 2 as
    // discarded and 3 as rejected.
    int milter = 0;  // 0: absent
    // Zero means absent here too. The value 4 is expected to count as tempfail in the totals when
    // there is no milter status.
    int smtp = 0;
    // Without a sender the mail still counts in the totals but appears in no sender address or
    // domain list.
    boost::optional<std::string> from;
    boost::optional<std::string> hostname;
    boost::optional<std::string> ip;
    std::vector<std::string> rcpt;
    // When absent, the mail adds 0 to the byte sums.
    boost::optional<std::uint64_t> size;
    // Signed, because scores below zero are stored and compared with the threshold as well.
    boost::optional<std::int64_t> spam_score;
    // Viruses (type, name) of the part's report; the second list goes into a nested item.
    std::vector<std::pair<ov::VirusType, std::string>> viruses;
    std::vector<std::pair<ov::VirusType, std::string>> nested_viruses;
    // Sandbox tasks: platform, verdict, error.
    std::vector<std::tuple<std::string, std::string, bool>> tasks;
};

// Sets only the fields the fixture names, so that an absent field is really absent in the event
// and not an explicit zero or empty string. The reports treat these differently, for instance by
// leaving a mail without a sender out of the sender lists.
ty::MailEvent to_event(const mail_t& m) {
    ty::MailEvent mail = test::bare_mail_event(m.scan_start);
    if (m.milter != 0) {
        mail.set_milter_status(static_cast<ty::MailEvent::MilterStatus>(m.milter));
    }
    if (m.smtp != 0) {
        mail.set_smtp_status(static_cast<ty::MailEvent::SmtpStatus>(m.smtp));
    }
    if (m.from) {
        mail.set_mail_from(*m.from);
    }
    if (m.hostname) {
        mail.set_sender_hostname(*m.hostname);
    }
    if (m.ip) {
        mail.set_sender_ip(*m.ip);
    }
    for (const auto& rcpt : m.rcpt) {
        mail.add_rcpt_to(rcpt);
    }
    if (m.size) {
        mail.set_size(*m.size);
    }
    if (m.spam_score) {
        // The verdict passed is VR_SPAM whatever the score. A mail with score 50 therefore carries
        // it too and is still not counted as spam at the default threshold: the score decides, not
        // the verdict.
        test::set_spam_report(mail, ov::VR_SPAM, *m.spam_score, "");
    }
    // Viruses and sandbox tasks both hang on a MIME part, so any of the three lists makes one part
    // necessary. A mail with none of them gets no scanned part from here.
    if (!m.viruses.empty() || !m.nested_viruses.empty() || !m.tasks.empty()) {
        ov::ScanReport& report =
            test::add_scanned_part(mail, "1", "application/octet-stream", "part");
        for (const auto& [type, name] : m.viruses) {
            test::add_virus(report, type, name);
        }
        // The nested item is made only when it has a virus to hold, one level below the part's own
        // report. It shows that threats inside a container are counted like those of the part
        // itself.
        if (!m.nested_viruses.empty()) {
            auto* item = report.add_item();
            item->set_object("part/inner");
            for (const auto& [type, name] : m.nested_viruses) {
                test::add_virus(*item, type, name);
            }
        }
        // Tasks belong to the MIME part and not to its scan report. Index 0 relies on the part
        // added above being the first of the mail.
        for (const auto& [platform, verdict, error] : m.tasks) {
            auto* task = mail.mutable_mime_part(0)->add_mirelo_task();
            task->set_platform(platform);
            task->set_verdict(verdict);
            task->set_error(error);
        }
    }
    return mail;
}

// Throws on text that does not parse, so a mistyped expectation ends the test instead of being
// compared half filled. Text that leaves out a required field is refused as well. Empty text gives
// an empty report, which stands for "no part present".
report_t parse_report(const std::string& text) {
    report_t report;
    if (!google::protobuf::TextFormat::ParseFromString(text, &report)) {
        throw std::invalid_argument("bad expected report: " + text);
    }
    return report;
}

// Lists without a defined order compare as sets; the interval series compare as lists.
void expect_same_report(const report_t& expected, const report_t& actual) {
    // Set comparison is the default for repeated fields; the loop below then exempts the interval
    // series, where the position of a number says which interval it belongs to. Going through the
    // descriptor also covers a field added to IntervalStat later.
    google::protobuf::util::MessageDifferencer differencer;
    differencer.set_repeated_field_comparison(google::protobuf::util::MessageDifferencer::AS_SET);
    for (const auto* field : {report_t::IntervalStat::descriptor()}) {
        for (int i = 0; i < field->field_count(); ++i) {
            differencer.TreatAsList(field->field(i));
        }
    }
    std::string differences;
    // Must be set before Compare, which fills the string. With the expected report as first
    // argument, "deleted" in the output means missing from the actual report and "added" means not
    // expected.
    differencer.ReportDifferencesToString(&differences);
    EXPECT_TRUE(differencer.Compare(expected, actual)) << differences;
    EXPECT_TRUE(actual.IsInitialized()) << actual.InitializationErrorString();
}

// True when no item is followed by one with a greater key. Equal neighbours pass, as do empty and
// one-item lists, so ties may come in either order.
template <typename Items, typename Key>
bool largest_first(const Items& items, Key key) {
    return std::is_sorted(items.begin(), items.end(),
                          [&key](const auto& a, const auto& b) { return key(a) > key(b); });
}

// Gives each test its own folder and an empty database, so event ids start afresh and no mail of
// another test falls into a range.
class report_test : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = std::make_unique<sqlite_database_t>(dir_ / "store.db");
        // SQLite then no longer waits for the disk to sync. Only a power failure or a system crash
        // could lose data by that, which does not matter for a file that one test uses.
        db_->update_statement("PRAGMA synchronous = OFF;")->execute();
    }

    // Inserts all mails in one transaction, in the order given. Event ids follow that order, and
    // the test of the event ids counts on it.
    void insert(const std::vector<mail_t>& mails) {
        db_->begin_transaction();
        for (const auto& mail : mails) {
            db_->insert_mail_event(to_event(mail));
        }
        db_->commit_transaction();
    }

    // Builds the common part of the filter and lets the callback fill the mail extension.
    // MutableExtension creates the extension even when the callback sets nothing, and that
    // matters: a filter without it is refused as an unsupported report type.
    static ty::EventReportFilter filter(
        std::uint64_t from, std::uint64_t to,
        const std::function<void(ty::MailEventReportFilter&)>& set) {
        ty::EventReportFilter filter;
        filter.set_from_timestamp(from);
        filter.set_to_timestamp(to);
        set(*filter.MutableExtension(ty::mail_report_filter));
        return filter;
    }

    // Uses EXPECT and not ASSERT because ASSERT can only be used in functions returning void. If
    // the extension is missing, GetExtension yields an empty default report and the caller's
    // checks go on. The result is returned by value since the whole report ends with this call.
    report_t mail_report(const ty::EventReportFilter& filter) {
        const ty::EventReport report = db_->load_report(filter);
        EXPECT_TRUE(report.HasExtension(ty::mail_report));
        EXPECT_TRUE(report.IsInitialized()) << report.InitializationErrorString();
        return report.GetExtension(ty::mail_report);
    }

    // Declared before db_ and so destroyed after it: the database goes first, while its folder
    // object is still alive.
    test::temp_dir_t dir_;
    std::unique_ptr<sqlite_database_t> db_;
};

// Six mails between 1000 and 2000 and one outside, with every part computed by hand.
TEST_F(report_test, every_part_of_a_small_fixture) {
    mail_t m1;  // accepted, spam, a known virus and a nested unknown one
    m1.scan_start = 1000;
    m1.milter = 1;
    m1.from = "a@x.org";
    m1.hostname = "mx1";
    m1.ip = "1.1.1.1";
    // Each recipient is charged with the whole mail: both get 100 bytes and two threats, not a
    // share of them.
    m1.rcpt = {"r1@y.org", "r2@z.org"};
    m1.size = 100;
    m1.spam_score = 150;
    m1.viruses = {{ov::SE_KNOWN_VIRUS, "Eicar"}};
    m1.nested_viruses = {{ov::SE_UNKNOWN_VIRUS, "Unk"}};
    mail_t m2;  // rejected, below the spam threshold, viruses of types 3 and 7
    m2.scan_start = 1100;
    m2.milter = 3;
    m2.from = "b@x.org";
    // With no hostname the IP address stands in for the host, so this mail is listed under
    // 2.2.2.2. The first mail has both and is listed under mx1 alone.
    m2.ip = "2.2.2.2";
    m2.rcpt = {"r1@y.org"};
    m2.size = 200;
    m2.spam_score = 50;
    // Both viruses count as threats, but the mail counts once among the infected mails, under
    // SE_RISKWARE. The first mail likewise counts once, under SE_KNOWN_VIRUS.
    m2.viruses = {{ov::SE_UNKNOWN_VIRUS, "Unk"}, {ov::SE_RISKWARE, "Risk"}};
    mail_t m3;  // no milter status, SMTP tempfail, no size, an address without "@", sandbox
    m3.scan_start = 1200;
    m3.smtp = 4;
    // An address without "@" is expected to serve as its own domain.
    m3.from = "noat";
    m3.hostname = "mx1";
    m3.rcpt = {"r3@y.org"};
    // The third task has a malware text but failed, so it is counted as an error. The two "win"
    // tasks fall together into one item with count 2 and messages 1, as they come from one mail.
    m3.tasks = {{"win", "malware.a", false},
                {"win", "MALWARE.x", false},
                {"lin", "malware.b", true},
                {"lin", "Suspicious.y", false}};
    mail_t m4;  // discarded, no sender, no host, spam exactly at the threshold, infected
    m4.scan_start = 1300;
    m4.milter = 2;
    m4.size = 50;
    m4.spam_score = 100;
    m4.viruses = {{ov::SE_KNOWN_VIRUS, "Eicar"}};
    mail_t m5;  // no status at all
    m5.scan_start = 1400;
    m5.from = "c@w.org";
    m5.size = 10;
    mail_t late;  // outside the range
    // If this mail were counted, accepted_messages would be 2, received_bytes 1360 and the known
    // viruses 3.
    late.scan_start = 5000;
    late.milter = 1;
    late.from = "a@x.org";
    late.size = 1000;
    late.viruses = {{ov::SE_KNOWN_VIRUS, "Eicar"}};
    insert({m1, m2, m3, m4, m5, late});

    // Asks for every part at once. The range of 1000 cut by a step of 100 gives the ten entries of
    // each interval series.
    const auto report = mail_report(filter(1000, 2000, [](ty::MailEventReportFilter& f) {
        f.set_load_email_stat(true);
        f.set_load_domain_stat(true);
        f.set_load_host_stat(true);
        f.set_load_total_stat(true);
        f.set_load_sender_stat(true);
        f.set_load_rcpt_to_stat(true);
        f.set_load_threat_sender_stat(true);
        f.set_load_threat_rcpt_to_stat(true);
        f.set_load_top_threat_stat(true);
        f.set_load_spam_sender_stat(true);
        f.set_load_spam_rcpt_to_stat(true);
        f.set_load_interval_stat(true);
        f.set_interval_stat_step(100);
        f.set_load_mirelo_stat(true);
    }));

    // Received bytes are 100 + 200 + 0 + 50 + 10 = 360, and delivered bytes are the 100 of the one
    // accepted mail. Spam is the mails with scores 150 and 100. The mail at 1200 has only an SMTP
    // status: the totals count it as tempfail, while the interval series, in their third entry,
    // count it as unspecified.
    expect_same_report(parse_report(R"(
        total_stat {
          accepted_messages: 1 discarded_messages: 1 rejected_messages: 1 tempfail_messages: 1
          unspecified_messages: 1 received_bytes: 360 delivered_bytes: 100 spam_mails: 2
          threats { type: SE_KNOWN_VIRUS count: 2 }
          threats { type: SE_UNKNOWN_VIRUS count: 2 }
          threats { type: SE_RISKWARE count: 1 }
          infected_mails { type: SE_KNOWN_VIRUS count: 2 }
          infected_mails { type: SE_RISKWARE count: 1 }
        }
        sender_stat {
          email { address: "a@x.org" messages: 1 total_bytes: 100 }
          email { address: "b@x.org" messages: 1 total_bytes: 200 }
          email { address: "noat" messages: 1 total_bytes: 0 }
          email { address: "c@w.org" messages: 1 total_bytes: 10 }
          domain { address: "x.org" messages: 2 total_bytes: 300 }
          domain { address: "noat" messages: 1 total_bytes: 0 }
          domain { address: "w.org" messages: 1 total_bytes: 10 }
          host { address: "mx1" messages: 2 total_bytes: 100 }
          host { address: "2.2.2.2" messages: 1 total_bytes: 200 }
        }
        rcpt_to_stat {
          email { address: "r1@y.org" messages: 2 total_bytes: 300 }
          email { address: "r2@z.org" messages: 1 total_bytes: 100 }
          email { address: "r3@y.org" messages: 1 total_bytes: 0 }
          domain { address: "y.org" messages: 3 total_bytes: 300 }
          domain { address: "z.org" messages: 1 total_bytes: 100 }
        }
        threat_sender_stat {
          email { address: "a@x.org" threats_count: 2 infected_messages: 1 }
          email { address: "b@x.org" threats_count: 2 infected_messages: 1 }
          domain { address: "x.org" threats_count: 4 infected_messages: 2 }
          host { address: "mx1" threats_count: 2 infected_messages: 1 }
          host { address: "2.2.2.2" threats_count: 2 infected_messages: 1 }
        }
        threat_rcpt_to_stat {
          email { address: "r1@y.org" threats_count: 4 infected_messages: 2 }
          email { address: "r2@z.org" threats_count: 2 infected_messages: 1 }
          domain { address: "y.org" threats_count: 4 infected_messages: 2 }
          domain { address: "z.org" threats_count: 2 infected_messages: 1 }
        }
        top_threat_stat {
          item { threat { type: SE_KNOWN_VIRUS name: "Eicar" } count: 2 infected_messages: 2 }
          item { threat { type: SE_UNKNOWN_VIRUS name: "Unk" } count: 2 infected_messages: 2 }
          item { threat { type: SE_RISKWARE name: "Risk" } count: 1 infected_messages: 1 }
        }
        spam_sender_stat {
          email { address: "a@x.org" messages: 1 }
          domain { address: "x.org" messages: 1 }
          host { address: "mx1" messages: 1 }
        }
        spam_rcpt_to_stat {
          email { address: "r1@y.org" messages: 1 }
          email { address: "r2@z.org" messages: 1 }
          domain { address: "y.org" messages: 1 }
          domain { address: "z.org" messages: 1 }
        }
        interval_stat {
          accepted_messages: [1, 0, 0, 0, 0, 0, 0, 0, 0, 0]
          discarded_messages: [0, 0, 0, 1, 0, 0, 0, 0, 0, 0]
          rejected_messages: [0, 1, 0, 0, 0, 0, 0, 0, 0, 0]
          tempfail_messages: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]
          unspecified_messages: [0, 0, 1, 0, 1, 0, 0, 0, 0, 0]
          received_bytes: [100, 200, 0, 50, 10, 0, 0, 0, 0, 0]
          delivered_bytes: [100, 0, 0, 0, 0, 0, 0, 0, 0, 0]
          threats: [2, 2, 0, 1, 0, 0, 0, 0, 0, 0]
          infected_mails: [1, 1, 0, 1, 0, 0, 0, 0, 0, 0]
          spam_mails: [1, 0, 0, 1, 0, 0, 0, 0, 0, 0]
        }
        mirelo_stat {
          item { verdict: "malware" platform: "win" count: 2 messages: 1 }
          item { verdict: "error" platform: "lin" count: 1 messages: 1 }
          item { verdict: "suspicious" platform: "lin" count: 1 messages: 1 }
        }
    )"),
                       report);

    // The comparison above takes these lists as sets and would accept any order, so the descending
    // order is checked here on its own.
    const auto infected = [](const auto& item) { return item.infected_messages(); };
    const auto messages = [](const auto& item) { return item.messages(); };
    EXPECT_TRUE(largest_first(report.threat_rcpt_to_stat().email(), infected));
    EXPECT_TRUE(largest_first(report.threat_rcpt_to_stat().domain(), infected));
    EXPECT_TRUE(largest_first(report.top_threat_stat().item(), infected));
    EXPECT_TRUE(
        largest_first(report.mirelo_stat().item(), [](const auto& item) { return item.count(); }));
    EXPECT_TRUE(largest_first(report.spam_rcpt_to_stat().email(), messages));
}

// A class of sandbox verdicts is one item per platform, whatever the letter case of the verdict
// texts; the error flag decides the class of each task on its own.
TEST_F(report_test, sandbox_items_group_by_verdict_class) {
    // One mail with five tasks, so every item has messages 1 while count tells the tasks. The two
    // "suspicious" tasks differ only in the error flag and land in different items; "clean"
    // belongs to neither named class and becomes "neutral".
    mail_t mail;
    mail.scan_start = 100;
    mail.tasks = {{"win", "malware.a", false},
                  {"win", "MALWARE.x", false},
                  {"mac", "suspicious", true},
                  {"mac", "suspicious", false},
                  {"mac", "clean", false}};
    insert({mail});
    const auto report = mail_report(
        filter(100, 200, [](ty::MailEventReportFilter& f) { f.set_load_mirelo_stat(true); }));
    expect_same_report(parse_report(R"(
        mirelo_stat {
          item { verdict: "malware" platform: "win" count: 2 messages: 1 }
          item { verdict: "error" platform: "mac" count: 1 messages: 1 }
          item { verdict: "suspicious" platform: "mac" count: 1 messages: 1 }
          item { verdict: "neutral" platform: "mac" count: 1 messages: 1 }
        }
    )"),
                       report);
}

// Accepted mails of 10 bytes at 100, 130 and 160 are reported over 100 to 160 with different
// steps. The number of intervals is the length 60 divided by the step, rounded up: step 50 gives
// two, step 1000 gives one. A last interval that reaches past the end of the range can therefore
// hold the mail at 160, which step 60 leaves out with its single interval 100-159.
TEST_F(report_test, interval_series_cut_the_range_into_steps) {
    std::vector<mail_t> mails(3);
    for (std::size_t i = 0; i < mails.size(); ++i) {
        mails[i].scan_start = 100 + 30 * i;
        mails[i].milter = 1;
        mails[i].size = 10;
    }
    insert(mails);
    struct case_t {
        std::uint64_t step;
        std::vector<std::uint64_t> accepted;
    };
    // The mail at 160 is in the totals (the range includes its end) but in no interval of
    // step 30; with step 50 the second interval (150-199) holds it.
    for (const auto& c : std::vector<case_t>{{30, {1, 1}}, {50, {2, 1}}, {60, {2}}, {1000, {3}}}) {
        SCOPED_TRACE("step " + std::to_string(c.step));
        const auto report = mail_report(filter(100, 160, [&c](ty::MailEventReportFilter& f) {
            f.set_load_total_stat(true);
            f.set_load_interval_stat(true);
            f.set_interval_stat_step(c.step);
        }));
        // The totals do not depend on the step and hold all three mails each time.
        EXPECT_EQ(3u, report.total_stat().accepted_messages());
        EXPECT_EQ(30u, report.total_stat().received_bytes());
        const auto& series = report.interval_stat();
        EXPECT_EQ(c.accepted, std::vector<std::uint64_t>(series.accepted_messages().begin(),
                                                         series.accepted_messages().end()));
        std::vector<std::uint64_t> bytes;
        for (const auto count : c.accepted) {
            // Each accepted mail delivers 10 bytes, so the byte series must be ten times the
            // message series, interval by interval.
            bytes.push_back(10 * count);
        }
        EXPECT_EQ(bytes, std::vector<std::uint64_t>(series.delivered_bytes().begin(),
                                                    series.delivered_bytes().end()));
        // Series that no mail contributes to must still have one entry per interval, so that all
        // series can be read by the same index.
        for (const auto* list : {&series.discarded_messages(), &series.unspecified_messages(),
                                 &series.threats(), &series.spam_mails()}) {
            EXPECT_EQ(c.accepted.size(), static_cast<std::size_t>(list->size()));
        }
    }
}

// Nothing is stored in this test, so the length of a series comes from the range and step alone
// and not from rows found.
TEST_F(report_test, interval_count_is_bounded) {
    struct case_t {
        std::uint64_t from, to, step;
        std::string error;  // empty: no error
        std::size_t intervals;
    };
    // The bound is checked from both sides: 1 to 500001 at step 1 makes exactly 500000 intervals
    // and passes, one more is refused. In the last case the range is exactly twice the step, which
    // gives 2 even near the top of the signed 64-bit range. A reversed range must give none,
    // although an unsigned subtraction of its ends would wrap to a huge length.
    const std::vector<case_t> cases = {
        {100, 200, 0, "Interval step should be greater than zero", 0},
        {1, 500002, 1, "Too many intervals: 500001 (at most 500000)", 0},
        // A year at five-minute steps.
        {1000, 1000 + 365 * 24 * 3600, 300, "", 105120},
        {1, 500001, 1, "", 500000},
        // An empty or reversed range has no interval, whatever the step.
        {200, 200, 1, "", 0},
        {300, 200, 1, "", 0},
        {1, UINT64_MAX / 2, UINT64_MAX / 4, "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to) + " step " +
                     std::to_string(c.step));
        const auto f = filter(c.from, c.to, [&c](ty::MailEventReportFilter& f) {
            f.set_load_interval_stat(true);
            f.set_interval_stat_step(c.step);
        });
        if (!c.error.empty()) {
            // Only std::runtime_error is caught, and its text is compared in full, including the
            // computed count. Returning normally is recorded as a failure.
            try {
                db_->load_report(f);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(c.error, error.what());
            }
            continue;
        }
        const auto series = mail_report(f).interval_stat();
        EXPECT_EQ(c.intervals, static_cast<std::size_t>(series.spam_mails_size()));
        EXPECT_EQ(c.intervals, static_cast<std::size_t>(series.received_bytes_size()));
    }
}

TEST_F(report_test, interval_checks_apply_only_when_intervals_are_asked_for) {
    const auto report = mail_report(filter(1, UINT64_MAX / 2, [](ty::MailEventReportFilter& f) {
        f.set_load_total_stat(true);
        // A step without load_interval_stat has no effect. With that flag this range would need
        // far more than 500000 intervals and be refused.
        f.set_interval_stat_step(1);
    }));
    EXPECT_FALSE(report.has_interval_stat());
    EXPECT_TRUE(report.has_total_stat());
}

TEST(report_list_sql_test, limit_completes_the_text) {
    using ty::store::report_sql::limited_report_query;
    using ty::store::report_sql::top_threats;
    // The length is compared first, since the subtraction would wrap around for a text shorter
    // than the ending.
    const auto ends_with = [](const std::string& text, const std::string& end) {
        return text.size() >= end.size() &&
               text.compare(text.size() - end.size(), end.size(), end) == 0;
    };
    EXPECT_TRUE(
        ends_with(limited_report_query(top_threats, 10), "ORDER BY infected_mails DESC LIMIT 10;"));
    // Zero leaves the clause out altogether; a LIMIT 0 in the SQL would return no row at all.
    EXPECT_TRUE(ends_with(limited_report_query(top_threats, 0), "ORDER BY infected_mails DESC ;"));
    // Beyond the signed range SQLite would read a REAL, which LIMIT refuses.
    EXPECT_TRUE(ends_with(limited_report_query(top_threats, UINT64_MAX),
                          "DESC LIMIT 9223372036854775807;"));
}

// The limit keeps the largest entries; a group without an address never takes a place.
TEST_F(report_test, stat_limit_keeps_the_largest_entries) {
    std::vector<mail_t> mails;
    std::uint64_t start = 1000;
    // The count also names the virus, so a group of k mails has its own threat "Vk" with k
    // infected mails. The score 200 makes all of them spam at the default threshold.
    const auto add = [&](boost::optional<std::string> from, int count) {
        for (int i = 0; i < count; ++i) {
            mail_t mail;
            mail.scan_start = start++;
            mail.from = from;
            mail.spam_score = 200;
            mail.viruses = {{ov::SE_KNOWN_VIRUS, "V" + std::to_string(count)}};
            mails.push_back(mail);
        }
    };
    // Sender k sends k mails from a domain of its own. The groups all differ in size, so the order
    // of the results is fully determined.
    for (int k = 1; k <= 5; ++k) {
        add("s" + std::to_string(k) + "@d" + std::to_string(k) + ".org", k);
    }
    // The largest group has no sender. If it took a place in the sender lists, a limit of 1 would
    // leave no address at all.
    add(boost::none, 6);
    insert(mails);

    const auto report = mail_report(filter(1000, 2000, [](ty::MailEventReportFilter& f) {
        f.set_load_email_stat(true);
        f.set_load_domain_stat(true);
        f.set_load_sender_stat(true);
        f.set_load_threat_sender_stat(true);
        f.set_load_spam_sender_stat(true);
        f.set_load_top_threat_stat(true);
    }));
    // Not limited, the sender-less mails left out.
    EXPECT_EQ(5, report.sender_stat().email_size());

    const auto addresses = [](const auto& items) {
        std::vector<std::string> out;
        for (const auto& item : items) {
            out.push_back(item.address());
        }
        return out;
    };
    // Compared as plain vectors, so the order counts here, unlike in expect_same_report.
    const std::vector<std::string> all_emails = {"s5@d5.org", "s4@d4.org", "s3@d3.org", "s2@d2.org",
                                                 "s1@d1.org"};
    EXPECT_EQ(all_emails, addresses(report.threat_sender_stat().email()));
    EXPECT_EQ(all_emails, addresses(report.spam_sender_stat().email()));

    for (const std::uint64_t limit : {1, 2}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        auto f = filter(1000, 2000, [](ty::MailEventReportFilter& f) {
            f.set_load_email_stat(true);
            f.set_load_domain_stat(true);
            f.set_load_threat_sender_stat(true);
            f.set_load_spam_sender_stat(true);
            f.set_load_top_threat_stat(true);
        });
        // The limit belongs to the common filter and not to the mail extension that the callback
        // fills.
        f.set_stat_limit(limit);
        const auto limited = mail_report(f);
        // With a limit of 2 these are s5 and s4, the first entries of the unlimited list.
        const std::vector<std::string> emails(all_emails.begin(), all_emails.begin() + limit);
        EXPECT_EQ(emails, addresses(limited.threat_sender_stat().email()));
        EXPECT_EQ(emails, addresses(limited.spam_sender_stat().email()));
        EXPECT_EQ("d5.org", limited.threat_sender_stat().domain(0).address());
        EXPECT_EQ(static_cast<int>(limit), limited.spam_sender_stat().domain_size());
        // The top threat is the one of the sender-less mails: it has no address to lose.
        ASSERT_EQ(static_cast<int>(limit), limited.top_threat_stat().item_size());
        EXPECT_EQ("V6", limited.top_threat_stat().item(0).threat().name());
        EXPECT_EQ(6u, limited.top_threat_stat().item(0).infected_messages());
    }
}

// The threshold is inclusive. Of the scores 99, 100, 101 and -5 the default finds two, 101 finds
// one, -5 finds all four and 1000 finds none. The totals, the interval series and the sender list
// must agree on the number.
TEST_F(report_test, spam_threshold_defaults_to_100) {
    std::vector<mail_t> mails(4);
    const std::int64_t scores[] = {99, 100, 101, -5};
    for (std::size_t i = 0; i < mails.size(); ++i) {
        mails[i].scan_start = 100 + i;
        mails[i].from = "s@x.org";
        mails[i].spam_score = scores[i];
    }
    insert(mails);
    struct case_t {
        boost::optional<std::int64_t> threshold;
        std::uint64_t spam;
    };
    for (const auto& c : std::vector<case_t>{{boost::none, 2}, {101, 1}, {-5, 4}, {1000, 0}}) {
        SCOPED_TRACE(c.threshold ? std::to_string(*c.threshold) : "default");
        const auto report = mail_report(filter(100, 200, [&c](ty::MailEventReportFilter& f) {
            f.set_load_total_stat(true);
            f.set_load_email_stat(true);
            f.set_load_spam_sender_stat(true);
            f.set_load_interval_stat(true);
            // Longer than the range of 100, so there is one interval and entry 0 holds all the
            // mails.
            f.set_interval_stat_step(1000);
            // Left unset in the first case, which is how the default of 100 gets tested.
            if (c.threshold) {
                f.set_spam_threshold(*c.threshold);
            }
        }));
        EXPECT_EQ(c.spam, report.total_stat().spam_mails());
        EXPECT_EQ(c.spam, report.interval_stat().spam_mails(0));
        // Without spam the sender has no entry, not an entry with zero messages.
        if (c.spam == 0) {
            EXPECT_EQ(0, report.spam_sender_stat().email_size());
        } else {
            ASSERT_EQ(1, report.spam_sender_stat().email_size());
            EXPECT_EQ(c.spam, report.spam_sender_stat().email(0).messages());
        }
    }
}

// The stored mail has a sender but no status, size, threat or score. It shows up in the totals as
// one unspecified message and leaves the other lists empty.
TEST_F(report_test, filter_decides_which_parts_exist) {
    mail_t mail;
    mail.scan_start = 100;
    mail.from = "a@x.org";
    insert({mail});
    struct case_t {
        std::string name;
        std::function<void(ty::MailEventReportFilter&)> set;
        std::string expected;
    };
    const std::vector<case_t> cases = {
        {"nothing", [](ty::MailEventReportFilter&) {}, ""},
        // A per-address part without any of its lists stays absent.
        {"sender part without lists",
         [](ty::MailEventReportFilter& f) {
             f.set_load_sender_stat(true);
             f.set_load_threat_sender_stat(true);
             f.set_load_spam_sender_stat(true);
         },
         ""},
        {"recipient parts with only the host list",
         [](ty::MailEventReportFilter& f) {
             // Recipients have no host list, so this flag gives the two recipient parts nothing to
             // hold.
             f.set_load_host_stat(true);
             f.set_load_rcpt_to_stat(true);
             f.set_load_threat_rcpt_to_stat(true);
             f.set_load_spam_rcpt_to_stat(true);
         },
         ""},
        // Parts whose queries return no row exist all the same, zeros included.
        {"empty parts",
         [](ty::MailEventReportFilter& f) {
             f.set_load_total_stat(true);
             f.set_load_top_threat_stat(true);
             f.set_load_mirelo_stat(true);
             f.set_load_email_stat(true);
             f.set_load_threat_sender_stat(true);
         },
         "total_stat { accepted_messages: 0 discarded_messages: 0 rejected_messages: 0 "
         "tempfail_messages: 0 unspecified_messages: 1 received_bytes: 0 delivered_bytes: 0 "
         "spam_mails: 0 } top_threat_stat {} mirelo_stat {} threat_sender_stat {}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Presence is compared too: an empty expected text fails if the report has even an empty
        // part, and "mirelo_stat {}" fails if that part is missing.
        expect_same_report(parse_report(c.expected), mail_report(filter(100, 200, c.set)));
    }
}

TEST_F(report_test, envelope_and_refused_filters) {
    // No mail extension: refused.
    try {
        db_->load_report(ty::EventReportFilter());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ("Unsupported report type", error.what());
    }

    // Taken before the report is loaded, so the report's time cannot be earlier. The 60 seconds
    // allowed below leave room for a slow machine.
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    // Zero leaves that end of the range open: the end becomes the time of the report and the start
    // the first stored mail.
    const auto empty = filter(0, 0, [](ty::MailEventReportFilter&) {});
    // Nothing stored: the range is the moment of the report.
    {
        const ty::EventReport report = db_->load_report(empty);
        EXPECT_EQ(ty::EVENT_MAIL, report.tag());
        EXPECT_TRUE(report.has_tag());
        EXPECT_GE(report.timestamp(), now);
        EXPECT_LE(report.timestamp(), now + 60);
        EXPECT_EQ(report.timestamp(), report.to_timestamp());
        EXPECT_EQ(report.timestamp(), report.from_timestamp());
        EXPECT_TRUE(report.HasExtension(ty::mail_report));
        // The mail report must be present even though no part was asked for and it takes no bytes.
        EXPECT_EQ(0u, report.GetExtension(ty::mail_report).ByteSizeLong());
    }
    // The range starts at the first stored mail; terminations do not count.
    ty::UnexpectedAppTermination termination;
    termination.set_app(ov::APP_POSTD);
    // Earlier than the mail at 1000, so the start would be 500 if terminations counted.
    termination.set_timestamp(500);
    mail_t mail;
    mail.scan_start = 1000;
    db_->begin_transaction();
    db_->insert_termination(termination);
    db_->commit_transaction();
    insert({mail});
    {
        const ty::EventReport report = db_->load_report(empty);
        EXPECT_EQ(1000u, report.from_timestamp());
        EXPECT_EQ(report.timestamp(), report.to_timestamp());
    }
    // A given end before the first mail: the start is never after the end.
    {
        // The first mail would put the start at 1000, behind the end at 700, so the start is
        // brought down to 700.
        const ty::EventReport report = db_->load_report(filter(0, 700, [](auto&) {}));
        EXPECT_EQ(700u, report.from_timestamp());
        EXPECT_EQ(700u, report.to_timestamp());
    }
}

// The ids are given in order of insertion: two mails get 1 and 2, the termination 3 and the last
// mail 4. Inserting the same mail twice makes two events. Newest means the highest id and not the
// latest timestamp, for mail 4 with time 100 comes before the termination with time 150.
TEST_F(report_test, event_ids_newest_first_by_filter) {
    mail_t mail;
    mail.scan_start = 100;
    insert({mail, mail});
    ty::UnexpectedAppTermination termination;
    termination.set_app(ov::APP_POSTD);
    termination.set_timestamp(150);
    db_->begin_transaction();
    const auto termination_id = db_->insert_termination(termination).event_id();
    db_->commit_transaction();
    insert({mail});

    // A filter without types takes mails and terminations alike.
    ty::EventFilter all;
    EXPECT_EQ((std::vector<std::uint64_t>{4, 3, 2, 1}),
              test::id_list(db_->load_event_ids(all, 0, 0)));
    EXPECT_EQ((std::vector<std::uint64_t>{2, 1}), test::id_list(db_->load_event_ids(all, 2, 3)));
    ty::EventFilter terminations;
    terminations.add_types(ty::EVENT_UNEXPECTED_APP_TERMINATION);
    EXPECT_EQ(std::vector<std::uint64_t>{termination_id},
              test::id_list(db_->load_event_ids(terminations, 0, 0)));
}

}  // namespace
