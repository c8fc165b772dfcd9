/*
 * Provides shared byte strings, checked decoding of basic values, and text forms for floats and
 * byte lists. Reader methods work on one cursor and one error slot: the first failure is kept and
 * moves the cursor to the end of the input. Strings are read as a length-checked byte view and
 * then pass through utf8_error. The decoding methods here write their result only on success, so a
 * caller must check the returned flag before using it.
 */
#include "wire/wire.hpp"

#include "types/debug_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace molvex::wire {

SharedBytes::SharedBytes(Bytes bytes) {
  // Empty input allocates nothing and leaves the members at their defaults.
  if (bytes.empty()) return;
  auto owner = std::make_shared<const Bytes>(std::move(bytes));
  // The pointer refers to the vector inside the shared owner, so it stays valid for as long as
  // some copy or slice keeps that owner.
  data_ = owner->data();
  size_ = owner->size();
  owner_ = std::move(owner);
}

// One allocation holds the count and the bytes, and the bytes are written once.
SharedBytes::SharedBytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  // The buffer is left uninitialised because memcpy fills all of it.
  std::shared_ptr<uint8_t[]> owner = std::make_shared_for_overwrite<uint8_t[]>(bytes.size());
  std::memcpy(owner.get(), bytes.data(), bytes.size());
  data_ = owner.get();
  size_ = bytes.size();
  owner_ = std::move(owner);
}

SharedBytes::SharedBytes(std::string_view bytes)
    : SharedBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {}

// Shares the owner instead of copying, and clamps a range that runs past the end. On 10 bytes,
// slice(8, 5) yields the last 2 and slice(12, 3) yields none. The offset is clamped first so that
// size_ - offset cannot wrap around.
SharedBytes SharedBytes::slice(size_t offset, size_t length) const noexcept {
  offset = std::min(offset, size_);
  length = std::min(length, size_ - offset);
  return SharedBytes(owner_, data_ + offset, length);
}

std::string truncated_text() { return "io error: unexpected end of file"; }

std::string variant_index_text(uint64_t index, uint64_t count) {
  return fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, count);
}

std::string bool_byte_text(uint8_t byte) {
  return fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", byte);
}

std::string option_tag_text(uint8_t byte) { return fmt::format("tag for enum is not valid, found {}", byte); }

namespace {
// Continuation bytes have 10 as their top two bits, which is the range 0x80 to 0xBF.
inline bool is_cont(uint8_t b) { return (b & 0xC0) == 0x80; }
}  // namespace

// The reported length of an invalid sequence counts the bytes that were consumed before the
// offending one (1 to 3); a sequence cut short by the end of the input is "incomplete" instead.
std::optional<std::string> utf8_error(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  // The index moves only past complete, valid sequences, so on an error it is the start of the
  // offending one.
  size_t i = 0;
  auto invalid = [&](size_t len) {
    return std::optional<std::string>(fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i));
  };
  auto incomplete = [&] {
    return std::optional<std::string>(fmt::format("incomplete utf-8 byte sequence from index {}", i));
  };
  while (i < n) {
    // Keys and texts are mostly ASCII: step over eight such bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      // Copying through memcpy avoids an unaligned read.
      std::memcpy(&word, s + i, 8);
      // The mask tests the top bit of all eight bytes at once, so byte order does not matter. A
      // hit falls through to the bytewise check below.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Two-byte sequences start at 0xC2, because 0xC0 and 0xC1 could only be overlong forms of
    // ASCII.
    if (b >= 0xC2 && b <= 0xDF) {
      if (i + 1 >= n) return incomplete();
      if (!is_cont(s[i + 1])) return invalid(1);
      i += 2;
      continue;
    }
    if (b >= 0xE0 && b <= 0xEF) {
      if (i + 1 >= n) return incomplete();
      const uint8_t c = s[i + 1];
      // After 0xE0 a second byte below 0xA0 would be overlong, and after 0xED one above 0x9F would
      // encode a surrogate. ED A0 80 is thus reported as an invalid sequence of 1 byte.
      bool second_ok = (b == 0xE0)   ? (c >= 0xA0 && c <= 0xBF)
                       : (b == 0xED) ? (c >= 0x80 && c <= 0x9F)
                                     : is_cont(c);
      if (!second_ok) return invalid(1);
      if (i + 2 >= n) return incomplete();
      if (!is_cont(s[i + 2])) return invalid(2);
      i += 3;
      continue;
    }
    if (b >= 0xF0 && b <= 0xF4) {
      if (i + 1 >= n) return incomplete();
      const uint8_t c = s[i + 1];
      // After 0xF0 a second byte below 0x90 would be overlong, and after 0xF4 one above 0x8F would
      // exceed U+10FFFF.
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
    // What remains is a stray continuation byte or a lead byte that UTF-8 does not allow: 0xC0,
    // 0xC1, or 0xF5 and up.
    return invalid(1);
  }
  return std::nullopt;
}

// Raised when the size pass and the write pass of an encoder disagree, which is a programming
// error and not bad input.
void Writer::overflow() {
  throw std::logic_error("wire encoder wrote more bytes than its size pass counted");
}

// Later failures do not replace the first text. Moving the cursor to the end leaves no bytes for
// further reads.
void Reader::fail(std::string text) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(text);
  cur_ = end_;
}

bool Reader::get_bool(bool& v) {
  uint8_t b = 0;
  if (!get_u8(b)) return false;
  // A byte other than 0 or 1 is an error instead of counting as true.
  if (b > 1) {
    fail(bool_byte_text(b));
    return false;
  }
  v = b == 1;
  return true;
}

bool Reader::get_option(bool& present) {
  uint8_t b = 0;
  if (!get_u8(b)) return false;
  if (b > 1) {
    fail(option_tag_text(b));
    return false;
  }
  present = b == 1;
  return true;
}

bool Reader::get_variant_index(uint32_t& index, size_t count) {
  uint32_t i = 0;
  if (!get_u32(i)) return false;
  // The index must be below count: with 3 variants, 2 is accepted and 3 fails.
  if (i >= count) {
    fail(variant_index_text(i, count));
    return false;
  }
  index = i;
  return true;
}

bool Reader::get_bytes_view(std::span<const uint8_t>& out) {
  uint64_t n = 0;
  if (!get_len(n)) return false;
  // The length is checked against the input before anything is allocated for it.
  if (n > remaining()) {
    fail_truncated();
    return false;
  }
  // The length is now known to fit in the remaining input, so the narrowing to size_t loses
  // nothing.
  const uint8_t* p = take(static_cast<size_t>(n));
  out = std::span<const uint8_t>(p, static_cast<size_t>(n));
  return true;
}

bool Reader::get_str_view(std::string_view& out) {
  std::span<const uint8_t> bytes;
  if (!get_bytes_view(bytes)) return false;
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto err = utf8_error(s)) {
    fail("string is not valid utf8: " + *err);
    return false;
  }
  out = s;
  return true;
}

void debug_quoted(std::string& out, std::string_view text) { append_debug_quoted(out, text); }

// Shortest round-trip digits; plain notation with at least one decimal for 1e-4 <= |v| < 1e16,
// scientific notation outside that range.
void debug_f64(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  // Without a precision, to_chars yields the fewest digits that read back as the same value.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // sci is like "-1.2345e+02" or "5e-07"
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  // The digits are kept without the point, so 1.2345e+02 becomes 12345 with exponent 2.
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars rejects a leading plus sign, so it is stepped over; a minus sign is accepted.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (neg) out += '-';
  const double a = std::fabs(v);
  // Here 5e-07 comes out as 5e-7, because the exponent is printed from the parsed integer without
  // padding or a plus sign.
  if (a != 0.0 && (a < 1e-4 || a >= 1e16)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp);
    return;
  }
  // The sign has already been written, so negative zero prints as -0.0.
  if (a == 0.0) {
    out += "0.0";
    return;
  }
  // Plain notation: the decimal point sits after (exp + 1) digits.
  const int point = exp + 1;
  // For 0.0012 the digits are 12 and the exponent is -3, so point is -2 and two zeros go between
  // the decimal point and the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // For 1500 the digits are 15 and point is 4, so two zeros fill up the integer part before the
    // .0 is added.
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    // For 123.45 point is 3, which splits 12345 after its third digit.
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

// Prints decimal values, such as [1, 255], and [] for empty input.
void debug_bytes(std::string& out, std::span<const uint8_t> bytes) {
  out += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

}  // namespace molvex::wire
