/*
 * Finds the first place where a text stops being UTF-8 and words it as a message. One index walks
 * the input, skipping ASCII in blocks and judging one multi-byte sequence at a time; the first
 * failing sequence ends the scan. The message functions format that result, so valid text builds
 * no string.
 */
#include "core/types/utf8.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace molvex {

namespace {
inline bool is_cont(uint8_t b) { return (b & 0xC0) == 0x80; }
}  // namespace

// The reported length of an invalid sequence counts the bytes that were consumed before the
// offending one (1 to 3); a sequence cut short by the end of the input is incomplete instead.
std::optional<Utf8Fault> find_utf8_fault(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  // Both helpers read `i` by reference, and it moves only past accepted bytes, so a fault names
  // its sequence's lead byte.
  auto invalid = [&](size_t len) { return std::optional<Utf8Fault>(Utf8Fault{i, len, false}); };
  auto incomplete = [&] { return std::optional<Utf8Fault>(Utf8Fault{i, 0, true}); };
  while (i < n) {
    // Keys and texts are mostly ASCII: step over eight such bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      // The mask tests each byte's top bit, so byte order does not matter; on a break `i` stays at
      // the block's start.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      if (i + 1 >= n) return incomplete();
      if (!is_cont(s[i + 1])) return invalid(1);
      i += 2;
      continue;
    }
    if (b >= 0xE0 && b <= 0xEF) {
      if (i + 1 >= n) return incomplete();
      const uint8_t c = s[i + 1];
      // After E0 a byte below A0 would be overlong; after ED one above 9F would encode a
      // surrogate: ED A0 80 is U+D800, rejected with length 1.
      bool second_ok = (b == 0xE0)   ? (c >= 0xA0 && c <= 0xBF)
                       : (b == 0xED) ? (c >= 0x80 && c <= 0x9F)
                                     : is_cont(c);
      if (!second_ok) return invalid(1);
      // E2 82 at the end is incomplete, while E2 82 41 is invalid with length 2.
      if (i + 2 >= n) return incomplete();
      if (!is_cont(s[i + 2])) return invalid(2);
      i += 3;
      continue;
    }
    if (b >= 0xF0 && b <= 0xF4) {
      if (i + 1 >= n) return incomplete();
      const uint8_t c = s[i + 1];
      bool second_ok = (b == 0xF0)   ? (c >= 0x90 && c <= 0xBF)
                       : (b == 0xF4) ? (c >= 0x80 && c <= 0x8F)
                                     : is_cont(c);
      if (!second_ok) return invalid(1);
      if (i + 2 >= n) return incomplete();
      if (!is_cont(s[i + 2])) return invalid(2);
      if (i + 3 >= n) return incomplete();
      if (!is_cont(s[i + 3])) return invalid(3);
      i += 4;
      continue;
    }
    // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence.
    return invalid(1);
  }
  return std::nullopt;
}

std::string utf8_fault_text(const Utf8Fault& fault) {
  if (fault.incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", fault.index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault.valid_len, fault.index);
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  if (auto fault = find_utf8_fault(bytes)) return utf8_fault_text(*fault);
  return std::nullopt;
}

}  // namespace molvex
