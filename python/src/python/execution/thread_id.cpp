/*
 * Gives each thread a number by hashing a counter value. The first call on a thread takes the next
 * count, spreads it into eight bytes and runs them through siphash13; the thread-local result
 * answers later calls without touching the counter.
 */
#include "python/execution/thread_id.hpp"

#include <atomic>
#include <bit>
#include <cstring>

namespace molvex::execution {
namespace {

struct SipState {
  uint64_t v0 = 0x736f6d6570736575ull;
  uint64_t v1 = 0x646f72616e646f6dull;
  uint64_t v2 = 0x6c7967656e657261ull;
  uint64_t v3 = 0x7465646279746573ull;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(uint64_t m) noexcept {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

uint64_t load_le(const uint8_t* p, size_t n) noexcept {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

std::atomic<uint64_t> next_thread_number{1};

}  // namespace

uint64_t siphash13(std::span<const uint8_t> data) noexcept {
  SipState s;
  const size_t whole = data.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) s.compress(load_le(data.data() + i, 8));
  // The final word packs the leftover bytes low and the length into the top byte: 13 bytes give
  // one whole word, then five bytes plus 13 << 56.
  const uint64_t last = load_le(data.data() + whole, data.size() - whole) | static_cast<uint64_t>(data.size()) << 56;
  s.compress(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t current_thread_id() noexcept {
  thread_local const uint64_t id = [] {
    // Relaxed order is enough, since the atomic increment alone keeps the numbers distinct.
    const uint64_t number = next_thread_number.fetch_add(1, std::memory_order_relaxed);
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(number >> (8 * i));
    return siphash13(bytes);
  }();
  return id;
}

}  // namespace molvex::execution
