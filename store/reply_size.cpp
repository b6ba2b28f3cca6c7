#include "store/reply_size.h"

#include <limits>

#include <google/protobuf/io/coded_stream.h>
#include <boost/system/system_error.hpp>

#include "framework/error.h"
#include "tallyd_client_ipc.pb.h"

namespace ty::store {

namespace {

using google::protobuf::io::CodedOutputStream;

// Key, length and body of a length-delimited field.
std::uint64_t embedded_size(int field_number, std::uint64_t body_bytes) {
    const auto key = static_cast<std::uint32_t>(field_number) << 3 | 2;
    return CodedOutputStream::VarintSize32(key) + CodedOutputStream::VarintSize64(body_bytes) +
           body_bytes;
}

// The largest encodings of the fields around the body: an event and a reply without it.
struct wrapper_sizes_t {
    std::uint64_t event;
    std::uint64_t reply;
};

wrapper_sizes_t measure_wrappers() {
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    ty::Event event;
    event.set_tag(ty::EVENT_UNEXPECTED_APP_TERMINATION);
    event.set_event_id(largest);
    event.set_timestamp(largest);
    event.set_is_incident(true);
    event.set_is_accepted(true);
    ty::ServerMessage reply;
    reply.set_tag(ty::ServerMessage::LOAD_EVENTS_RESPONSE);
    reply.set_serial(largest);
    return {event.ByteSizeLong(), reply.ByteSizeLong()};
}

}  // namespace

std::uint64_t listed_event_size(const ty::Event& event) {
    return embedded_size(ty::ServerMessage::kEventsFieldNumber, event.ByteSizeLong());
}

std::uint64_t single_event_reply_bytes(std::uint64_t body_bytes) {
    static const wrapper_sizes_t wrappers = measure_wrappers();
    // Both extensions have a field number below 16 and so a key of one byte.
    static_assert(ty::kMailEventFieldNumber < 16 && ty::kUnexpectedAppTerminationFieldNumber < 16);
    const std::uint64_t event =
        wrappers.event + embedded_size(ty::kUnexpectedAppTerminationFieldNumber, body_bytes);
    return wrappers.reply + embedded_size(ty::ServerMessage::kEventsFieldNumber, event);
}

std::uint64_t max_event_body_bytes() {
    static const std::uint64_t largest = [] {
        // The wrappers take a few bytes, which shrink only where a length needs a byte less.
        std::uint64_t body = cf_max_ipc_message_size;
        while (single_event_reply_bytes(body) > cf_max_ipc_message_size) {
            body -= single_event_reply_bytes(body) - cf_max_ipc_message_size;
        }
        while (single_event_reply_bytes(body + 1) <= cf_max_ipc_message_size) {
            ++body;
        }
        return body;
    }();
    return largest;
}

void throw_reply_too_large() {
    throw boost::system::system_error(ov::EC_BAD_MESSAGE_SIZE, "load_events");
}

}  // namespace ty::store
