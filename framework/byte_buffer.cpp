/*
 * Manages one heap array whose size and capacity are tracked apart. Where a new array is needed,
 * it is allocated and filled before any member changes, so a failed allocation leaves the buffer
 * as it was.
 */
#include "framework/byte_buffer.h"

#include <algorithm>
#include <cstring>

void cf_byte_buffer_t::resize(std::uint64_t n, bool discard) {
    if (n <= capacity_) {
        size_ = n;
        return;
    }
    const std::uint64_t grown = static_cast<std::uint64_t>(static_cast<double>(capacity_) * 1.5);
    // From a capacity of 100, asking for 101 allocates 150 and asking for 400 allocates 400; an
    // empty buffer gets exactly n.
    const std::uint64_t capacity = std::max(n, grown);
    std::unique_ptr<char[]> data(new char[capacity]);
    if (!discard && data_)
        std::memcpy(data.get(), data_.get(), std::min(size_, n));
    data_ = std::move(data);
    capacity_ = capacity;
    size_ = n;
}

void cf_byte_buffer_t::reallocate(std::uint64_t capacity) {
    // A request below the bytes in use is raised to them, so shrinking never cuts data.
    capacity = std::max(capacity, size_);
    if (capacity == capacity_)
        return;
    if (capacity == 0) {
        release();
        return;
    }
    std::unique_ptr<char[]> data(new char[capacity]);
    if (size_ != 0)
        std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
}

void cf_byte_buffer_t::release() noexcept {
    data_.reset();
    capacity_ = 0;
    size_ = 0;
}

void cf_byte_buffer_t::swap(cf_byte_buffer_t& other) noexcept {
    std::swap(capacity_, other.capacity_);
    std::swap(size_, other.size_);
    data_.swap(other.data_);
}
