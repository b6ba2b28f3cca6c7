#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include <boost/asio/buffer.hpp>

#include "framework/byte_buffer.h"
#include "framework/ipc_frame.h"

// Bytes waiting to be written on one link, in order: frames serialized for this link alone,
// kept in the queue's own buffers, and frames shared with other links. Not thread-safe.
class cf_output_queue_t {
public:
    // An own buffer larger than this is freed once written, rather than kept for reuse.
    static constexpr std::uint64_t reuse_limit = 0x100000;

    cf_output_queue_t() = default;
    cf_output_queue_t(const cf_output_queue_t&) = delete;
    cf_output_queue_t& operator=(const cf_output_queue_t&) = delete;

    // Room for `size` more bytes after everything queued; the pointer is valid until the queue
    // changes. Throws std::bad_alloc.
    char* append(std::uint64_t size);
    void append(std::shared_ptr<const cf_shared_frame_t> frame);

    // Bytes not yet written.
    std::uint64_t size() const noexcept { return size_; }
    // Those of them in the queue's own buffers, not in shared frames.
    std::uint64_t own_size() const noexcept { return own_size_; }
    bool empty() const noexcept { return size_ == 0; }

    // Points up to `max` buffers at the bytes from the front on; returns how many it set.
    std::size_t front_buffers(boost::asio::const_buffer* out, std::size_t max) const;
    // Drops `n` written bytes, at most size(), from the front.
    void consume(std::uint64_t n);

    void swap(cf_output_queue_t& other) noexcept;
    // Frees every buffer and lets go of the shared frames.
    void clear() noexcept;
    // Frees the buffer kept for reuse, for a queue that may stay empty for long.
    void release_spare() noexcept { spare_.release(); }
    // Bytes of the queue's own buffers, the one kept for reuse included.
    std::uint64_t capacity() const noexcept;

private:
    struct chunk_t {
        cf_byte_buffer_t own;
        std::shared_ptr<const cf_shared_frame_t> shared;

        const char* data() const noexcept { return shared ? shared->data() : own.data(); }
        std::uint64_t size() const noexcept { return shared ? shared->size() : own.size(); }
    };

    // Made with the first chunk and freed once the queue is empty: a list of chunks takes half a
    // kilobyte even when empty, and most links are idle most of the time.
    std::unique_ptr<std::deque<chunk_t>> chunks_;
    // Bytes of the front chunk already written.
    std::uint64_t written_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t own_size_ = 0;
    // A small emptied own buffer, kept for the next own bytes.
    cf_byte_buffer_t spare_;
};
