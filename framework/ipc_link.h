#pragma once

// The message link of every channel: whole protocol-buffer messages over one connected local
// stream socket, in the frames of framework/ipc_frame.h.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "framework/byte_buffer.h"
#include "framework/error.h"
#include "framework/input_budget.h"
#include "framework/ipc_frame.h"
#include "framework/ipc_output.h"

// The socket operations of the link, a seam for sockets other than local stream sockets.
template <typename Socket>
struct basic_socket_traits {
    // Completes with the bytes that arrived, at most `size`, or with an error.
    template <typename Handler>
    static void async_read_some(Socket& socket, void* data, std::size_t size, Handler&& handler) {
        socket.async_read_some(boost::asio::buffer(data, size), std::forward<Handler>(handler));
    }

    // Completes with the number of bytes of the buffers' front that were written, or an error.
    template <typename Buffers, typename Handler>
    static void async_write_some(Socket& socket, const Buffers& buffers, Handler&& handler) {
        socket.async_write_some(buffers, std::forward<Handler>(handler));
    }

    // Completes when bytes can be read, or the end of the stream or an error, also when they
    // arrived before the call; reads nothing.
    template <typename Handler>
    static void async_wait_readable(Socket& socket, Handler&& handler) {
        socket.async_wait(Socket::wait_read, std::forward<Handler>(handler));
    }

    // Completes when the socket reports an error or the peer's hang-up, also one that happened
    // before the call; never for arriving data.
    template <typename Handler>
    static void async_wait_hangup(Socket& socket, Handler&& handler) {
        socket.async_wait(Socket::wait_error, std::forward<Handler>(handler));
    }

    static bool is_open(Socket& socket) { return socket.native_handle() != -1; }
};

// Base of every connection that exchanges framed messages.
//
// Thread: the event-loop thread only; no locks. Lifetime: the derived class holds itself in a
// std::shared_ptr and returns it from `shared_link`; every outstanding operation holds that
// pointer, so the link outlives its last completion. The derived class stores the connected
// socket in `socket_`, calls `read_header` once, and closes the socket to end the link; pending
// completions then do nothing but free the buffers.
//
// Memory: a link that holds no received bytes has no read buffer: it waits for the socket to
// become readable and only then takes one, so an idle connection costs its socket and this
// object. The read buffer grows with the bytes that actually arrive, not with the length a
// header announces, and a large one shrinks once the frame that needed it is handled; written
// output buffers above a small size are freed at once. A link given an input budget counts its
// read buffer there, and is no member of it while it has none.
template <typename Socket, typename Traits>
class cf_basic_ipc_link_t : private boost::noncopyable, private cf_input_budget_t::member_t {
public:
    using socket_type = Socket;
    using traits_type = Traits;
    using clock_type = std::chrono::steady_clock;

    static constexpr std::uint64_t default_max_message_size = cf_max_ipc_message_size;
    // A read buffer is taken at this size, and any read buffer is at least this large.
    static constexpr std::uint64_t input_base_size = 0x4000;
    // A read buffer above this size is given back once the frames that needed it are handled.
    static constexpr std::uint64_t input_release_size = 0x100000;

    virtual ~cf_basic_ipc_link_t() {
        if (input_budget_)
            input_budget_->remove(*this);
    }

    // Starts the read loop; called once by the owner after storing the socket.
    void read_header();

    // Queues `message` as one frame and starts a write unless one is in progress. The message
    // may change as soon as this returns. Throws boost::system::system_error ("async_send_message",
    // EC_BAD_MESSAGE_SIZE) when the message exceeds the maximum size; nothing is queued then.
    void async_send_message(const google::protobuf::Message& message);
    // Queues a frame that other links may send as well; it goes out in call order with the
    // messages of `async_send_message`.
    void async_send_frame(std::shared_ptr<const cf_shared_frame_t> frame);

    bool is_open() const { return socket_ && Traits::is_open(*socket_); }

    // Output not yet handed to a write, and output of the write in progress not yet taken by the
    // socket.
    std::uint64_t pending_output() const noexcept { return pending_.size(); }
    std::uint64_t in_flight_output() const noexcept { return in_flight_.size(); }
    std::uint64_t output_size() const noexcept { return pending_.size() + in_flight_.size(); }
    // The part of it in the link's own buffers, frames shared with other links left out.
    std::uint64_t own_output_size() const noexcept {
        return pending_.own_size() + in_flight_.own_size();
    }
    // Bytes the output buffers take, queued output and buffers kept for reuse.
    std::uint64_t output_capacity() const noexcept {
        return pending_.capacity() + in_flight_.capacity();
    }
    // Bytes the socket has taken, over the link's whole life.
    std::uint64_t output_written() const noexcept { return output_written_; }
    // Bytes the read buffer takes; 0 while the link holds no received bytes.
    std::uint64_t input_capacity() const noexcept { return input_.capacity(); }
    // Bytes received so far, over the link's whole life.
    std::uint64_t input_received() const noexcept { return input_received_; }
    // What had arrived of a frame when reading failed (the peer's end of the stream, say): its
    // bytes, header included, and its whole size with the header, 0 when the header was not
    // complete. Zeros when no frame was under way.
    struct cut_frame_t {
        std::uint64_t received = 0;
        std::uint64_t size = 0;
    };
    cut_frame_t frame_cut_short() const noexcept { return cut_frame_; }
    // Bytes received and not yet handled: a frame under way, or frames held back.
    std::uint64_t input_pending() const noexcept { return input_.size() - input_start_; }
    // Bytes of the frame being received that have not arrived yet; 0 before its header.
    std::uint64_t input_missing() const noexcept {
        const std::uint64_t held = input_.size() - input_start_;
        if (held < cf_ipc_header_size)
            return 0;
        const std::uint64_t end = cf_ipc_header_size + frame_length(input_.data() + input_start_);
        return end > held ? end - held : 0;
    }

protected:
    cf_basic_ipc_link_t() = default;

    // One complete body; the stream and the bytes behind it are valid only during the call.
    virtual void message_received(google::protobuf::io::ZeroCopyInputStream* stream) = 0;
    // The link failed: a read or write error other than a cancellation, or a refused frame size.
    virtual void error_occurred(const boost::system::error_code& ec) = 0;
    virtual std::shared_ptr<cf_basic_ipc_link_t> shared_link() = 0;

    // A batch of frames moved to the in-flight queue; its write is about to start.
    virtual void send_started() {}
    // The in-flight batch was written in full.
    virtual void send_completed() {}
    // Nothing in flight and nothing pending.
    virtual void send_queue_empty() {}
    // Asked after each received message: true holds back the messages after it, so that a peer
    // that sends faster than its messages are handled waits in its socket. One more frame is
    // still received (a peer blocked in writing it could not read otherwise), then the socket is
    // left alone. The derived class continues with `resume_reading`.
    virtual bool hold_reading() { return false; }
    // Whether a held link still receives that one more frame. A peer that never reads what it
    // is sent cannot be blocked by our hold, and can do without.
    virtual bool receive_while_held() const { return true; }
    // The peer closed its end while this link held back its reading (reported once; without a
    // hold the read loop meets the end of the stream in due course).
    virtual void peer_hung_up() {}
    // This link held the most input, `held` of `total` bytes, when its input budget passed the
    // cap. The link closes its socket and frees its input afterwards; by default the failure is
    // reported as EC_LIMIT_REACHED.
    virtual void input_limit_reached(std::uint64_t held, std::uint64_t total);
    // Asked before the read buffer grows to `capacity` for a frame still arriving: false holds
    // the reading where it is, the partial frame kept, until `resume_reading`.
    virtual bool may_grow_input(std::uint64_t /*capacity*/) { return true; }
    // The read buffer gave back memory beyond the base size, or was freed when reading ended;
    // never from the destructor.
    virtual void input_released() {}

    // Delivers the held-back messages and goes on reading, from a handler of its own; does
    // nothing unless reading is held.
    void resume_reading();
    bool reading_held() const noexcept { return held_; }
    // A read is outstanding: whatever the peer sends is taken, so a frame that does not come
    // is the peer's doing. Also while held, for the one more frame a held link receives.
    bool awaiting_input() const noexcept { return reading_; }
    // The read loop has stopped for good: a read failed or a frame length was refused.
    bool reading_ended() const noexcept { return read_ended_; }
    // Counts the read buffer in `budget` among the members of `group`; the budget must outlive
    // the link. Set before `read_header`.
    void set_input_budget(cf_input_budget_t* budget, cf_input_budget_t::group_t group = 0) {
        input_budget_ = budget;
        input_group_ = group;
    }
    // Drops the output that no write has taken yet.
    void discard_pending_output() noexcept { pending_.clear(); }
    // Drops all output, that of a write in progress too. Only for a link whose socket is closed:
    // its write is cancelled and touches the buffers no more.
    void release_output() noexcept {
        pending_.clear();
        in_flight_.clear();
    }
    // Called from `message_received`: the same message is delivered again once reading resumes,
    // instead of the next one. Reading holds at once; the frame stays in the read buffer and
    // nothing more is received until `resume_reading`.
    void keep_message() noexcept { keep_message_ = true; }

    void flush();
    void handle_read(const boost::system::error_code& ec, std::size_t bytes);
    void handle_write(const boost::system::error_code& ec, std::size_t bytes);
    void handle_error(const boost::system::error_code& ec);

    // Constant after construction.
    std::uint64_t max_message_size_ = default_max_message_size;
    // Set by the derived class before `read_header`.
    std::shared_ptr<Socket> socket_;

private:
    // At least this much room is offered to each read.
    static constexpr std::uint64_t min_read_size = 0x1000;
    // Buffers handed to one write.
    static constexpr std::size_t max_write_buffers = 64;

    void input_budget_exceeded(std::uint64_t held, std::uint64_t total) final;

    void start_read();
    // What every read completion does first; false when the link closed meanwhile or the read
    // failed (then ended here, with what had arrived of a frame noted).
    bool read_completed(const boost::system::error_code& ec);
    void handle_readable(const boost::system::error_code& ec);
    void read_some();
    void deliver_frames();
    void hold_input();
    void tidy_input();
    void count_input();
    void note_cut_frame() noexcept;
    void end_reading();
    void release_input();
    void release_buffers();
    void start_write();
    void watch_hangup();
    void handle_hangup_watch(const boost::system::error_code& ec);
    void keep_alive_while_held();

    static std::uint32_t frame_length(const char* header) {
        std::uint32_t length;
        std::memcpy(&length, header, sizeof length);
        return length;
    }

    // Received bytes; those before `input_start_` are handled.
    cf_byte_buffer_t input_;
    std::uint64_t input_start_ = 0;
    cf_input_budget_t* input_budget_ = nullptr;
    cf_input_budget_t::group_t input_group_ = 0;
    std::uint64_t input_received_ = 0;
    cut_frame_t cut_frame_;
    bool reading_ = false;
    bool held_ = false;
    bool keep_message_ = false;
    bool read_ended_ = false;
    bool watching_hangup_ = false;
    bool hangup_reported_ = false;
    // Holds the link while reading is held and no hang-up wait can: a wait started after the
    // hang-up would complete at once.
    std::unique_ptr<boost::asio::steady_timer> keep_alive_;
    bool keeping_alive_ = false;

    // Frames not yet handed to a write.
    cf_output_queue_t pending_;
    // What the write in progress has not yet written; empty when no write is in progress.
    cf_output_queue_t in_flight_;
    std::uint64_t output_written_ = 0;
};

using cf_local_socket_t = boost::asio::basic_stream_socket<boost::asio::local::stream_protocol,
                                                           boost::asio::any_io_executor>;
using cf_ipc_link_t =
    cf_basic_ipc_link_t<cf_local_socket_t, basic_socket_traits<cf_local_socket_t>>;

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::read_header() {
    start_read();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::start_read() {
    // The unhandled bytes move to the front.
    const std::uint64_t held = input_.size() - input_start_;
    if (input_start_ != 0) {
        if (held != 0)
            std::memmove(input_.data(), input_.data() + input_start_, held);
        input_.resize(held, false);
        input_start_ = 0;
    }
    if (held != 0) {
        read_some();
        return;
    }
    // Nothing held: the buffer is taken once bytes are there, so that an idle connection keeps
    // none.
    reading_ = true;
    Traits::async_wait_readable(
        *socket_,
        [this, self = shared_link()](const boost::system::error_code& ec) { handle_readable(ec); });
}

template <typename Socket, typename Traits>
bool cf_basic_ipc_link_t<Socket, Traits>::read_completed(const boost::system::error_code& ec) {
    reading_ = false;
    if (!is_open()) {
        release_buffers();
        return false;
    }
    if (ec) {
        note_cut_frame();
        end_reading();
        handle_error(ec);
        return false;
    }
    return true;
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::handle_readable(const boost::system::error_code& ec) {
    if (read_completed(ec))
        read_some();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::read_some() {
    // The buffer grows when little room is left: it doubles, but never beyond the end of the
    // frame being received.
    bool grow = input_.capacity() - input_.size() < min_read_size;
    std::uint64_t frame_end = 0;
    if (input_.size() >= cf_ipc_header_size) {
        frame_end = cf_ipc_header_size + frame_length(input_.data());
        grow = grow && frame_end > input_.capacity();
    }
    if (grow) {
        std::uint64_t capacity =
            std::max({2 * input_.capacity(), input_.size() + min_read_size, input_base_size});
        if (frame_end != 0)
            capacity = std::min(capacity, frame_end);
        if (!may_grow_input(capacity)) {
            held_ = true;
            watch_hangup();
            return;
        }
        input_.reallocate(capacity);
        count_input();
        if (!is_open())
            return;
    }
    reading_ = true;
    Traits::async_read_some(
        *socket_, input_.data() + input_.size(), input_.capacity() - input_.size(),
        [this, self = shared_link()](const boost::system::error_code& ec, std::size_t bytes) {
            handle_read(ec, bytes);
        });
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::handle_read(const boost::system::error_code& ec,
                                                      std::size_t bytes) {
    if (!read_completed(ec))
        return;
    input_.resize(input_.size() + bytes, false);
    input_received_ += bytes;
    if (held_) {
        hold_input();
        return;
    }
    deliver_frames();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::deliver_frames() {
    for (;;) {
        const std::uint64_t available = input_.size() - input_start_;
        if (available < cf_ipc_header_size)
            break;
        const std::uint32_t length = frame_length(input_.data() + input_start_);
        // Refused as soon as the header is in: the body is never waited for.
        if (length == 0 || length > max_message_size_) {
            end_reading();
            handle_error(ov::EC_BAD_MESSAGE_SIZE);
            return;
        }
        if (available - cf_ipc_header_size < length)
            break;
        {
            google::protobuf::io::ArrayInputStream stream(
                input_.data() + input_start_ + cf_ipc_header_size, static_cast<int>(length), -1);
            message_received(&stream);
        }
        const bool keep = std::exchange(keep_message_, false);
        if (!is_open()) {
            release_buffers();
            return;
        }
        if (keep) {
            // The kept frame is complete, so nothing more is received.
            held_ = true;
            hold_input();
            return;
        }
        input_start_ += cf_ipc_header_size + length;
        if (hold_reading()) {
            held_ = true;
            hold_input();
            return;
        }
    }
    tidy_input();
    if (is_open())
        start_read();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::hold_input() {
    tidy_input();
    if (!is_open())
        return;
    // One more frame is still received, so that a peer blocked in writing it can go on to read
    // what it is sent; then reading stops until the hold ends.
    const std::uint64_t available = input_.size() - input_start_;
    if (!receive_while_held()) {
        watch_hangup();
        return;
    }
    if (available >= cf_ipc_header_size) {
        const std::uint32_t length = frame_length(input_.data() + input_start_);
        if (length == 0 || length > max_message_size_ || available - cf_ipc_header_size >= length) {
            watch_hangup();
            return;
        }
    }
    start_read();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::tidy_input() {
    // A link that holds nothing lets its buffer go: it may stay idle for long, and the next
    // bytes get a fresh one. Only memory beyond the base size is worth telling about: every
    // buffer takes that much while it exists.
    if (input_start_ == input_.size()) {
        const bool beyond_base = input_.capacity() > input_base_size;
        input_.release();
        input_start_ = 0;
        count_input();
        if (beyond_base)
            input_released();
        return;
    }
    // A large buffer that holds little shrinks to what it holds: a connection whose reading is
    // held may keep it for long.
    const std::uint64_t held = input_.size() - input_start_;
    const bool shrink = input_.capacity() > input_release_size && held < input_.capacity() / 4;
    if (shrink) {
        std::memmove(input_.data(), input_.data() + input_start_, held);
        input_.resize(held, false);
        input_start_ = 0;
        input_.reallocate(std::max(input_base_size, held));
    }
    count_input();
    if (shrink)
        input_released();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::count_input() {
    if (input_budget_)
        input_budget_->set_held(*this, input_.capacity(), input_group_);
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::input_budget_exceeded(std::uint64_t held,
                                                                std::uint64_t total) {
    input_limit_reached(held, total);
    if (is_open()) {
        boost::system::error_code ignored;
        socket_->close(ignored);
    }
    read_ended_ = true;
    input_.release();
    input_start_ = 0;
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::input_limit_reached(std::uint64_t, std::uint64_t) {
    error_occurred(ov::EC_LIMIT_REACHED);
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::note_cut_frame() noexcept {
    const std::uint64_t held = input_.size() - input_start_;
    if (held == 0)
        return;
    cut_frame_.received = held;
    if (held >= cf_ipc_header_size)
        cut_frame_.size = cf_ipc_header_size + frame_length(input_.data() + input_start_);
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::end_reading() {
    read_ended_ = true;
    release_input();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::release_input() {
    const bool had_input = input_.capacity() != 0;
    input_.release();
    input_start_ = 0;
    if (input_budget_)
        input_budget_->remove(*this);
    if (had_input)
        input_released();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::release_buffers() {
    // A closed link writes and reads nothing more; its completions are cancelled and no longer
    // touch the buffers.
    release_input();
    pending_.clear();
    in_flight_.clear();
    if (keeping_alive_)
        keep_alive_->cancel();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::resume_reading() {
    if (!held_)
        return;
    held_ = false;
    if (keeping_alive_)
        keep_alive_->cancel();
    boost::asio::post(socket_->get_executor(), [this, self = shared_link()] {
        if (!is_open()) {
            release_buffers();
            return;
        }
        if (!held_ && !reading_ && !read_ended_)
            deliver_frames();
    });
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::watch_hangup() {
    if (hangup_reported_) {
        keep_alive_while_held();
        return;
    }
    // The pending wait also keeps the link alive while nothing else does.
    if (!watching_hangup_) {
        watching_hangup_ = true;
        Traits::async_wait_hangup(
            *socket_, [this, self = shared_link()](const boost::system::error_code& ec) {
                handle_hangup_watch(ec);
            });
    }
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::handle_hangup_watch(const boost::system::error_code& ec) {
    watching_hangup_ = false;
    if (!is_open()) {
        release_buffers();
        return;
    }
    if (ec)
        return;
    hangup_reported_ = true;
    peer_hung_up();
    if (held_ && is_open())
        keep_alive_while_held();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::keep_alive_while_held() {
    if (keeping_alive_)
        return;
    if (!keep_alive_)
        keep_alive_ = std::make_unique<boost::asio::steady_timer>(socket_->get_executor());
    keeping_alive_ = true;
    // Wakes now and then: a link closed meanwhile by its owner has no other completion left to
    // notice that and let go.
    keep_alive_->expires_after(std::chrono::seconds(1));
    keep_alive_->async_wait([this, self = shared_link()](const boost::system::error_code& ec) {
        keeping_alive_ = false;
        if (!is_open()) {
            release_buffers();
            return;
        }
        if (!ec && held_)
            keep_alive_while_held();
    });
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::async_send_message(
    const google::protobuf::Message& message) {
    // The full size is compared: a size beyond 32 bits must be refused, never framed truncated.
    const std::uint64_t size = message.ByteSizeLong();
    if (size > max_message_size_)
        throw boost::system::system_error(ov::EC_BAD_MESSAGE_SIZE, "async_send_message");
    cf_write_ipc_frame(message, size, pending_.append(cf_ipc_header_size + size));
    flush();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::async_send_frame(
    std::shared_ptr<const cf_shared_frame_t> frame) {
    pending_.append(std::move(frame));
    flush();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::flush() {
    if (!in_flight_.empty())
        return;
    if (pending_.empty()) {
        // An idle link keeps no output buffer: idle connections are many, and one that had a
        // large reply would otherwise keep a megabyte or two that no budget counts.
        pending_.release_spare();
        in_flight_.release_spare();
        send_queue_empty();
        return;
    }
    pending_.swap(in_flight_);
    send_started();
    start_write();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::start_write() {
    boost::asio::const_buffer buffers[max_write_buffers];
    const std::size_t count = in_flight_.front_buffers(buffers, max_write_buffers);
    Traits::async_write_some(
        *socket_, std::vector<boost::asio::const_buffer>(buffers, buffers + count),
        [this, self = shared_link()](const boost::system::error_code& ec, std::size_t bytes) {
            handle_write(ec, bytes);
        });
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::handle_write(const boost::system::error_code& ec,
                                                       std::size_t bytes) {
    if (!is_open()) {
        release_buffers();
        return;
    }
    if (ec) {
        // The in-flight queue keeps its bytes, so no further write starts on a failed link.
        handle_error(ec);
        return;
    }
    in_flight_.consume(bytes);
    output_written_ += bytes;
    if (!in_flight_.empty()) {
        start_write();
        return;
    }
    send_completed();
    flush();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::handle_error(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted)
        return;
    error_occurred(ec);
}
