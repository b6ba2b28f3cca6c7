#include "store/reply_size.h"

#include <google/protobuf/io/coded_stream.h>
#include <boost/system/system_error.hpp>

#include "framework/error.h"
#include "tallyd_client_ipc.pb.h"

namespace ty::store {

std::uint64_t listed_event_size(const ty::Event& event) {
    using google::protobuf::io::CodedOutputStream;
    constexpr std::uint32_t key = (ty::ServerMessage::kEventsFieldNumber << 3) | 2;
    const std::uint64_t size = event.ByteSizeLong();
    return CodedOutputStream::VarintSize32(key) + CodedOutputStream::VarintSize64(size) + size;
}

void throw_reply_too_large() {
    throw boost::system::system_error(ov::EC_BAD_MESSAGE_SIZE, "load_events");
}

}  // namespace ty::store
