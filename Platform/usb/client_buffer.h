// How far a buffer a USB client driver hands to the stack really reaches: the host side checks
// lengths that come with a request against it before reading or writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "kvsim/pool.h"

namespace kvsim::usb::detail {

// Bytes from `address` to the end of the pool block holding it; memory outside the pool (a
// caller's stack or a test's own buffer) cannot be measured and counts as unbounded.
inline size_t RoomInBuffer(const void* address) {
    pool::Block block;
    if (!pool::Find(address, &block)) return std::numeric_limits<size_t>::max();
    const auto offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(block.address);
    return block.size - offset;
}

// Whether [address, address + length) lies inside the buffer holding `address`.
inline bool Fits(const void* address, size_t length) { return length <= RoomInBuffer(address); }

}  // namespace kvsim::usb::detail
