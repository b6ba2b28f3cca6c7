#pragma once

// The message link of every channel: whole protocol-buffer messages over one connected local
// stream socket. A frame is a 4-byte body length in host byte order followed by the serialized
// body; nothing precedes, follows or separates frames.

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "framework/error.h"

// A growable byte buffer that never shrinks its allocation. Not thread-safe.
class cf_byte_buffer_t {
public:
    cf_byte_buffer_t() = default;
    cf_byte_buffer_t(const cf_byte_buffer_t&) = delete;
    cf_byte_buffer_t& operator=(const cf_byte_buffer_t&) = delete;

    // Sets the size to `n`, growing the allocation by at least half when it is too small. Unless
    // `discard` is set, the bytes in use are kept. Throws std::bad_alloc.
    void resize(std::uint64_t n, bool discard);

    // Exchanges allocation, size and capacity with `other`.
    void swap(cf_byte_buffer_t& other) noexcept;

    char* data() noexcept { return data_.get(); }
    const char* data() const noexcept { return data_.get(); }
    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t capacity() const noexcept { return capacity_; }

private:
    std::uint64_t capacity_ = 0;
    std::uint64_t size_ = 0;
    std::unique_ptr<char[]> data_;
};

// The socket operations of the link, a seam for sockets other than local stream sockets.
template <typename Socket>
struct basic_socket_traits {
    template <typename Handler>
    static void async_read(Socket& socket, void* data, std::size_t size, Handler&& handler) {
        boost::asio::async_read(socket, boost::asio::buffer(data, size),
                                std::forward<Handler>(handler));
    }

    // Completes when every byte is written or on the first error.
    template <typename Handler>
    static void async_write(Socket& socket, const void* data, std::size_t size, Handler&& handler) {
        boost::asio::async_write(socket, boost::asio::buffer(data, size),
                                 std::forward<Handler>(handler));
    }

    static bool is_open(Socket& socket) { return socket.native_handle() != -1; }
};

// Base of every connection that exchanges framed messages.
//
// Thread: the event-loop thread only; no locks. Lifetime: the derived class holds itself in a
// std::shared_ptr and returns it from `shared_link`; every outstanding read or write holds that
// pointer, so the link outlives its last completion. The derived class stores the connected
// socket in `socket_`, calls `read_header` once, and closes the socket to end the link; pending
// completions then do nothing.
template <typename Socket, typename Traits>
class cf_basic_ipc_link_t : private boost::noncopyable {
public:
    using socket_type = Socket;
    using traits_type = Traits;

    // Received frames longer than this are refused, longer messages are not sent.
    static constexpr std::uint64_t default_max_message_size = 0x4000000;

    virtual ~cf_basic_ipc_link_t() = default;

    // Starts receiving the next frame; called once by the owner after storing the socket.
    void read_header();

    // Queues `message` as one frame and starts a write unless one is in progress. The message
    // may change as soon as this returns. Throws boost::system::system_error ("async_send_message",
    // EC_BAD_MESSAGE_SIZE) when the message exceeds the maximum size; nothing is queued then.
    void async_send_message(const google::protobuf::Message& message);

    bool is_open() const { return socket_ && Traits::is_open(*socket_); }

protected:
    cf_basic_ipc_link_t() = default;

    // One complete body; the stream and the bytes behind it are valid only during the call.
    virtual void message_received(google::protobuf::io::ZeroCopyInputStream* stream) = 0;
    // The link failed: a read or write error other than a cancellation, or a refused frame size.
    virtual void error_occurred(const boost::system::error_code& ec) = 0;
    virtual std::shared_ptr<cf_basic_ipc_link_t> shared_link() = 0;

    // A batch of frames moved to the in-flight buffer; its write is about to start.
    virtual void send_started() {}
    // The in-flight batch was written in full.
    virtual void send_completed() {}
    // Nothing in flight and nothing pending.
    virtual void send_queue_empty() {}
    // Asked after each received message: true holds the next read back, so that a peer that
    // sends faster than its messages are handled waits in its socket; the derived class then
    // resumes with `read_header`.
    virtual bool hold_reading() { return false; }

    void flush();
    void handle_read_header(const boost::system::error_code& ec);
    void handle_read_body(const boost::system::error_code& ec);
    void handle_write(const boost::system::error_code& ec);
    void handle_error(const boost::system::error_code& ec);

    // Constant after construction.
    std::uint64_t max_message_size_ = default_max_message_size;
    // Set by the derived class before `read_header`.
    std::shared_ptr<Socket> socket_;
    // The frame header or body being received.
    cf_byte_buffer_t input_;
    // Complete frames not yet handed to a write.
    cf_byte_buffer_t pending_;
    // The frames of the one write in progress; size 0 when none is.
    cf_byte_buffer_t in_flight_;
};

using cf_local_socket_t = boost::asio::basic_stream_socket<boost::asio::local::stream_protocol,
                                                           boost::asio::any_io_executor>;
using cf_ipc_link_t =
    cf_basic_ipc_link_t<cf_local_socket_t, basic_socket_traits<cf_local_socket_t>>;

constexpr std::size_t cf_ipc_header_size = 4;

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::read_header() {
    input_.resize(cf_ipc_header_size, true);
    Traits::async_read(*socket_, input_.data(), cf_ipc_header_size,
                       [this, self = shared_link()](const boost::system::error_code& ec,
                                                    std::size_t) { handle_read_header(ec); });
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::handle_read_header(const boost::system::error_code& ec) {
    if (!is_open())
        return;
    if (ec) {
        handle_error(ec);
        return;
    }
    std::uint32_t length;
    std::memcpy(&length, input_.data(), sizeof length);
    if (length == 0 || length > max_message_size_) {
        handle_error(ov::EC_BAD_MESSAGE_SIZE);
        return;
    }
    input_.resize(length, true);
    Traits::async_read(*socket_, input_.data(), length,
                       [this, self = shared_link()](const boost::system::error_code& ec,
                                                    std::size_t) { handle_read_body(ec); });
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::handle_read_body(const boost::system::error_code& ec) {
    if (!is_open())
        return;
    if (ec) {
        handle_error(ec);
        return;
    }
    {
        google::protobuf::io::ArrayInputStream stream(input_.data(),
                                                      static_cast<int>(input_.size()), -1);
        message_received(&stream);
    }
    input_.resize(0, true);
    if (is_open() && !hold_reading())
        read_header();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::async_send_message(
    const google::protobuf::Message& message) {
    // The full size is compared: a size beyond 32 bits must be refused, never framed truncated.
    const std::uint64_t size = message.ByteSizeLong();
    if (size > max_message_size_)
        throw boost::system::system_error(ov::EC_BAD_MESSAGE_SIZE, "async_send_message");
    const std::uint64_t old_size = pending_.size();
    pending_.resize(old_size + cf_ipc_header_size + size, false);
    char* frame = pending_.data() + old_size;
    const std::uint32_t length = static_cast<std::uint32_t>(size);
    std::memcpy(frame, &length, sizeof length);
    message.SerializeWithCachedSizesToArray(
        reinterpret_cast<std::uint8_t*>(frame + cf_ipc_header_size));
    flush();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::flush() {
    if (in_flight_.size() != 0)
        return;
    if (pending_.size() == 0) {
        send_queue_empty();
        return;
    }
    pending_.swap(in_flight_);
    send_started();
    Traits::async_write(*socket_, in_flight_.data(), in_flight_.size(),
                        [this, self = shared_link()](const boost::system::error_code& ec,
                                                     std::size_t) { handle_write(ec); });
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::handle_write(const boost::system::error_code& ec) {
    if (!is_open())
        return;
    if (ec) {
        // The in-flight buffer keeps its size, so no further write starts on a failed link.
        handle_error(ec);
        return;
    }
    in_flight_.resize(0, true);
    send_completed();
    flush();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::handle_error(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted)
        return;
    error_occurred(ec);
}
