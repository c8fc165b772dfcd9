// Feeds bytes to a frame parser the way a connection does.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>

#include "comm/comm/frame_parser.hpp"
#include "core/wire/bytes.hpp"

namespace molvex::testing {

// `chunk` bytes per read, straight into the room a long field offers; stops when the parser
// is done or has failed. `used`, when given, receives how many bytes of `in` it took.
inline comm::FrameParser feed_parser(const wire::Bytes& in, size_t chunk, size_t* used = nullptr) {
  comm::FrameParser p;
  size_t pos = 0;
  while (pos < in.size() && !p.done() && !p.failed()) {
    auto room = p.direct_room();
    size_t n = std::min(chunk, in.size() - pos);
    if (!room.empty()) {
      n = std::min(n, room.size());
      std::memcpy(room.data(), in.data() + pos, n);
      p.filled(n);
    } else {
      n = p.feed(std::span<const uint8_t>(in).subspan(pos, n));
    }
    pos += n;
  }
  if (used) *used = pos;
  return p;
}

}  // namespace molvex::testing
