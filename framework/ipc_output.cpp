/*
 * Keeps output in order as chunks, each either a buffer of its own or a reference to a shared
 * frame. Appends add at the back, `front_buffers` lists the unwritten bytes for one write, and
 * `consume` then drops what the socket took. The sizes count unwritten bytes only.
 */
#include "framework/ipc_output.h"

#include <utility>

char* cf_output_queue_t::append(std::uint64_t size) {
    if (!chunks_)
        chunks_ = std::make_unique<std::deque<chunk_t>>();
    // Bytes cannot be added to a shared frame, so a message after one starts a new chunk, while
    // messages in a row share one.
    if (chunks_->empty() || chunks_->back().shared) {
        chunks_->emplace_back();
        chunks_->back().own.swap(spare_);
        chunks_->back().own.resize(0, true);
    }
    cf_byte_buffer_t& own = chunks_->back().own;
    const std::uint64_t old_size = own.size();
    own.resize(old_size + size, false);
    size_ += size;
    own_size_ += size;
    return own.data() + old_size;
}

void cf_output_queue_t::append(std::shared_ptr<const cf_shared_frame_t> frame) {
    const std::uint64_t size = frame->size();
    if (!chunks_)
        chunks_ = std::make_unique<std::deque<chunk_t>>();
    chunks_->emplace_back();
    chunks_->back().shared = std::move(frame);
    size_ += size;
}

std::size_t cf_output_queue_t::front_buffers(boost::asio::const_buffer* out,
                                             std::size_t max) const {
    std::size_t count = 0;
    if (!chunks_)
        return count;
    // Only the first chunk can be partly written: with 30 of its 100 bytes gone, 70 are offered
    // from offset 30.
    std::uint64_t skip = written_;
    for (auto chunk = chunks_->begin(); chunk != chunks_->end() && count < max; ++chunk) {
        out[count++] = boost::asio::const_buffer(chunk->data() + skip, chunk->size() - skip);
        skip = 0;
    }
    return count;
}

void cf_output_queue_t::consume(std::uint64_t n) {
    if (!chunks_)
        return;
    while (n != 0 && !chunks_->empty()) {
        chunk_t& front = chunks_->front();
        // With chunks of 100 and 50 bytes and `written_` 30, consuming 90 removes the first (70
        // left) and sets `written_` to 20.
        const std::uint64_t left = front.size() - written_;
        if (n < left) {
            written_ += n;
            size_ -= n;
            if (!front.shared)
                own_size_ -= n;
            return;
        }
        n -= left;
        size_ -= left;
        if (!front.shared)
            own_size_ -= left;
        written_ = 0;
        // Large buffers go back to the system at once; one small one is kept for reuse.
        if (!front.shared && spare_.capacity() == 0 && front.own.capacity() <= reuse_limit)
            spare_.swap(front.own);
        chunks_->pop_front();
    }
    if (chunks_->empty())
        chunks_.reset();
}

// The spare moves too, so a buffer kept from the written batch serves the next appends.
void cf_output_queue_t::swap(cf_output_queue_t& other) noexcept {
    chunks_.swap(other.chunks_);
    std::swap(written_, other.written_);
    std::swap(size_, other.size_);
    std::swap(own_size_, other.own_size_);
    spare_.swap(other.spare_);
}

void cf_output_queue_t::clear() noexcept {
    chunks_.reset();
    spare_.release();
    written_ = 0;
    size_ = 0;
    own_size_ = 0;
}

// Shared frames are left out, since other links may hold them too.
std::uint64_t cf_output_queue_t::capacity() const noexcept {
    std::uint64_t bytes = spare_.capacity();
    if (chunks_) {
        for (const chunk_t& chunk : *chunks_)
            bytes += chunk.own.capacity();
    }
    return bytes;
}
