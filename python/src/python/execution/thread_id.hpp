// A stable number for the executing OS thread, reported with each task.
#pragma once

#include <cstdint>
#include <span>

namespace molvex::execution {

// SipHash-1-3 with both keys zero.
uint64_t siphash13(std::span<const uint8_t> data) noexcept;

// SipHash-1-3 of the thread's process-unique number (handed out from a
// counter at the thread's first call) as 8 little-endian bytes: the same
// thread always gives the same value, two threads never share a number.
uint64_t current_thread_id() noexcept;

}  // namespace molvex::execution
