// The byte cursor of records blobs: little-endian, unaligned, no padding.
// Each read either yields its value or leaves the first error's text in the
// reader and returns false; the position only grows.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace molvex::records_proto {

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) noexcept : data_(data) {}

  bool u8(uint8_t& out) {
    const uint8_t* p;
    if (!take(1, p)) return false;
    out = *p;
    return true;
  }
  bool u32(uint32_t& out) {
    const uint8_t* p;
    if (!take(4, p)) return false;
    out = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
          static_cast<uint32_t>(p[3]) << 24;
    return true;
  }
  bool i64(int64_t& out) {
    uint64_t u;
    if (!u64(u)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  bool f64(double& out) {
    uint64_t u;
    if (!u64(u)) return false;
    std::memcpy(&out, &u, 8);
    return true;
  }
  // A u8 count n, then n u32 values (into `out`, replacing what it held).
  bool coord(std::vector<uint32_t>& out);
  // A u32 length, then that many bytes, viewed in place.
  bool varbytes(std::span<const uint8_t>& out);
  // varbytes that must be valid UTF-8, copied.
  bool string(std::string& out);

  size_t position() const noexcept { return pos_; }
  size_t remaining() const noexcept { return data_.size() - pos_; }
  const std::string& error() const noexcept { return error_; }
  // Records a failure that is not the reader's own (a bad tag, an index out
  // of range); always false, for `return r.fail(...)`.
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

 private:
  bool u64(uint64_t& out) {
    const uint8_t* p;
    if (!take(8, p)) return false;
    out = 0;
    for (int i = 7; i >= 0; --i) out = out << 8 | p[i];
    return true;
  }
  bool take(uint64_t n, const uint8_t*& p) {
    if (n > std::numeric_limits<size_t>::max() - pos_) return fail("length overflow");
    if (n > remaining()) return fail("unexpected end of records blob");
    p = data_.data() + pos_;
    pos_ += n;
    return true;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace molvex::records_proto
