// A task value as it leaves a process: a header (a pickle stream, an array
// header or raw bytes) plus out-of-band buffers that are either owned bytes or
// borrowed from Python objects. Only the header and the owned buffers cross
// the wire; borrowed buffers stay in the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/values/py_object.hpp"
#include "core/wire/wire.hpp"

namespace molvex {

// Memory owned by a Python object (an array, a pickle buffer, a memoryview),
// kept valid by the strong reference. Read-only: nothing writes through it.
struct ZeroCopyBuffer {
  PyObjectRef owner;
  const uint8_t* data = nullptr;
  size_t len = 0;

  std::span<const uint8_t> bytes() const noexcept { return {data, len}; }

  // Same owner, same memory.
  friend bool operator==(const ZeroCopyBuffer& a, const ZeroCopyBuffer& b) noexcept {
    return a.owner == b.owner && a.data == b.data && a.len == b.len;
  }
};

// The element size recorded for one buffer: 1 for 0 (unknown), 255 at most.
constexpr uint8_t clamp_itemsize(uint64_t itemsize) noexcept {
  if (itemsize == 0) return 1;
  return itemsize >= 255 ? 255 : static_cast<uint8_t>(itemsize);
}

struct SerializedValue {
  wire::Bytes header;
  std::vector<wire::Bytes> buffers;
  // A producer fills either `buffers` or `zero_copy_buffers`, never both.
  std::vector<ZeroCopyBuffer> zero_copy_buffers;
  // Element size of each out-of-band buffer (the byte-shuffle width when this
  // process compresses them); empty after decoding.
  std::vector<uint8_t> buffer_itemsizes;

  // Out-of-band buffers in order, whichever form they are held in: the owned
  // ones when there are any (as on the wire), else the borrowed ones.
  size_t buffer_count() const noexcept { return buffers.empty() ? zero_copy_buffers.size() : buffers.size(); }
  std::span<const uint8_t> buffer(size_t i) const noexcept {
    if (buffers.empty()) return zero_copy_buffers[i].bytes();
    return {buffers[i].data(), buffers[i].size()};
  }
  // Bytes of the header and every out-of-band buffer.
  size_t total_bytes() const noexcept;

  friend bool operator==(const SerializedValue&, const SerializedValue&) = default;
};

// Makes the owned copy of one borrowed buffer. Whatever it returns must hold
// exactly the bytes it was given, and any CRC-32 it carries must be their sum.
using CopyBuffer = wire::Bytes (*)(std::span<const uint8_t>);

// Turns borrowed buffers into owned ones in place: copies the bytes without
// the interpreter lock (with `copy`, or a plain copy when it is null), then
// drops every owner reference under one lock hold.
// No change when there is nothing borrowed or the value already owns buffers.
void materialize_buffers(SerializedValue& value, CopyBuffer copy = nullptr);

// Drops the borrowed buffers, releasing every owner reference under one lock
// hold: for a caller that has read the borrowed bytes another way.
void drop_borrowed_buffers(SerializedValue& value);

// Debug form (log lines): "SerializedValue { header: [..], buffers: [[..]],
// zero_copy_buffers: [ZeroCopyBuffer { len: 4096 }], buffer_itemsizes: [..] }".
BOOST_DESCRIBE_STRUCT(SerializedValue, (), (header, buffers, zero_copy_buffers, buffer_itemsizes))

}  // namespace molvex

namespace molvex::wire {

// Wire form: the header, then the list of owned buffers; nothing else. A value
// that still borrows its buffers is written as if it had been materialised, so
// its bytes are never silently missing at the receiver.
template <>
struct Codec<SerializedValue> {
  static constexpr size_t min_size = 16;
  static void encode(Writer& w, const SerializedValue& v);
  static void decode(Reader& r, SerializedValue& v);
};

// Only the length: the bytes belong to someone else.
template <>
struct Debug<ZeroCopyBuffer> {
  static void print(std::string& out, const ZeroCopyBuffer& b);
};

}  // namespace molvex::wire
