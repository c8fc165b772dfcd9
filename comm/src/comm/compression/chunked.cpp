#include "comm/compression/chunked.hpp"

#include <lz4.h>
#include <zstd.h>
#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "comm/compression/memory.hpp"
#include "comm/compression/pool.hpp"
#include "comm/compression/settings.hpp"

namespace molvex::compression {
namespace {

void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void append_u32(Bytes& out, uint32_t v) {
  uint8_t b[4];
  put_u32(b, v);
  out.insert(out.end(), b, b + 4);
}

// One per thread: a zstd context costs an allocation of several hundred KiB,
// so it is reused; each frame is compressed one-shot at the level it is given.
ZSTD_CCtx* thread_cctx() {
  struct Holder {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    ~Holder() { ZSTD_freeCCtx(ctx); }
  };
  thread_local Holder h;
  return h.ctx;
}

constexpr size_t kChunkFailed = SIZE_MAX;
// Output pages are faulted in ahead of the writer in steps of one huge page.
constexpr size_t kPopulateStep = size_t{2} << 20;

// The chunk codecs: bound(n) is the most one chunk of n bytes can take, and
// a call writes one chunk's compressed bytes at dst (capacity at least the
// bound) and returns their count, or kChunkFailed.
struct Lz4Codec {
  static size_t bound(size_t n) { return static_cast<size_t>(LZ4_compressBound(static_cast<int>(n))); }
  // Chunks are bounded far below the LZ4 input limit, so this cannot fail.
  size_t operator()(ByteView chunk, uint8_t* dst, size_t cap) const {
    static const char kEmpty = 0;
    const char* src = chunk.empty() ? &kEmpty : reinterpret_cast<const char*>(chunk.data());
    int n = LZ4_compress_default(src, reinterpret_cast<char*>(dst), static_cast<int>(chunk.size()),
                                 static_cast<int>(cap));
    return n <= 0 && !chunk.empty() ? kChunkFailed : static_cast<size_t>(n);
  }
};

struct ZstdCodec {
  int32_t level;
  static size_t bound(size_t n) { return ZSTD_compressBound(n); }
  // One-shot compression: earlier frames leave nothing behind in the
  // context that this one could use.
  size_t operator()(ByteView chunk, uint8_t* dst, size_t cap) const {
    ZSTD_CCtx* cctx = thread_cctx();
    if (cctx == nullptr) return kChunkFailed;
    size_t n = ZSTD_compressCCtx(cctx, dst, cap, chunk.data(), chunk.size(), level);
    return ZSTD_isError(n) || n > UINT32_MAX - 4 ? kChunkFailed : n;
  }
};

// The output is reserved for the worst case up front so that chunks land at
// their final place without reallocation. Pages of the reserve that are never
// written are never faulted in; still, an output that came out far smaller
// than its reserve is moved to an exact-size vector rather than holding
// on to heap memory twice its size.
void settle(Bytes& out) {
  if (out.capacity() - out.size() > out.size()) out.shrink_to_fit();
}

// Appends the single form of `chunk` (4-byte length, then the compressed
// bytes) to out, compressing straight into the vector's storage.
template <class Codec>
bool append_single(ByteView chunk, const Codec& codec, Bytes& out) {
  const size_t at = out.size();
  const size_t bound = Codec::bound(chunk.size());
  out.resize(at + 4 + bound);
  size_t n = codec(chunk, out.data() + at + 4, bound);
  if (n == kChunkFailed) {
    out.resize(at);
    return false;
  }
  put_u32(out.data() + at, static_cast<uint32_t>(chunk.size()));
  out.resize(at + 4 + n);
  return true;
}

// Appends the chunk count and the records (each its length, then the chunk's
// single form) to out, in payload order. Returns false when a chunk failed;
// out is then left as it came.
//
// With one thread each chunk is compressed straight into the output: the
// vector is grown by one chunk's bound (the zeroing that costs stays in
// cache, just ahead of the codec's writes) and cut back to what was written.
// With more, chunks are compressed into per-slot buffers that stay in cache
// and appended in order as soon as their turn comes, while later chunks are
// still being compressed; nothing of the size of the payload is allocated
// besides the output.
template <class Codec>
bool append_records(ByteView payload, size_t chunk, const Codec& codec, Bytes& out, CompressPool& pool) {
  const size_t start = out.size();
  const size_t count = (payload.size() + chunk - 1) / chunk;
  const size_t bound = Codec::bound(std::min(chunk, payload.size()));
  append_u32(out, static_cast<uint32_t>(count));
  auto piece = [&](size_t i) {
    size_t off = i * chunk;
    return payload.subspan(off, std::min(chunk, payload.size() - off));
  };
  const size_t threads = pool.concurrency();
  if (threads <= 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) {
      const size_t at = out.size();
      out.resize(at + 4);
      if (!append_single(piece(i), codec, out)) {
        out.resize(start);
        return false;
      }
      put_u32(out.data() + at, static_cast<uint32_t>(out.size() - at - 4));
    }
    return true;
  }
  // Several slots per thread keep the threads busy while one appends or one
  // waits for a processor on a loaded machine; the slot buffers stay
  // smaller than the payload since there are no more slots than chunks.
  const size_t slots = std::min(count, 4 * threads);
  auto buffers = std::make_unique_for_overwrite<uint8_t[]>(slots * bound);
  std::vector<size_t> sizes(slots);
  std::atomic<bool> failed{false};
  // The appender is one thread at a time; left alone it would also take
  // every page fault of the fresh output, which costs as much as the copy.
  // So the compressing threads fault in the pages just ahead of the output's
  // end. Those that the output did not reach are given back at the end.
  uint8_t* const base = out.data();
  const size_t reserve = out.capacity();
  const size_t lookahead = 2 * kPopulateStep + slots * (8 + bound);
  std::atomic<size_t> written{out.size()};
  std::atomic<size_t> populated{out.size()};
  auto populate_ahead = [&] {
    const size_t target = std::min(reserve, written.load(std::memory_order_relaxed) + lookahead);
    size_t from = populated.load(std::memory_order_relaxed);
    while (from < target) {
      const size_t to = std::min(reserve, from + kPopulateStep);
      if (populated.compare_exchange_weak(from, to, std::memory_order_relaxed)) {
        populate_pages(base + from, to - from);
        from = to;
      }
    }
  };
  pool.run_ordered(
      count, slots,
      [&](size_t i, size_t slot) {
        if (failed.load(std::memory_order_relaxed)) return;
        sizes[slot] = codec(piece(i), buffers.get() + slot * bound, bound);
        if (sizes[slot] == kChunkFailed) failed.store(true, std::memory_order_relaxed);
        populate_ahead();
      },
      [&](size_t i, size_t slot) {
        if (failed.load(std::memory_order_relaxed)) return;
        const uint8_t* b = buffers.get() + slot * bound;
        append_u32(out, static_cast<uint32_t>(sizes[slot] + 4));
        append_u32(out, static_cast<uint32_t>(piece(i).size()));
        out.insert(out.end(), b, b + sizes[slot]);
        written.store(out.size(), std::memory_order_relaxed);
      });
  const size_t faulted = populated.load();
  if (failed.load()) out.resize(start);
  if (faulted > out.size()) release_pages(base + out.size(), faulted - out.size());
  return !failed.load();
}

// The output vector with room for the prefix and the worst case of every
// record, the prefix already in it.
Bytes begin_output(ByteView prefix, size_t payload_size, size_t chunk, size_t bound) {
  const size_t count = (payload_size + chunk - 1) / chunk;
  Bytes out = reserved_bytes(prefix.size() + 4 + count * (8 + bound));
  out.insert(out.end(), prefix.begin(), prefix.end());
  return out;
}

// SSE2 transposition kernels for the common item sizes; each handles the
// items of [begin, end) in whole blocks of 16 and returns the first item it
// left for the scalar loop. Planes are n bytes apart.
size_t shuffle4_sse2(const uint8_t* in, size_t n, uint8_t* out, size_t begin, size_t end) {
  size_t i = begin;
  for (; i + 16 <= end; i += 16) {
    __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i));
    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i + 16));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i + 32));
    __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i + 48));
    __m128i t0 = _mm_unpacklo_epi8(x0, x1), t1 = _mm_unpackhi_epi8(x0, x1);
    __m128i t2 = _mm_unpacklo_epi8(x2, x3), t3 = _mm_unpackhi_epi8(x2, x3);
    __m128i u0 = _mm_unpacklo_epi8(t0, t1), u1 = _mm_unpackhi_epi8(t0, t1);
    __m128i u2 = _mm_unpacklo_epi8(t2, t3), u3 = _mm_unpackhi_epi8(t2, t3);
    __m128i v0 = _mm_unpacklo_epi8(u0, u1), v1 = _mm_unpackhi_epi8(u0, u1);
    __m128i v2 = _mm_unpacklo_epi8(u2, u3), v3 = _mm_unpackhi_epi8(u2, u3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi64(v0, v2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n + i), _mm_unpackhi_epi64(v0, v2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * n + i), _mm_unpacklo_epi64(v1, v3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * n + i), _mm_unpackhi_epi64(v1, v3));
  }
  return i;
}

// Two items per load; interleaving each load with its halves swapped puts byte k of both
// items in 16-bit lane k, and an 8 x 8 transpose of those lanes (row j: items 2j and 2j+1)
// leaves plane k in row k.
size_t shuffle8_sse2(const uint8_t* in, size_t n, uint8_t* out, size_t begin, size_t end) {
  size_t i = begin;
  for (; i + 16 <= end; i += 16) {
    __m128i y[8];
    for (size_t j = 0; j < 8; ++j) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * i + 16 * j));
      y[j] = _mm_unpacklo_epi8(x, _mm_shuffle_epi32(x, 0x4e));
    }
    // Lanes 0-3 and 4-7 of rows 2m and 2m+1.
    __m128i a[8];
    for (size_t m = 0; m < 4; ++m) {
      a[2 * m] = _mm_unpacklo_epi16(y[2 * m], y[2 * m + 1]);
      a[2 * m + 1] = _mm_unpackhi_epi16(y[2 * m], y[2 * m + 1]);
    }
    // b[h][q]: lanes 2q and 2q+1 of rows 4h to 4h+3, one lane per 64-bit half.
    __m128i b[2][4];
    for (size_t h = 0; h < 2; ++h) {
      const __m128i* r = a + 4 * h;
      b[h][0] = _mm_unpacklo_epi32(r[0], r[2]);
      b[h][1] = _mm_unpackhi_epi32(r[0], r[2]);
      b[h][2] = _mm_unpacklo_epi32(r[1], r[3]);
      b[h][3] = _mm_unpackhi_epi32(r[1], r[3]);
    }
    for (size_t q = 0; q < 4; ++q) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * q * n + i), _mm_unpacklo_epi64(b[0][q], b[1][q]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (2 * q + 1) * n + i), _mm_unpackhi_epi64(b[0][q], b[1][q]));
    }
  }
  return i;
}

size_t unshuffle4_sse2(const uint8_t* in, size_t n, uint8_t* out, size_t begin, size_t end) {
  size_t i = begin;
  for (; i + 16 <= end; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + n + i));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * n + i));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * n + i));
    __m128i ab_lo = _mm_unpacklo_epi8(a, b), ab_hi = _mm_unpackhi_epi8(a, b);
    __m128i cd_lo = _mm_unpacklo_epi8(c, d), cd_hi = _mm_unpackhi_epi8(c, d);
    uint8_t* o = out + 4 * i;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi16(ab_lo, cd_lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), _mm_unpackhi_epi16(ab_lo, cd_lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 32), _mm_unpacklo_epi16(ab_hi, cd_hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 48), _mm_unpackhi_epi16(ab_hi, cd_hi));
  }
  return i;
}

size_t unshuffle8_sse2(const uint8_t* in, size_t n, uint8_t* out, size_t begin, size_t end) {
  size_t i = begin;
  for (; i + 16 <= end; i += 16) {
    __m128i p[8];
    for (size_t k = 0; k < 8; ++k) p[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k * n + i));
    __m128i ab_lo = _mm_unpacklo_epi8(p[0], p[1]), ab_hi = _mm_unpackhi_epi8(p[0], p[1]);
    __m128i cd_lo = _mm_unpacklo_epi8(p[2], p[3]), cd_hi = _mm_unpackhi_epi8(p[2], p[3]);
    __m128i ef_lo = _mm_unpacklo_epi8(p[4], p[5]), ef_hi = _mm_unpackhi_epi8(p[4], p[5]);
    __m128i gh_lo = _mm_unpacklo_epi8(p[6], p[7]), gh_hi = _mm_unpackhi_epi8(p[6], p[7]);
    // Bytes 0-3 and 4-7 of items 0-3, 4-7, 8-11 and 12-15.
    __m128i lo[4] = {_mm_unpacklo_epi16(ab_lo, cd_lo), _mm_unpackhi_epi16(ab_lo, cd_lo),
                     _mm_unpacklo_epi16(ab_hi, cd_hi), _mm_unpackhi_epi16(ab_hi, cd_hi)};
    __m128i hi[4] = {_mm_unpacklo_epi16(ef_lo, gh_lo), _mm_unpackhi_epi16(ef_lo, gh_lo),
                     _mm_unpacklo_epi16(ef_hi, gh_hi), _mm_unpackhi_epi16(ef_hi, gh_hi)};
    uint8_t* o = out + 8 * i;
    for (size_t q = 0; q < 4; ++q) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 32 * q), _mm_unpacklo_epi32(lo[q], hi[q]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 32 * q + 16), _mm_unpackhi_epi32(lo[q], hi[q]));
    }
  }
  return i;
}

}  // namespace

ChunkOptions ChunkOptions::of(const CompressionSettings& settings) {
  return ChunkOptions{settings.chunk_size, settings.zstd_level, &compress_pool()};
}

ChunkOptions ChunkOptions::process() { return of(CompressionSettings::process()); }

size_t effective_chunk_size(size_t len, size_t chunk, uint32_t max_chunks) {
  chunk = std::clamp(chunk, kMinChunkSize, kMaxChunkSize);
  size_t needed = len / max_chunks + (len % max_chunks != 0 ? 1 : 0);
  return std::max(chunk, needed);
}

void append_lz4_single(ByteView payload, Bytes& out) { append_single(payload, Lz4Codec{}, out); }

Bytes compress_parallel(ByteView payload) { return compress_parallel(payload, ChunkOptions::process()); }

Bytes compress_parallel(ByteView payload, const ChunkOptions& opt) {
  return compress_parallel(payload, opt, {});
}

Bytes compress_parallel(ByteView payload, const ChunkOptions& opt, ByteView prefix) {
  const size_t chunk = effective_chunk_size(payload.size(), opt.chunk_size, kMaxLz4Chunks);
  if (payload.size() <= chunk) {
    Bytes out;
    out.reserve(prefix.size() + 4 + Lz4Codec::bound(payload.size()));
    out.insert(out.end(), prefix.begin(), prefix.end());
    append_single(payload, Lz4Codec{}, out);
    return out;
  }
  Bytes out = begin_output(prefix, payload.size(), chunk, Lz4Codec::bound(chunk));
  append_records(payload, chunk, Lz4Codec{}, out, *opt.pool);
  settle(out);
  return out;
}

std::optional<Bytes> zstd_chunked(ByteView payload) {
  return zstd_chunked(payload, ChunkOptions::process());
}

std::optional<Bytes> zstd_chunked(ByteView payload, const ChunkOptions& opt) {
  return zstd_chunked(payload, opt, {});
}

std::optional<Bytes> zstd_chunked(ByteView payload, const ChunkOptions& opt, ByteView prefix) {
  const size_t chunk = effective_chunk_size(payload.size(), opt.chunk_size, kMaxZstdChunks);
  const size_t bound = ZstdCodec::bound(std::min(chunk, payload.size()));
  Bytes out = begin_output(prefix, payload.size(), chunk, bound);
  if (!append_records(payload, chunk, ZstdCodec{opt.zstd_level}, out, *opt.pool)) return std::nullopt;
  settle(out);
  return out;
}

namespace {

// Items [b, e) of a shuffle with item size s over n items.
void shuffle_range(const uint8_t* in, size_t n, size_t s, uint8_t* out, size_t b, size_t e) {
  if (s == 4) {
    for (size_t i = shuffle4_sse2(in, n, out, b, e); i < e; ++i) {
      uint32_t v;
      std::memcpy(&v, in + 4 * i, 4);
      out[i] = static_cast<uint8_t>(v);
      out[n + i] = static_cast<uint8_t>(v >> 8);
      out[2 * n + i] = static_cast<uint8_t>(v >> 16);
      out[3 * n + i] = static_cast<uint8_t>(v >> 24);
    }
  } else if (s == 8) {
    for (size_t i = shuffle8_sse2(in, n, out, b, e); i < e; ++i) {
      uint64_t v;
      std::memcpy(&v, in + 8 * i, 8);
      for (size_t k = 0; k < 8; ++k) out[k * n + i] = static_cast<uint8_t>(v >> (8 * k));
    }
  } else {
    for (size_t k = 0; k < s; ++k) {
      uint8_t* plane = out + k * n;
      for (size_t i = b; i < e; ++i) plane[i] = in[i * s + k];
    }
  }
}

void unshuffle_range(const uint8_t* in, size_t n, size_t s, uint8_t* out, size_t b, size_t e) {
  if (s == 4) {
    for (size_t i = unshuffle4_sse2(in, n, out, b, e); i < e; ++i) {
      uint32_t v = uint32_t{in[i]} | (uint32_t{in[n + i]} << 8) | (uint32_t{in[2 * n + i]} << 16) |
                   (uint32_t{in[3 * n + i]} << 24);
      std::memcpy(out + 4 * i, &v, 4);
    }
  } else if (s == 8) {
    for (size_t i = unshuffle8_sse2(in, n, out, b, e); i < e; ++i) {
      uint64_t v = 0;
      for (size_t k = 0; k < 8; ++k) v |= uint64_t{in[k * n + i]} << (8 * k);
      std::memcpy(out + 8 * i, &v, 8);
    }
  } else {
    for (size_t k = 0; k < s; ++k) {
      const uint8_t* plane = in + k * n;
      for (size_t i = b; i < e; ++i) out[i * s + k] = plane[i];
    }
  }
}

// Large arrays are transposed in blocks of items on the pool: the transpose
// is bound by memory traffic, which one core cannot saturate.
constexpr size_t kParallelTransposeFrom = size_t{4} << 20;
constexpr size_t kTransposeBlockBytes = size_t{1} << 20;

// Elements [from, to) of the n elements of size s, in blocks on the pool when it is worth it.
template <class Range>
void transpose_elements(const uint8_t* in, size_t n, size_t s, uint8_t* out, CompressPool* pool, Range range,
                        size_t from, size_t to) {
  if (pool == nullptr || (to - from) * s < kParallelTransposeFrom) {
    range(in, n, s, out, from, to);
    return;
  }
  const size_t block = (kTransposeBlockBytes / s) & ~size_t{15};
  const size_t blocks = (to - from + block - 1) / block;
  pool->run(blocks, [&](size_t j) { range(in, n, s, out, from + j * block, std::min(to, from + (j + 1) * block)); });
}

template <class Range>
void transpose(ByteView data, size_t s, uint8_t* out, CompressPool* pool, Range range) {
  const uint8_t* in = data.data();
  if (s <= 1) {
    if (!data.empty()) std::memcpy(out, in, data.size());
    return;
  }
  const size_t n = data.size() / s;
  transpose_elements(in, n, s, out, pool, range, 0, n);
  size_t tail = data.size() - n * s;
  if (tail) std::memcpy(out + n * s, in + n * s, tail);
}

// Output made per band before the input it read is given back.
constexpr size_t kSpentBandBytes = size_t{32} << 20;

}  // namespace

void shuffle_into(ByteView data, size_t s, uint8_t* out, CompressPool* pool) {
  transpose(data, s, out, pool, shuffle_range);
}

void unshuffle_into(ByteView data, size_t s, uint8_t* out, CompressPool* pool) {
  transpose(data, s, out, pool, unshuffle_range);
}

Bytes shuffle(ByteView data, size_t itemsize, CompressPool* pool) {
  Bytes out = reserved_bytes(data.size());
  out.resize(data.size());
  shuffle_into(data, itemsize, out.data(), pool);
  return out;
}

Bytes unshuffle(ByteView data, size_t itemsize, CompressPool* pool) {
  Bytes out = reserved_bytes(data.size());
  out.resize(data.size());
  unshuffle_into(data, itemsize, out.data(), pool);
  return out;
}

Bytes unshuffle_spent(Bytes data, size_t itemsize, CompressPool* pool) {
  const size_t s = itemsize;
  if (s <= 1 || data.size() < kSpentBandBytes || wire::large_buffer_would_be_kept(data.capacity()))
    return unshuffle(data, s, pool);
  Bytes out = reserved_bytes(data.size());
  out.resize(data.size());
  uint8_t* in = data.data();
  const size_t n = data.size() / s;
  const size_t band = std::max<size_t>(16, (kSpentBandBytes / s) & ~size_t{15});
  // Element i of the output reads byte i of each of the s planes: once a band is made, the
  // same stretch of every plane has been read for the last time.
  for (size_t from = 0; from < n; from += band) {
    const size_t to = std::min(n, from + band);
    transpose_elements(in, n, s, out.data(), pool, unshuffle_range, from, to);
    for (size_t k = 0; k < s; ++k) wire::discard_pages(in + k * n + from, to - from);
  }
  size_t tail = data.size() - n * s;
  if (tail) std::memcpy(out.data() + n * s, in + n * s, tail);
  return out;
}

}  // namespace molvex::compression
