// Frame layout of every stream connection, and the batch encoder.
//
// A frame is a type byte and big-endian fields:
//   0  plain message:      u32 length N, N bytes of the message's wire encoding
//   2  compressed message: u32 length N, one compression container holding the encoding
//   1  bulk data:          task data for a worker, field by field (see stream.cpp)
// An encoding of 4096 bytes or more travels as type 2.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "comm/error.hpp"
#include "messages/message.hpp"

namespace molvex::comm {

inline constexpr uint8_t kFramePlain = 0;
inline constexpr uint8_t kFrameBulk = 1;
inline constexpr uint8_t kFrameCompressed = 2;
inline constexpr size_t kCompressFrom = 4096;
// The largest body, key, header, name or count a 32-bit length field can carry.
inline constexpr uint64_t kMaxField32 = 0xFFFFFFFFull;
// The largest bulk-data buffer a receiver accepts (its length field is 64 bits).
inline constexpr uint64_t kMaxBulkBuffer = uint64_t(1) << 40;

// Appends one frame per message to `out` (what `out` holds stays). A message whose frame
// body would not fit the 32-bit length is a Serialization error; `out` is then left as it
// was on entry.
CommResult<void> frame_batch(std::span<const Message> msgs, std::vector<uint8_t>& out);

// The type and body of one message frame (type 0 with the encoding, or type 2 with its
// container), or a Serialization error for a body of 4 GiB or more.
struct MessageFrame {
  uint8_t type;
  std::vector<uint8_t> body;
};
CommResult<MessageFrame> encode_message_frame(const Message& msg);

inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void put_be64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = uint8_t(v);
    v >>= 8;
  }
}
inline uint32_t get_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t get_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

std::string too_large_text(std::string_view what, uint64_t len, uint64_t limit);

}  // namespace molvex::comm
