/*
 * Turns messages into frames, choosing plain or compressed by the size of the encoding. The batch
 * path writes each header first and fills it in once the body length is known; the single path
 * returns type and body and leaves the length field to its caller.
 */
#include "comm/framing.hpp"

#include <fmt/format.h>

#include "comm/settings.hpp"
#include "compression/choice.hpp"

namespace molvex::comm {

std::string too_large_text(std::string_view what, uint64_t len, uint64_t limit) {
  return fmt::format("{} of {} bytes exceeds the frame limit of {} bytes", what, len, limit);
}

namespace {

std::vector<uint8_t> compress_body(std::span<const uint8_t> encoding) {
  auto c = compression::compress_buffer(encoding, tcp_compression_policy(), 1, compression::RatioEstimates::cold(), 0);
  return std::move(c.container);
}

}  // namespace

CommResult<void> frame_batch(std::span<const Message> msgs, std::vector<uint8_t>& out) {
  const size_t entry_size = out.size();
  for (const Message& m : msgs) {
    size_t p = out.size();
    // Reserves type and length: with p = 10 the header fills 10 to 14 and the body starts at 15.
    out.insert(out.end(), {kFramePlain, 0, 0, 0, 0});
    encode_message_append(out, m);
    size_t n = out.size() - p - 5;
    if (n < kCompressFrom) {
      // Addressed through the offset p, since appending may have moved the buffer.
      put_be32(out.data() + p + 1, static_cast<uint32_t>(n));
      continue;
    }
    // Copied out because the container replaces the encoding in the same place.
    std::vector<uint8_t> encoding(out.begin() + static_cast<ptrdiff_t>(p + 5), out.end());
    out.resize(p + 5);
    auto container = compress_body(encoding);
    encoding = {};
    if (container.size() > kMaxField32) {
      // Also drops the frames of earlier messages in this batch.
      out.resize(entry_size);
      return CommError::serialization(too_large_text("message body", container.size(), kMaxField32));
    }
    out[p] = kFrameCompressed;
    put_be32(out.data() + p + 1, static_cast<uint32_t>(container.size()));
    out.insert(out.end(), container.begin(), container.end());
  }
  return {};
}

CommResult<MessageFrame> encode_message_frame(const Message& msg) {
  auto encoding = encode_message(msg);
  if (encoding.size() < kCompressFrom) return MessageFrame{kFramePlain, std::move(encoding)};
  auto container = compress_body(encoding);
  if (container.size() > kMaxField32) {
    return CommError::serialization(too_large_text("message body", container.size(), kMaxField32));
  }
  return MessageFrame{kFrameCompressed, std::move(container)};
}

}  // namespace molvex::comm
