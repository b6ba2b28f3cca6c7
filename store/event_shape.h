#pragma once

#include <cstdint>
#include <stdexcept>

namespace ty {
class MailEvent;
class UnexpectedAppTermination;
}  // namespace ty

namespace ty::store {

// How much an event asks of the database before any of it is written: the rows it takes, how
// deep its scan reports nest, and its encoded size.
struct event_shape_t {
    std::uint64_t rows = 0;
    // Levels of scan reports under a MIME part: 1 for a report without items.
    std::uint32_t scan_report_depth = 0;
    // The serialized size of the event as received: the body of the stored event's extension.
    std::uint64_t bytes = 0;
};

// Real mail stays far below both bounds. An event beyond them would hold the worker for minutes
// (millions of rows) or make every reply that carries it unreadable (a client's parser stops
// at 100 levels of nesting, and a reply wraps the event a few levels deeper than its intake).
constexpr std::uint64_t max_event_rows = 100000;
constexpr std::uint32_t max_scan_report_depth = 64;

// Bytes a row costs in the file beyond its text and blob values: the record header, the integer
// columns, the cell and the index entries that point to it. The rows of an event are appended
// in key order, so the pages they fill are nearly full.
constexpr std::uint64_t stored_row_overhead = 40;

event_shape_t measure_event(const ty::MailEvent& event);
event_shape_t measure_event(const ty::UnexpectedAppTermination& event);

// Bytes the event is expected to take in the file: its serialized size (which holds every text
// it stores) plus the overhead of its rows.
std::uint64_t estimated_stored_bytes(const event_shape_t& shape);

// An event beyond max_event_rows or max_scan_report_depth, or one that no message could carry
// back to a client (max_event_body_bytes, store/reply_size.h); it is refused before any row is
// written.
class event_too_complex_error_t : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws event_too_complex_error_t when the shape passes a bound.
void check_event_shape(const event_shape_t& shape);

}  // namespace ty::store
