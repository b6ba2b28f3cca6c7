// The wire form of the channel messages is shared with other programs, so it is pinned here
// byte by byte, together with the parser behaviours the daemon relies on: refusing a tree that
// misses a required field, keeping undefined enum numbers, and writing extensions first.

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "error.pb.h"
#include "event.pb.h"
#include "event_report.pb.h"
#include "keeld_tallyd_ipc.pb.h"
#include "log.pb.h"
#include "support/mail_events.h"
#include "tallyd_client_ipc.pb.h"
#include "tallyd_postd_ipc.pb.h"

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Turns the readable tables into raw bytes: "08 7D" becomes two bytes. Spaces may stand between
// pairs, but the digits of a pair must be adjacent.
std::string bytes(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        // Values above 127, such as C0, do not fit a signed char, so the cast keeps the bit
        // pattern explicitly.
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// The inverse of bytes() in the exact spelling of the tables, upper case with single spaces, so
// that a mismatch is printed in readable form.
std::string hex(const std::string& data) {
    std::string out;
    // Room for a space, two digits and the terminating zero.
    char cell[4];
    // The bytes are read as unsigned because a negative char would be widened with its sign, and
    // C0 would print as FFFFFFC0.
    for (unsigned char c : data) {
        std::snprintf(cell, sizeof cell, out.empty() ? "%02X" : " %02X", c);
        out += cell;
    }
    return out;
}

// Holds a builder instead of a message, so the message is made when the test runs and not while
// the static tables are set up.
struct built_case_t {
    const char* what;
    std::function<std::unique_ptr<Message>()> build;
    const char* wire;
};

// A complete mail event with its envelope, used both for the wire table and for the move test.
std::unique_ptr<Message> mail_event_envelope() {
    auto event = std::make_unique<ty::Event>();
    event->set_tag(ty::EVENT_MAIL);
    event->set_event_id(7);
    event->set_timestamp(100);
    // Setting false explicitly matters: the fields track presence, so both flags are written, as
    // "D8 3E 00" and "E0 3E 00".
    event->set_is_incident(false);
    event->set_is_accepted(false);
    *event->MutableExtension(ty::mail_event) = test::bare_mail_event(100);
    return event;
}

// In each pair list the first byte of a field is its number times eight plus its wire type. "08
// 7D" is field 1 as a varint with value 125; "12 01 78" is field 2 with a length of one byte and
// the text "x".
const built_case_t built_cases[] = {
    {"error with code only",
     [] {
         auto m = std::make_unique<ov::Error>();
         m->set_code(ov::EC_UNEXPECTED_ERROR);
         return m;
     },
     "08 7D"},
    {"error with code and text",
     [] {
         auto m = std::make_unique<ov::Error>();
         m->set_code(ov::EC_INVALID_ARGUMENT);
         m->set_what("x");
         return m;
     },
     "08 3C 12 01 78"},
    {"file log",
     [] {
         auto m = std::make_unique<ov::Log>();
         m->set_type(ov::Log::FILE);
         m->set_path("/l");
         return m;
     },
     "08 02 52 02 2F 6C"},
    // The payload extension (field 1) precedes the envelope's fields 1000 to 1004.
    {"mail event", mail_event_envelope,
     "0A 04 10 01 18 64 C0 3E 01 C8 3E 07 D0 3E 64 D8 3E 00 E0 3E 00"},
    {"info notification with empty info",
     [] {
         auto m = std::make_unique<ov::TallyD2KeeldMessage>();
         m->set_tag(ov::TallyD2KeeldMessage::MY_INFO_NOTIFICATION);
         m->set_config_revision(5);
         // Touching the submessage is enough to make it present: it is written as "1A 00", field 3
         // with length zero, and the receiver can tell it from a missing one.
         m->mutable_info();
         return m;
     },
     "08 02 10 05 1A 00"},
    {"stat notification with zero counters",
     [] {
         auto m = std::make_unique<ov::TallyD2KeeldMessage>();
         m->set_tag(ov::TallyD2KeeldMessage::MY_STAT_NOTIFICATION);
         // The three counters are set one by one although they are zero, since an unset field
         // would be left out. The nesting shows in the lengths: 22 08 wraps 0A 06, which wraps
         // three pairs of bytes.
         auto* connections = m->mutable_stat()->mutable_connections();
         connections->set_base(0);
         connections->set_in(0);
         connections->set_out(0);
         return m;
     },
     "08 03 22 08 0A 06 08 00 10 00 18 00"},
    // An explicit spam threshold is written even though it equals the default.
    {"report filter with mail filter",
     [] {
         auto m = std::make_unique<ty::EventReportFilter>();
         m->set_from_timestamp(5);
         m->set_stat_limit(10);
         // The mail filter is an extension with field number 1, so its six bytes "0A 04 20 64 50
         // 01" come before the time and limit that were set earlier.
         auto* mail = m->MutableExtension(ty::mail_report_filter);
         mail->set_spam_threshold(100);
         mail->set_load_total_stat(true);
         return m;
     },
     "0A 04 20 64 50 01 C0 3E 05 90 3F 0A"},
    {"report filter with empty mail filter",
     [] {
         auto m = std::make_unique<ty::EventReportFilter>();
         // The call is made for its side effect, which is to create the empty extension.
         m->MutableExtension(ty::mail_report_filter);
         return m;
     },
     "0A 00"},
    {"unpacked repeated scalars",
     [] {
         auto m = std::make_unique<ty::ClientMessage>();
         m->set_tag(ty::ClientMessage::REMOVE_EVENTS);
         // Two elements give two fields, "18 01 18 02". A packed encoding would give "1A 02 01 02"
         // instead.
         m->add_event_ids(1);
         m->add_event_ids(2);
         return m;
     },
     "08 02 18 01 18 02"},
};

TEST(wire_format_test, built_messages_serialize_and_parse_back_exactly) {
    for (const auto& c : built_cases) {
        SCOPED_TRACE(c.what);
        const auto built = c.build();
        // Checked before writing, since a row that forgets a required field is an error in the
        // table and not in the wire format.
        ASSERT_TRUE(built->IsInitialized());
        EXPECT_EQ(hex(built->SerializeAsString()), c.wire);

        // New() on the base class makes an empty message of the same concrete type, which lets one
        // loop serve all rows; the caller owns it.
        std::unique_ptr<Message> parsed(built->New());
        ASSERT_TRUE(parsed->ParseFromString(bytes(c.wire)));
        EXPECT_TRUE(MessageDifferencer::Equals(*built, *parsed)) << parsed->ShortDebugString();
        // No unknown field at the top level means that the fields there were recognised and not
        // just carried along as raw data.
        EXPECT_EQ(parsed->GetReflection()->GetUnknownFields(*parsed).field_count(), 0);
    }
}

TEST(wire_format_test, empty_mail_filter_reads_its_defaults) {
    ty::EventReportFilter filter;
    ASSERT_TRUE(filter.ParseFromString(bytes("0A 00")));
    // Length zero still counts as present, so the extension exists although it holds nothing.
    ASSERT_TRUE(filter.HasExtension(ty::mail_report_filter));
    const auto& mail = filter.GetExtension(ty::mail_report_filter);
    EXPECT_EQ(mail.spam_threshold(), 100);
    // The getter gives 100 while the presence flag stays false: the default is supplied on reading
    // and is not stored in the message.
    EXPECT_FALSE(mail.has_spam_threshold());
    EXPECT_EQ(mail.interval_stat_step(), 0u);
    EXPECT_FALSE(mail.load_total_stat());
}

// The prototype is the library's shared default instance of the type. It serves only as a source
// for New() and is neither changed nor owned.
struct parse_case_t {
    const char* what;
    const Message* prototype;
    const char* wire;
    bool parses;
};

// The first row is the model: "08 01" is the tag, "52 04" opens the event of four bytes, "10 01"
// is the interface and "18 64" a scan_start of 100. Rows that drop a field also shorten the
// enclosing lengths, so what they lack is a field and not bytes. An undefined number in a required
// enum counts as missing, because the parser sets it aside as unknown: "10 06" leaves the
// interface unset.
const parse_case_t parse_cases[] = {
    {"postd event with all required fields", &ty::PostD2TallyDMessage::default_instance(),
     "08 01 52 04 10 01 18 64", true},
    {"postd event lacking scan_start", &ty::PostD2TallyDMessage::default_instance(),
     "08 01 52 02 10 01", false},
    {"postd message without event", &ty::PostD2TallyDMessage::default_instance(), "08 01", true},
    // tag, interface, scan_start, then a spam report whose score lacks its number.
    {"postd event whose spam score lacks score", &ty::PostD2TallyDMessage::default_instance(),
     "08 01 52 0E 10 01 18 64 62 08 0A 02 08 00 12 00 1A 00", false},
    {"postd event with complete spam report", &ty::PostD2TallyDMessage::default_instance(),
     "08 01 52 10 10 01 18 64 62 0A 0A 04 08 00 10 05 12 00 1A 00", true},
    {"postd event with undefined interface", &ty::PostD2TallyDMessage::default_instance(),
     "08 01 52 04 10 06 18 64", false},
    {"mime part lacking content type", &ty::PostD2TallyDMessage::default_instance(),
     "08 01 52 09 10 01 18 64 6A 03 0A 01 61", false},
    {"error holding only its text", &ov::Error::default_instance(), "12 01 78", false},
    {"keeld message whose only tag is undefined", &ov::Keeld2TallyDMessage::default_instance(),
     "08 03", false},
    {"config response without config", &ov::Keeld2TallyDMessage::default_instance(), "08 01", true},
    {"config response whose actual log lacks type", &ov::Keeld2TallyDMessage::default_instance(),
     "08 01 1A 03 C2 3E 00", false},
    {"stat notification lacking out", &ov::TallyD2KeeldMessage::default_instance(),
     "08 03 22 06 0A 04 08 00 10 00", false},
    {"client message with undefined tag", &ty::ClientMessage::default_instance(), "08 04", false},
    {"report request without filter", &ty::ClientMessage::default_instance(), "08 14", true},
    // A report whose tag is undefined leaves the required tag unset.
    {"server message carrying report with tag 3", &ty::ServerMessage::default_instance(),
     "08 14 52 06 C0 3E 03 C8 3E 01", false},
    {"termination without app", &ty::UnexpectedAppTermination::default_instance(), "10 05", false},
};

TEST(wire_format_test, checking_parse_refuses_missing_required_field_anywhere_in_tree) {
    const google::protobuf::LogSilencer quiet;  // each refusal is expected
    for (const auto& c : parse_cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Message> message(c.prototype->New());
        // This call gives false both for broken bytes and for a missing required field, so on its
        // own it does not tell which one happened.
        EXPECT_EQ(message->ParseFromString(bytes(c.wire)), c.parses);
        // The bytes themselves are well formed: only the required-field check decides.
        std::unique_ptr<Message> partial(c.prototype->New());
        EXPECT_TRUE(partial->ParsePartialFromString(bytes(c.wire)));
        // The explicit check after a partial parse must reach the same verdict as the checking
        // parse, also for fields missing deep inside the message.
        EXPECT_EQ(partial->IsInitialized(), c.parses);
    }
}

// The check looks at the parsed message before it is written again, so a row pins both what a
// reader sees and what is passed on.
struct reparse_case_t {
    const char* what;
    const Message* prototype;
    const char* wire_in;
    const char* wire_out;
    std::function<void(const Message&)> check;
};

// An undefined enum number is moved to the unknown fields, which are written after the known ones.
// That is why output may differ in order from input: "10 05 08 01" comes back as "08 01 10 05".
const reparse_case_t reparse_cases[] = {
    {"facility 5 is kept and written after the known fields", &ov::Log::default_instance(),
     "10 05 08 01", "08 01 10 05",
     [](const Message& m) {
         // The cast relies on the prototype of the same row being of this type; each check must be
         // kept in step with it.
         const auto& log = static_cast<const ov::Log&>(m);
         EXPECT_FALSE(log.has_facility());
         EXPECT_EQ(log.facility(), ov::Log::DAEMON);
     }},
    {"application 204 is not a value, 205 is", &ty::UnexpectedAppTermination::default_instance(),
     "08 CC 01 08 CD 01", "08 CD 01 08 CC 01",
     [](const Message& m) {
         const auto& t = static_cast<const ty::UnexpectedAppTermination&>(m);
         // "CC 01" is 76 + 128 = 204 and "CD 01" is 205. The undefined one neither sets the field
         // nor replaces a valid one.
         EXPECT_EQ(static_cast<int>(t.app()), 205);
     }},
    {"undefined exit code leaves the signal in place",
     &ty::UnexpectedAppTermination::default_instance(), "08 09 20 0F 28 E8 07",
     "08 09 20 0F 28 E8 07",
     [](const Message& m) {
         const auto& t = static_cast<const ty::UnexpectedAppTermination&>(m);
         // "28 E8 07" is exit code 104 + 7 * 128 = 1000, which is undefined, so it does not switch
         // the oneof and signal 15 from "20 0F" stays selected.
         EXPECT_EQ(t.reason_case(), ty::UnexpectedAppTermination::kSigno);
         EXPECT_EQ(t.signo(), 15u);
     }},
    {"last oneof member on the wire wins", &ty::UnexpectedAppTermination::default_instance(),
     "08 09 20 09 28 3C", "08 09 28 3C",
     [](const Message& m) {
         const auto& t = static_cast<const ty::UnexpectedAppTermination&>(m);
         // Here the exit code 60 is defined, so it clears the signal that came before it, and the
         // signal is gone from the output too.
         EXPECT_EQ(t.reason_case(), ty::UnexpectedAppTermination::kExitCode);
         EXPECT_EQ(t.exit_code(), ov::EC_INVALID_ARGUMENT);
     }},
    {"packed types with an undefined element", &ty::EventFilter::default_instance(),
     "0A 03 01 05 02", "08 01 08 02 08 05",
     [](const Message& m) {
         const auto& f = static_cast<const ty::EventFilter&>(m);
         // The undefined 5 is taken out of the middle of the list, leaving 1 and 2. The size is
         // asserted before the elements are read, since an index past the end is not allowed.
         ASSERT_EQ(f.types_size(), 2);
         EXPECT_EQ(f.types(0), ty::EVENT_MAIL);
         EXPECT_EQ(f.types(1), ty::EVENT_UNEXPECTED_APP_TERMINATION);
     }},
    {"packed url categories", &ty::MailEvent::Url::default_instance(),
     "0A 01 75 12 01 68 1A 03 01 12 14", "0A 01 75 12 01 68 18 01 18 14 18 12",
     [](const Message& m) {
         // The list is 1, 18 and 20. 18 is not declared, so it is not counted and is written last,
         // as a field of its own.
         EXPECT_EQ(static_cast<const ty::MailEvent::Url&>(m).category_size(), 2);
     }},
    {"packed interval series are written unpacked",
     &ty::MailEventReport::IntervalStat::default_instance(), "0A 02 03 05", "08 03 08 05",
     [](const Message& m) {
         // Both encodings are accepted on reading, but writing follows the schema: "0A 02 03 05"
         // becomes "08 03 08 05".
         EXPECT_EQ(
             static_cast<const ty::MailEventReport::IntervalStat&>(m).accepted_messages_size(), 2);
     }},
    // Field 5 is in the extension range but names no extension: it is kept, and written last.
    {"unregistered extension number of an event", &ty::Event::default_instance(),
     "28 01 C0 3E 02 C8 3E 01 D0 3E 02 D8 3E 01 E0 3E 00 12 02 08 01",
     "12 02 08 01 C0 3E 02 C8 3E 01 D0 3E 02 D8 3E 01 E0 3E 00 28 01",
     [](const Message& m) {
         const auto& event = static_cast<const ty::Event&>(m);
         // The termination came last on the wire and is still found, so the order in which
         // extension and envelope fields arrive does not matter.
         EXPECT_TRUE(event.HasExtension(ty::unexpected_app_termination));
         EXPECT_EQ(event.GetExtension(ty::unexpected_app_termination).app(), ov::APP_KEELD);
     }},
    {"log level 7 in a configuration", &ov::TallyDConfig::default_instance(), "08 07", "08 07",
     [](const Message& m) {
         const auto& config = static_cast<const ov::TallyDConfig&>(m);
         EXPECT_FALSE(config.has_log_level());
         // The getter falls back to the default, so code that reads the level without asking for
         // presence sees Debug and not 7.
         EXPECT_EQ(config.log_level(), ov::LOG_LEVEL_DEBUG);
     }},
    {"report tag 3 stays on the wire", &ty::EventReport::default_instance(), "C0 3E 03 C8 3E 01",
     "C8 3E 01 C0 3E 03",
     [](const Message& m) {
         const auto& report = static_cast<const ty::EventReport&>(m);
         EXPECT_FALSE(report.has_tag());
         // The tag is required, so setting it aside makes the whole report incomplete.
         EXPECT_FALSE(report.IsInitialized());
     }},
};

TEST(wire_format_test, undefined_numbers_survive_parse_and_serialize) {
    for (const auto& c : reparse_cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Message> message(c.prototype->New());
        // Partial parsing and writing are needed because some rows, such as the report with tag 3,
        // lack a required field and would be refused otherwise.
        ASSERT_TRUE(message->ParsePartialFromString(bytes(c.wire_in)));
        c.check(*message);
        EXPECT_EQ(hex(message->SerializePartialAsString()), c.wire_out);
    }
}

TEST(wire_format_test, moved_from_message_is_left_empty) {
    auto source = mail_event_envelope();
    // The reference still names the object owned by the pointer after the move, which allows its
    // state to be examined.
    auto& event = static_cast<ty::Event&>(*source);
    // Taken before the move, as nothing is left to compare with afterwards.
    const std::string wire = event.SerializeAsString();

    ty::Event target(std::move(event));
    EXPECT_EQ(target.SerializeAsString(), wire);
    // The byte size covers ordinary fields and extensions together, so zero means that no part of
    // the event stayed behind.
    EXPECT_EQ(event.ByteSizeLong(), 0u);
    EXPECT_FALSE(event.HasExtension(ty::mail_event));
}

}  // namespace
