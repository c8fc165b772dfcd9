// The RAW container, which carries every payload when MOLVEX_NO_COMPRESS is
// "1" (and the legacy length-prefixed form, which is read only then).
//
// First byte even: the rest is read as a container, and the decoder's verdict
// on a RAW one must match its length and checksum fields. Odd: the rest is a
// payload, written as RAW, which must read back exactly, not beyond a limit
// one byte short, and not after any one byte behind the tag is changed.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "comm/compression/compression.hpp"

using namespace molvex::compression;

namespace {

uint64_t rd_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void check_read(ByteView c) {
  auto r = decompress(c, c.size(), compress_pool());
  const bool tagged = c.size() >= kTagSize && std::memcmp(c.data(), kRawTag.data(), kTagSize) == 0;
  if (!tagged) {
    // The legacy form gives back the bytes behind its prefix (LZ4 data may
    // also decode; then only the limit is known).
    if (r.ok() && r.value().size() > c.size()) std::abort();
    return;
  }
  bool sound = c.size() >= 28 && rd_le(c.data() + 16, 8) == c.size() - 28 &&
               static_cast<uint32_t>(crc32_z(crc32_z(0L, Z_NULL, 0), c.data() + 28, c.size() - 28)) ==
                   rd_le(c.data() + 24, 4);
  if (r.ok() != sound) std::abort();
  if (sound && (r.value().size() != c.size() - 28 ||
                (!r.value().empty() && std::memcmp(r.value().data(), c.data() + 28, c.size() - 28) != 0)))
    std::abort();
}

void check_round_trip(ByteView payload, uint8_t pick) {
  Bytes c = raw(payload);
  Compressed chosen = compress_buffer(payload, true, 1, RatioEstimates{}, 0.0);
  if (chosen.container != c) std::abort();
  auto back = decompress(c, payload.size(), compress_pool());
  if (!back.ok() || back.value() != Bytes(payload.begin(), payload.end())) std::abort();
  if (!payload.empty() && decompress(c, payload.size() - 1, compress_pool()).ok()) std::abort();
  // One changed byte in the length, the checksum or the payload.
  const size_t at = kTagSize + pick % (c.size() - kTagSize);
  c[at] ^= static_cast<uint8_t>(1 + pick % 255);
  if (decompress(c, SIZE_MAX, compress_pool()).ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("MOLVEX_NO_COMPRESS", "1", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ByteView rest(data + 1, size - 1);
  if (data[0] % 2 == 0) check_read(rest);
  else check_round_trip(rest, static_cast<uint8_t>(data[0] >> 1));
  return 0;
}
