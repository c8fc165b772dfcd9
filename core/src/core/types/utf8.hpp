// The one UTF-8 check of the system: the wire decoder, the bulk-data frames and the settings
// reader all accept exactly the same texts and explain a rejection in the same words.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace molvex {

// Where a text stops being UTF-8: the index of the sequence that fails, how many of its bytes
// were valid before the offending one (1 to 3), and whether the input ended inside it.
struct Utf8Fault {
  size_t index = 0;
  size_t valid_len = 0;
  bool incomplete = false;
};

// The first fault of `bytes`, or nothing when they are valid UTF-8 (no overlong forms, no
// surrogates, nothing past U+10FFFF).
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) noexcept;

inline bool valid_utf8(std::string_view bytes) noexcept { return !find_utf8_fault(bytes); }

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::string utf8_fault_text(const Utf8Fault& fault);

// The fault's text, or nothing when `bytes` are valid UTF-8.
std::optional<std::string> utf8_error(std::string_view bytes);

// What the wire decoder puts before the fault's text.
inline constexpr std::string_view kInvalidUtf8StringPrefix = "string is not valid utf8: ";

}  // namespace molvex
