#pragma once

// The frame of every channel: a 4-byte body length in host byte order followed by the
// serialized body; nothing precedes, follows or separates frames.

#include <cstdint>
#include <memory>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

constexpr std::size_t cf_ipc_header_size = 4;

// Received frames longer than this are refused, longer messages are not sent.
constexpr std::uint64_t cf_max_ipc_message_size = 0x4000000;

// Writes the frame of `message` (header, then body) at `out`, which must hold
// cf_ipc_header_size + `body_size` bytes; `body_size` is the message's ByteSizeLong, whose
// call also caches the sizes that the serializer uses.
void cf_write_ipc_frame(const google::protobuf::Message& message, std::uint64_t body_size,
                        char* out);

// One message framed once, for sending the same bytes on many links. Immutable; shared by
// reference counting, so it may be released on any thread.
class cf_shared_frame_t {
public:
    // Throws boost::system::system_error ("async_send_message", EC_BAD_MESSAGE_SIZE) when the
    // message exceeds `max_size`, and std::bad_alloc.
    static std::shared_ptr<const cf_shared_frame_t> make(
        const google::protobuf::Message& message, std::uint64_t max_size = cf_max_ipc_message_size);
    // The frame of a body of `body_size` bytes that `write` puts at the address it is given, for
    // a body serialized piece by piece. The same failures as above.
    template <typename Write>
    static std::shared_ptr<const cf_shared_frame_t> make_written(
        std::uint64_t body_size, Write&& write, std::uint64_t max_size = cf_max_ipc_message_size) {
        std::shared_ptr<cf_shared_frame_t> frame = allocate(body_size, max_size);
        write(reinterpret_cast<std::uint8_t*>(frame->bytes_.get()) + cf_ipc_header_size);
        return frame;
    }

    cf_shared_frame_t(const cf_shared_frame_t&) = delete;
    cf_shared_frame_t& operator=(const cf_shared_frame_t&) = delete;

    // The whole frame, header included.
    const char* data() const noexcept { return bytes_.get(); }
    std::uint64_t size() const noexcept { return size_; }

private:
    explicit cf_shared_frame_t(std::uint64_t size);
    // A frame with its header written, room for `body_size` bytes of body.
    static std::shared_ptr<cf_shared_frame_t> allocate(std::uint64_t body_size,
                                                       std::uint64_t max_size);

    std::unique_ptr<char[]> bytes_;
    std::uint64_t size_;
};
