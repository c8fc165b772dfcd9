// Writes records blobs for the tests, field by field, so that a test can
// also write a broken one.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace molvex::records_proto::testing {

class BlobWriter {
 public:
  BlobWriter& u8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  BlobWriter& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  BlobWriter& i64(int64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    return *this;
  }
  BlobWriter& f64(double v) {
    int64_t bits;
    std::memcpy(&bits, &v, 8);
    return i64(bits);
  }
  BlobWriter& str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  BlobWriter& coord(std::initializer_list<uint32_t> c) {
    u8(static_cast<uint8_t>(c.size()));
    for (uint32_t v : c) u32(v);
    return *this;
  }
  BlobWriter& names(std::initializer_list<std::string_view> ns) {
    u32(static_cast<uint32_t>(ns.size()));
    for (auto n : ns) str(n);
    return *this;
  }
  // Protocol version 1 and the chunk count.
  BlobWriter& header(uint32_t chunks) { return u8(1).u32(chunks); }
  // Grammar 1, task names, dependency names and functions of one chunk.
  BlobWriter& chunk(std::initializer_list<std::string_view> tasks, std::initializer_list<std::string_view> deps,
                    std::initializer_list<std::string_view> funcs) {
    return u8(1).names(tasks).names(deps).names(funcs);
  }
  // Name index, coordinate and a call of the chunk's function `func`.
  BlobWriter& call(uint32_t name, std::initializer_list<uint32_t> c, uint32_t func) {
    return u32(name).coord(c).u8(0).u32(func);
  }
  BlobWriter& identity(uint32_t name, std::initializer_list<uint32_t> c) { return u32(name).coord(c).u8(2); }
  BlobWriter& dep(uint32_t name, std::initializer_list<uint32_t> c) { return u8(0).u32(name).coord(c); }
  BlobWriter& scalar(int64_t v) { return u8(4).u8(0).i64(v); }

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace molvex::records_proto::testing
