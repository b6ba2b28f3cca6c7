/*
 * Builds message frames: a 32-bit length in the machine's byte order, then the serialized body.
 * make measures the message, allocates the frame and fills it; allocate alone leaves the body for
 * its caller to write.
 */
#include "framework/ipc_frame.h"

#include <cstring>

#include <google/protobuf/message.h>
#include <boost/system/system_error.hpp>

#include "framework/error.h"

// body_size must come from ByteSizeLong on the unchanged message, since serialization reuses the
// sizes cached by that call. out needs room for cf_ipc_header_size plus body_size bytes.
void cf_write_ipc_frame(const google::protobuf::Message& message, std::uint64_t body_size,
                        char* out) {
    const std::uint32_t length = static_cast<std::uint32_t>(body_size);
    std::memcpy(out, &length, sizeof length);
    message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out) +
                                            cf_ipc_header_size);
}

// new char[size] leaves the bytes uninitialized.
cf_shared_frame_t::cf_shared_frame_t(std::uint64_t size) : bytes_(new char[size]), size_(size) {}

std::shared_ptr<cf_shared_frame_t> cf_shared_frame_t::allocate(std::uint64_t body_size,
                                                               std::uint64_t max_size) {
    // The full size is compared: a size beyond 32 bits must be refused, never framed truncated.
    if (body_size > max_size)
        throw boost::system::system_error(ov::EC_BAD_MESSAGE_SIZE, "async_send_message");
    std::shared_ptr<cf_shared_frame_t> frame(new cf_shared_frame_t(cf_ipc_header_size + body_size));
    const std::uint32_t length = static_cast<std::uint32_t>(body_size);
    std::memcpy(frame->bytes_.get(), &length, sizeof length);
    return frame;
}

std::shared_ptr<const cf_shared_frame_t> cf_shared_frame_t::make(
    const google::protobuf::Message& message, std::uint64_t max_size) {
    // Besides measuring, this call caches the sizes that cf_write_ipc_frame relies on.
    const std::uint64_t body_size = message.ByteSizeLong();
    std::shared_ptr<cf_shared_frame_t> frame = allocate(body_size, max_size);
    cf_write_ipc_frame(message, body_size, frame->bytes_.get());
    return frame;
}
