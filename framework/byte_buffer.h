#pragma once

#include <cstdint>
#include <memory>

// A growable byte buffer. It shrinks only when asked to. Not thread-safe.
class cf_byte_buffer_t {
public:
    cf_byte_buffer_t() = default;
    cf_byte_buffer_t(const cf_byte_buffer_t&) = delete;
    cf_byte_buffer_t& operator=(const cf_byte_buffer_t&) = delete;

    // Sets the size to `n`, growing the allocation by at least half when it is too small. Unless
    // `discard` is set, the bytes in use are kept. Throws std::bad_alloc.
    void resize(std::uint64_t n, bool discard);

    // Replaces the allocation by one of exactly `capacity` bytes, at least size(), keeping the
    // bytes in use. Throws std::bad_alloc.
    void reallocate(std::uint64_t capacity);

    // Frees the allocation; size and capacity become 0.
    void release() noexcept;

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
