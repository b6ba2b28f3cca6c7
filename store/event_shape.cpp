#include "store/event_shape.h"

#include <string>

#include "event.pb.h"
#include "scan_report.pb.h"
#include "store/reply_size.h"

namespace ty::store {

namespace {

// A message parsed from a socket nests at most about a hundred levels; one built in the process
// could nest deeper than a stack allows.
constexpr std::uint32_t depth_search_limit = 1000;

// Adds the rows of a scan report and its items.
void measure_scan_report(const ov::ScanReport& report, std::uint32_t depth, event_shape_t& shape) {
    if (depth > shape.scan_report_depth) {
        shape.scan_report_depth = depth;
    }
    shape.rows += 1 + static_cast<std::uint64_t>(report.packer_size()) +
                  static_cast<std::uint64_t>(report.virus_size());
    if (depth >= depth_search_limit) {
        return;
    }
    for (const ov::ScanReport& item : report.item()) {
        measure_scan_report(item, depth + 1, shape);
    }
}

}  // namespace

event_shape_t measure_event(const ty::MailEvent& event) {
    event_shape_t shape;
    shape.bytes = event.ByteSizeLong();
    // The event row and the mail row.
    shape.rows =
        2 + static_cast<std::uint64_t>(event.rcpt_to_size()) + (event.has_spam_report() ? 1 : 0);
    for (const ty::MailEvent::MimePart& part : event.mime_part()) {
        shape.rows += 1 + static_cast<std::uint64_t>(part.url_size()) +
                      static_cast<std::uint64_t>(part.mirelo_task_size());
        if (part.has_scan_report()) {
            measure_scan_report(part.scan_report(), 1, shape);
        }
    }
    return shape;
}

event_shape_t measure_event(const ty::UnexpectedAppTermination& event) {
    event_shape_t shape;
    shape.bytes = event.ByteSizeLong();
    shape.rows = 2;
    return shape;
}

std::uint64_t estimated_stored_bytes(const event_shape_t& shape) {
    return shape.bytes + shape.rows * stored_row_overhead;
}

void check_event_shape(const event_shape_t& shape) {
    if (shape.scan_report_depth > max_scan_report_depth) {
        throw event_too_complex_error_t(
            "Event nests scan reports " + std::to_string(shape.scan_report_depth) +
            " levels deep, at most " + std::to_string(max_scan_report_depth) + " are stored");
    }
    if (shape.rows > max_event_rows) {
        throw event_too_complex_error_t("Event would take " + std::to_string(shape.rows) +
                                        " rows, at most " + std::to_string(max_event_rows) +
                                        " are stored");
    }
    // Stored, it could be neither announced nor loaded: every message carrying it would pass
    // one frame.
    if (shape.bytes > max_event_body_bytes()) {
        throw event_too_complex_error_t(
            "Event takes " + std::to_string(shape.bytes) + " bytes, at most " +
            std::to_string(max_event_body_bytes()) + " fit into one message");
    }
}

}  // namespace ty::store
