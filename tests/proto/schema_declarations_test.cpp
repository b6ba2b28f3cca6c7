// Declarations that change no byte in the common cases but do change what other programs
// read: explicit defaults, packed encodings and the envelopes' extension ranges.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;

// The names are looked up as registered in the generated pool, so the generated code of each file
// must be linked into the test; its headers are not needed. A new schema file is checked only
// after it is added here.
const char* const schema_files[] = {
    "annotation.proto",
    "error.proto",
    "application.proto",
    "log.proto",
    "local_user.proto",
    "scan_report.proto",
    "spam_report.proto",
    "url_category.proto",
    "event.proto",
    "event_report.proto",
    "tallyd_config.proto",
    "tallyd_appinfo.proto",
    "tallyd_appstat.proto",
    "keeld_tallyd_ipc.proto",
    "tallyd_client_ipc.proto",
    "tallyd_postd_ipc.proto",
};

// Gathers the findings of the whole schema under full names. Being sets, they compare equal
// whatever order files and messages are visited in.
struct declarations_t {
    std::set<std::string> defaults;
    std::set<std::string> packed;
    std::set<std::string> extension_ranges;
};

// Adds what it finds to the caller's sets and then descends into nested messages, so one call per
// top-level message covers its whole tree.
void collect(const Descriptor* message, declarations_t& found) {
    for (int i = 0; i < message->field_count(); ++i) {
        const auto* field = message->field(i);
        // True only for a default written in the schema, not for the implicit zero or empty value
        // of the type.
        if (field->has_default_value()) {
            // The debug text is the full declaration with a line break at its end, which is why
            // the expected strings end in one. A changed label, type or field number therefore
            // fails as well.
            found.defaults.insert(field->full_name() + "=" + field->DebugString());
        }
        if (field->is_packed()) {
            found.packed.insert(field->full_name());
        }
    }
    for (int i = 0; i < message->extension_range_count(); ++i) {
        const auto* range = message->extension_range(i);
        // The library stores the end of a range as exclusive: "1 to 999" is held as 1 and 1000,
        // hence the subtraction.
        found.extension_ranges.insert(message->full_name() + " " + std::to_string(range->start) +
                                      " to " + std::to_string(range->end - 1));
    }
    for (int i = 0; i < message->nested_type_count(); ++i) {
        collect(message->nested_type(i), found);
    }
}

TEST(schema_declarations_test, only_the_intended_defaults_ranges_and_no_packed_fields) {
    declarations_t found;
    for (const char* name : schema_files) {
        const auto* file = DescriptorPool::generated_pool()->FindFileByName(name);
        ASSERT_NE(file, nullptr) << name;
        // The syntax matters to the rest of the test: proto3 packs repeated numbers by default and
        // has no explicit defaults.
        EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2) << name;
        for (int i = 0; i < file->message_type_count(); ++i) {
            collect(file->message_type(i), found);
        }
    }

    // The last entry is one string split over two literals, so there are four defaults in total.
    const std::set<std::string> defaults = {
        "ov.ScanReport.cured=optional bool cured = 8 [default = false];\n",
        "ov.ScanReport.cured_by_deletion=optional bool cured_by_deletion = 9 [default = false];\n",
        "ov.ScanReport.boot=optional bool boot = 10 [default = false];\n",
        "ty.MailEventReportFilter.spam_threshold="
        "optional int64 spam_threshold = 4 [default = 100];\n",
    };
    EXPECT_EQ(found.defaults, defaults);
    EXPECT_TRUE(found.packed.empty());
    // The envelopes leave 1 to 999 to payload extensions, and their own fields start at 1000. This
    // is what puts a payload first when fields are written in number order.
    const std::set<std::string> ranges = {
        "ov.AppConfig 1 to 999", "ov.AppInfo 1 to 999",     "ov.AppStat 1 to 999",
        "ty.Event 1 to 999",     "ty.EventReport 1 to 999", "ty.EventReportFilter 1 to 999",
    };
    EXPECT_EQ(found.extension_ranges, ranges);
}

}  // namespace
