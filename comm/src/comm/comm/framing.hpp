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

#include "comm/comm/error.hpp"
#include "comm/comm/receive_data.hpp"
#include "comm/comm/settings.hpp"
#include "core/messages/message.hpp"

namespace molvex::comm {

inline constexpr uint8_t kFramePlain = 0;
inline constexpr uint8_t kFrameBulk = 1;
inline constexpr uint8_t kFrameCompressed = 2;
inline constexpr size_t kCompressFrom = 4096;
// The largest body, key, header, name or count a 32-bit length field can carry.
inline constexpr uint64_t kMaxField32 = 0xFFFFFFFFull;
// The largest bulk-data buffer a receiver accepts (its length field is 64 bits).
inline constexpr uint64_t kMaxBulkBuffer = uint64_t(1) << 40;

// Appends one frame per message to `out` (what `out` holds stays), compressed as `settings`
// say. A message whose frame body would not fit the 32-bit length is a Serialization error;
// `out` is then left as it was on entry.
CommResult<void> frame_batch(std::span<const Message> msgs, wire::Bytes& out, const ConnectionSettings& settings);

// The type and body of one message frame (type 0 with the encoding, or type 2 with its
// container), or a Serialization error for a body of 4 GiB or more.
struct MessageFrame {
  uint8_t type;
  wire::Bytes body;
};
CommResult<MessageFrame> encode_message_frame(const Message& msg, const ConnectionSettings& settings);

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

// The bytes of one or more frames ready to be written, built without any I/O. Small fields
// are gathered into `gathered` (one write instead of one per field); large buffers stay
// where they lie and are written from there. Every field keeps its label and end, so a
// failed write names the first field it did not finish and the fields that went out whole
// are counted as written.
struct OutFrame {
  struct Piece {
    const uint8_t* external;  // nullptr: `size` bytes of `gathered` from `offset`
    size_t offset;
    size_t size;
    bool owned = false;  // `external` is an owned byte string of a message, not borrowed memory
  };
  struct Field {
    uint64_t end;  // within the whole frame
    const char* label;
  };
  wire::Bytes gathered;
  std::vector<Piece> pieces;
  std::vector<Field> fields;

  uint64_t size() const { return fields.empty() ? 0 : fields.back().end; }
  std::span<const uint8_t> piece(size_t i) const {
    const Piece& p = pieces[i];
    return {p.external ? p.external : gathered.data() + p.offset, p.size};
  }
  // The label of the field holding byte `at` (the last one past the end).
  const char* label_at(uint64_t at) const;
  // The bytes of the fields that lie whole within the first `done` bytes.
  uint64_t whole_fields_in(uint64_t done) const;
};

// A message frame (type byte, length, body), or a Serialization error for a body that does
// not fit its length field. The bytes are those frame_batch writes, but a large value that
// no codec shrinks is referenced where it lies in the message, which must outlive the frame.
CommResult<OutFrame> message_out_frame(const Message& msg, const ConnectionSettings& settings);
// A batch of message frames built the same way, as one field labelled "message batch".
CommResult<OutFrame> batch_out_frame(std::span<const Message> msgs, const ConnectionSettings& settings);

// Checks that every length and count of a bulk-data frame fits its field.
std::optional<CommError> check_bulk_frame_fits(const WorkerAddress& target, std::span<const ReceiveDataEntry> entries,
                                               const std::string& source, const PreCompressedReceiveData& data);
// A bulk-data frame. It refers to large headers of `entries` and large containers of
// `data`, which must outlive it. The frame is checked with check_bulk_frame_fits first.
OutFrame bulk_out_frame(const WorkerAddress& target, std::span<const ReceiveDataEntry> entries,
                        const std::string& source, const PreCompressedReceiveData& data, uint64_t send_start_ns,
                        uint64_t write_start_ns);

std::string too_large_text(std::string_view what, uint64_t len, uint64_t limit);

}  // namespace molvex::comm
