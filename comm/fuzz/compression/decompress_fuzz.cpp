// Any byte string given to decompress must end in a payload or an error:
// no crash, no read outside the input, no allocation beyond what the input
// can expand to. A decoded payload must survive being written again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "comm/compression/compression.hpp"

using namespace molvex::compression;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CompressPool pool(4);
  auto r = decompress(ByteView(data, size), SIZE_MAX, pool);
  if (!r.ok()) {
    if (r.error().message().empty()) std::abort();
    return 0;
  }
  // What was accepted must round-trip through the writers unchanged.
  const Bytes& payload = r.value();
  if (payload.size() <= (1u << 16)) {
    ChunkOptions opt{1024, 1, &pool};
    auto back = decompress(compress_parallel(payload, opt), payload.size(), pool);
    if (!back.ok() || back.value() != payload) std::abort();
  }
  return 0;
}
