// Helpers shared by the compression tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace molvex::compression::testing {

// The output limit for decodes that are not about the limit.
inline constexpr size_t kAnySize = SIZE_MAX;

inline molvex::wire::Bytes from_hex(std::string_view hex) {
  molvex::wire::Bytes out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;  // spaces group the bytes for reading
    if (hi < 0) hi = v;
    else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(const molvex::wire::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

inline molvex::wire::Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline molvex::wire::Bytes cat(std::initializer_list<molvex::wire::Bytes> parts) {
  molvex::wire::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline molvex::wire::Bytes le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Typed-array-like data: slowly varying little-endian values with a little
// noise, so every codec finds something to compress but not everything.
inline molvex::wire::Bytes sample_payload(size_t n, uint32_t seed = 1) {
  molvex::wire::Bytes out(n, 0);
  std::mt19937 rng(seed);
  uint32_t v = 1000;
  for (size_t i = 0; i < n; ++i) {
    if (i % 4 == 0) v += rng() % 7;
    out[i] = static_cast<uint8_t>((i % 4 == 3) ? rng() : (v >> (8 * (i % 4))));
  }
  return out;
}

}  // namespace molvex::compression::testing
