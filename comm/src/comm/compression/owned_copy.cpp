#include "comm/compression/owned_copy.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "comm/compression/container.hpp"
#include "comm/compression/pool.hpp"

namespace molvex::compression {
namespace {

// Copied and summed a block at a time: the block just written is still in the cache when
// it is read for its sum, and blocks this small are copied with ordinary stores (memcpy
// switches to stores that bypass the cache only for much larger copies).
constexpr size_t kBlock = size_t{64} << 10;
// Below two pieces a copy stays on the calling thread.
constexpr size_t kPiece = size_t{1} << 20;
// Piece boundaries fall on these boundaries of the destination's addresses, so that a huge
// page is faulted in by one thread only.
constexpr size_t kHugePage = size_t{2} << 20;

// Copies [src, src + n) to dst; returns the CRC-32 of the copy when `sum`, else 0.
uint32_t copy_piece(uint8_t* dst, const uint8_t* src, size_t n, bool sum) {
  if (!sum) {
    std::memcpy(dst, src, n);
    return 0;
  }
  uint32_t crc = 0;
  for (size_t at = 0; at < n; at += kBlock) {
    const size_t len = std::min(kBlock, n - at);
    std::memcpy(dst + at, src + at, len);
    crc = crc32_extend(crc, {dst + at, len});
  }
  return crc;
}

}  // namespace

wire::Bytes owned_copy(std::span<const uint8_t> src, bool sum) {
  wire::Bytes out = wire::reserved_bytes(src.size());
  out.resize(src.size());
  if (src.empty()) {
    if (sum) out.carry_crc32(0);
    return out;
  }
  uint8_t* dst = out.data();
  const size_t len = src.size();
  uint32_t crc = 0;
  CompressPool& pool = compress_pool();
  const size_t wanted = std::min(pool.concurrency(), (len + kPiece - 1) / kPiece);
  if (len < 2 * kPiece || wanted < 2) {
    crc = copy_piece(dst, src.data(), len, sum);
  } else {
    // Cut points on whole blocks (or huge pages, for pieces spanning several) of the
    // destination's addresses; the rounding may leave fewer pieces than wanted, none empty.
    const size_t per = (len + wanted - 1) / wanted;
    const size_t align = per >= 4 * kHugePage ? kHugePage : kBlock;
    const auto base = reinterpret_cast<uintptr_t>(dst);
    std::vector<size_t> cuts{0};
    for (size_t i = 1; i < wanted; ++i) {
      const uintptr_t at = (base + i * per + align - 1) / align * align;
      const size_t cut = std::min<size_t>(at - base, len);
      if (cut > cuts.back() && cut < len) cuts.push_back(cut);
    }
    cuts.push_back(len);
    const size_t pieces = cuts.size() - 1;
    std::vector<uint32_t> sums(pieces, 0);
    pool.run(pieces, [&](size_t i) {
      sums[i] = copy_piece(dst + cuts[i], src.data() + cuts[i], cuts[i + 1] - cuts[i], sum);
    });
    crc = sums[0];
    for (size_t i = 1; sum && i < pieces; ++i) crc = crc32_concat(crc, sums[i], cuts[i + 1] - cuts[i]);
  }
  // Summed over the destination after the last write to it: exactly the bytes it holds.
  if (sum) out.carry_crc32(crc);
  return out;
}

}  // namespace molvex::compression
