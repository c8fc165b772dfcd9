// Arbitrary bytes through the frame parser, fed in chunks the way a connection feeds it:
// whatever a read returned, or straight into the room a long field offers. No crash, no
// allocation sized by a hostile length, every byte consumed at most once, and in-flight
// byte counts that return to where they were once the frames are dropped.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "comm/comm/counters.hpp"
#include "comm/comm/frame_parser.hpp"

namespace comm = molvex::comm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = 1 + size_t(data[0]) * 97;
  std::span<const uint8_t> in(data + 1, size - 1);
  int64_t before = comm::ConnectionSettings::process()->counters->inbound_in_flight_bytes.load();
  size_t pos = 0;
  while (pos < in.size()) {
    comm::FrameParser p;
    while (pos < in.size() && !p.done() && !p.failed()) {
      auto room = p.direct_room();
      size_t n = std::min({chunk, in.size() - pos, room.empty() ? SIZE_MAX : room.size()});
      if (!room.empty()) {
        std::memcpy(room.data(), in.data() + pos, n);
        p.filled(n);
      } else {
        size_t used = p.feed(in.subspan(pos, n));
        if (used > n) abort();
        n = used;
      }
      pos += n;
    }
    if (p.failed()) break;
    if (!p.done()) break;  // the input ended inside a frame
    auto f = p.take();
    if (auto* m = std::get_if<comm::MessageFrameBody>(&f)) (void)comm::decode_message_frame(std::move(*m));
  }
  if (comm::ConnectionSettings::process()->counters->inbound_in_flight_bytes.load() != before) abort();
  return 0;
}
