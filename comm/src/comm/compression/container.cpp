#include "comm/compression/container.hpp"

#include <lz4.h>
#include <libdeflate.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "comm/compression/memory.hpp"
#include "comm/compression/pool.hpp"
#include "comm/compression/settings.hpp"

namespace molvex::compression {
namespace {

uint32_t rd32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint64_t rd64(const uint8_t* p) { return uint64_t{rd32(p)} | (uint64_t{rd32(p + 4)} << 32); }

bool has_tag(ByteView d, const Tag& tag) {
  return d.size() >= kTagSize && std::memcmp(d.data(), tag.data(), kTagSize) == 0;
}

// The most an LZ4 block of n bytes can decode to: each input byte adds at most
// 255 output bytes (a match-length extension byte), plus one minimal match.
uint64_t lz4_max_output(size_t n) { return uint64_t{n} * 255 + 16; }

// The most Zstandard data of n bytes can decode to: no block regenerates more
// than 128 KiB, and none takes fewer than 4 bytes (an RLE block).
uint64_t zstd_max_output(size_t n) { return (uint64_t{n} / 4 + 1) << 17; }

// A chunked decode reserves (address space only) at most this much, or a
// small multiple of its input, before any chunk has decoded.
constexpr uint64_t kFirstReserve = uint64_t{1} << 20;
constexpr uint64_t kReserveFactor = 16;
// Chunks are decoded in windows of consecutive records: the first window
// commits at most this much output, each later one at most as much as the
// windows before it produced. Memory committed on the strength of declared
// lengths alone thus stays at this size or at the output already proved.
constexpr uint64_t kFirstWindow = uint64_t{4} << 20;
// A reused zstd context that has grown past this is freed rather than kept
// for the next frame.
constexpr size_t kMaxKeptDctx = size_t{1} << 20;

// Decodes one LZ4 block into exactly `want` bytes at dst. Returns nullopt on
// success, else the failure.
std::optional<DecompressError> lz4_block_into(ByteView block, uint8_t* dst, uint32_t want) {
  static const char kEmpty = 0;
  const char* src = block.empty() ? &kEmpty : reinterpret_cast<const char*>(block.data());
  if (block.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      want > static_cast<uint32_t>(std::numeric_limits<int>::max()))
    return DecompressError::invalid("lz4 chunk length mismatch");
  int r = LZ4_decompress_safe(src, reinterpret_cast<char*>(dst), static_cast<int>(block.size()),
                              static_cast<int>(want));
  if (r < 0)
    return DecompressError::lz4("malformed block at input byte " + std::to_string(-(int64_t{r}) - 1));
  // A block that decodes to fewer bytes than declared is as wrong as a
  // malformed one: the receiver would otherwise see zeros in place of data.
  if (static_cast<uint32_t>(r) != want) return DecompressError::invalid("lz4 chunk length mismatch");
  return std::nullopt;
}

DecompressError too_large(uint64_t n, size_t max_output) {
  return DecompressError::invalid("decoded size of " + std::to_string(n) + " bytes exceeds the limit of " +
                                  std::to_string(max_output) + " bytes");
}

// Decodes `want` bytes with decode_into(dst) straight into `out`. Growing a byte string
// writes nothing, and one this large is a mapping of its own whose pages are committed only
// as the decoder writes them, so a block that fails early costs no more than what it wrote.
template <class Fn>
std::optional<DecompressError> decode_sized(size_t want, Bytes& out, Fn&& decode_into) {
  out = want <= kFirstWindow ? Bytes() : reserved_bytes(want);
  out.resize(want);
  return decode_into(out.data());
}

// The whole input as one LZ4 single form; nullopt when it is not one. A
// plausible single form longer than max_output is not decoded; `over` then
// holds its length.
std::optional<Bytes> try_lz4_single(ByteView data, size_t max_output, std::optional<uint32_t>& over) {
  if (data.size() < 4) return std::nullopt;
  uint32_t want = rd32(data.data());
  ByteView block = data.subspan(4);
  if (want > lz4_max_output(block.size())) return std::nullopt;
  if (want > max_output) {
    over = want;
    return std::nullopt;
  }
  Bytes out;
  if (decode_sized(want, out, [&](uint8_t* dst) { return lz4_block_into(block, dst, want); }))
    return std::nullopt;
  return out;
}

struct Record {
  size_t offset;  // of the record's body (after its length field)
  uint32_t len;   // L
  uint32_t want;  // U, the first 4 bytes of the body
};

// A decode context per thread, reset before every frame so that each frame
// is decoded as if by a fresh context with no dictionary.
struct DctxHolder {
  ZSTD_DCtx* ctx = nullptr;
  ~DctxHolder() { ZSTD_freeDCtx(ctx); }
};
thread_local DctxHolder t_dctx;

ZSTD_DCtx* thread_dctx() {
  if (t_dctx.ctx == nullptr) t_dctx.ctx = ZSTD_createDCtx();
  else ZSTD_DCtx_reset(t_dctx.ctx, ZSTD_reset_session_and_parameters);
  return t_dctx.ctx;
}

// A context keeps whatever buffers a frame made it allocate; one that a
// frame inflated is given back instead of staying with the thread.
void release_large_dctx() {
  if (t_dctx.ctx != nullptr && ZSTD_sizeof_DCtx(t_dctx.ctx) > kMaxKeptDctx) {
    ZSTD_freeDCtx(t_dctx.ctx);
    t_dctx.ctx = nullptr;
  }
}

DecompressError zstd_error(size_t code) {
  return DecompressError::invalid(std::string("zstd: ") + ZSTD_getErrorName(code));
}
DecompressError zstd_error(ZSTD_ErrorCode code) {
  return DecompressError::invalid(std::string("zstd: ") + ZSTD_getErrorString(code));
}

// One frame decoded in one call straight into dst, bounded to `want` bytes.
// Decoding in one call uses dst itself as the window, so the window size a
// frame header asks for never sizes an allocation.
std::optional<DecompressError> zstd_frame_into(ByteView frame, uint8_t* dst, uint32_t want) {
  ZSTD_DCtx* dctx = thread_dctx();
  if (dctx == nullptr) return zstd_error(ZSTD_error_memory_allocation);
  static const uint8_t kEmpty = 0;
  size_t r = ZSTD_decompressDCtx(dctx, dst, want, frame.empty() ? &kEmpty : frame.data(), frame.size());
  release_large_dctx();
  if (ZSTD_isError(r)) return zstd_error(r);
  if (r != want) return DecompressError::invalid("zstd chunk length mismatch");
  return std::nullopt;
}

// A frame whose header states a content size larger than its record's U can
// only fail; it fails before anything is allocated for it.
std::optional<DecompressError> zstd_header_check(ByteView frame, uint32_t want) {
  if (frame.empty()) return std::nullopt;
  unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared > want)
    return zstd_error(ZSTD_error_dstSize_tooSmall);
  return std::nullopt;
}

// Runs decode(i) for every record on the pool; returns the failure of the
// lowest-numbered failing record, skipping records once a failure is known.
template <class Fn>
std::optional<DecompressError> run_records(CompressPool& pool, size_t n, Fn&& decode) {
  std::vector<std::optional<DecompressError>> errors(n);
  std::atomic<bool> failed{false};
  pool.run(n, [&](size_t i) {
    if (failed.load(std::memory_order_relaxed)) return;
    errors[i] = decode(i);
    if (errors[i]) failed.store(true, std::memory_order_relaxed);
  });
  if (!failed.load()) return std::nullopt;
  for (auto& e : errors)
    if (e) return std::move(e);
  return std::nullopt;
}

// Decodes every record in order into one output, decode_into(i, dst)
// writing record i's `want` bytes at dst. The output grows window by window
// as records prove their lengths (see kFirstWindow); a record claiming more
// than the window on its own is decoded into memory committed only as it is
// written, as in decode_sized.
template <class Fn>
DecompressResult decode_records(const std::vector<Record>& recs, uint64_t total, size_t input_size,
                                CompressPool& pool, Fn&& decode_into) {
  Bytes out = reserved_bytes(
      static_cast<size_t>(std::min(total, std::max(kFirstReserve, uint64_t{input_size} * kReserveFactor))));
  // Room for `need` bytes, the capacity at least doubling when it grows.
  auto make_room = [&](uint64_t need) {
    if (need <= out.capacity()) return;
    Bytes bigger = reserved_bytes(static_cast<size_t>(std::min(total, std::max(need, uint64_t{out.capacity()} * 2))));
    bigger.insert(bigger.end(), out.begin(), out.end());
    out.swap(bigger);
  };
  std::vector<size_t> at;
  size_t i = 0;
  while (i < recs.size()) {
    const uint64_t window = std::max<uint64_t>(kFirstWindow, out.size());
    if (recs[i].want > window) {
      // Room for the record is address space until the decoder writes it (see decode_sized).
      const size_t want = recs[i].want;
      const size_t at_out = out.size();
      make_room(at_out + want);
      out.resize(at_out + want);
      if (auto err = decode_into(i, out.data() + at_out)) return std::move(*err);
      ++i;
      continue;
    }
    size_t j = i;
    uint64_t sum = 0;
    at.clear();
    for (; j < recs.size() && sum + recs[j].want <= window; ++j) {
      at.push_back(out.size() + static_cast<size_t>(sum));
      sum += recs[j].want;
    }
    make_room(out.size() + sum);
    out.resize(out.size() + static_cast<size_t>(sum));
    auto err = run_records(pool, j - i, [&](size_t k) { return decode_into(i + k, out.data() + at[k]); });
    if (err) return std::move(*err);
    i = j;
  }
  return out;
}

}  // namespace

std::string DecompressError::message() const {
  return (kind == Kind::Lz4 ? "LZ4 decompression failed: " : "invalid compressed data: ") + detail;
}

namespace {

// Payloads of two pieces or more are checksummed in pieces on the compression pool and the
// pieces' sums joined: one core's libdeflate CRC-32 runs at well under memcpy speed, and
// the raw spill round trip pays it once each way.
constexpr size_t kCrcPiece = size_t{2} << 20;

}  // namespace

uint32_t crc32_of(ByteView data) {
  if (data.empty()) return 0;
  if (data.size() < 2 * kCrcPiece) return static_cast<uint32_t>(libdeflate_crc32(0, data.data(), data.size()));
  CompressPool& pool = compress_pool();
  const size_t pieces = std::max<size_t>(1, std::min(pool.concurrency(), data.size() / kCrcPiece));
  const size_t per = (data.size() + pieces - 1) / pieces;
  std::vector<uint32_t> sums(pieces);
  pool.run(pieces, [&](size_t i) {
    size_t at = i * per, len = std::min(per, data.size() - at);
    sums[i] = static_cast<uint32_t>(libdeflate_crc32(0, data.data() + at, len));
  });
  uint32_t c = sums[0];
  for (size_t i = 1; i < pieces; ++i) {
    size_t at = i * per, len = std::min(per, data.size() - at);
    c = crc32_concat(c, sums[i], len);
  }
  return c;
}

uint32_t crc32_extend(uint32_t crc, ByteView data) {
  // libdeflate reads a null buffer as a request for the initial value, and an empty span's
  // data() may be null.
  if (data.empty()) return crc;
  if (data.size() < 2 * kCrcPiece) return static_cast<uint32_t>(libdeflate_crc32(crc, data.data(), data.size()));
  return crc32_concat(crc, crc32_of(data), data.size());
}

uint32_t crc32_concat(uint32_t first, uint32_t second, uint64_t second_len) {
  // zlib's combine works in the same polynomial as libdeflate's sums.
  static_assert(sizeof(z_off_t) >= 8, "lengths past 2 GiB must reach zlib whole");
  return static_cast<uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(second_len)));
}

std::optional<uint32_t> raw_payload_crc(ByteView container) {
  if (container.size() < kRawHeadSize || !has_tag(container, kRawTag)) return std::nullopt;
  if (rd64(container.data() + 16) != container.size() - kRawHeadSize) return std::nullopt;
  return rd32(container.data() + 24);
}

namespace {

DecompressResult lz4_chunked(ByteView data, size_t max_output, CompressPool& pool) {
  if (data.size() < 4) return DecompressError::invalid("data too short");
  uint32_t count = rd32(data.data());
  if (count == 0 || count > kMaxLz4Chunks)
    return DecompressError::invalid("invalid chunk count: " + std::to_string(count));
  std::vector<Record> recs;
  recs.reserve(std::min<size_t>(count, (data.size() - 4) / 8));  // a record takes 8 bytes at least
  size_t pos = 4;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (data.size() - pos < 4) return DecompressError::invalid("unexpected end of data");
    uint32_t len = rd32(data.data() + pos);
    pos += 4;
    if (len > data.size() - pos) return DecompressError::invalid("chunk extends past end");
    if (len < 4) return DecompressError::invalid("chunk missing size header");
    uint32_t want = rd32(data.data() + pos);
    // A chunk cannot decode to more than its block can expand to; such a
    // declared length would only end in a length mismatch, so it is one now,
    // before anything is reserved for it.
    if (want > lz4_max_output(len - 4)) return DecompressError::invalid("lz4 chunk length mismatch");
    recs.push_back({pos, len, want});
    total += want;
    pos += len;
  }
  if (total > max_output) return too_large(total, max_output);
  return decode_records(recs, total, data.size(), pool, [&](size_t i, uint8_t* dst) {
    const Record& r = recs[i];
    return lz4_block_into(data.subspan(r.offset + 4, r.len - 4), dst, r.want);
  });
}

DecompressResult lz4_forms(ByteView data, size_t max_output, CompressPool& pool) {
  std::optional<uint32_t> single_over;
  if (auto single = try_lz4_single(data, max_output, single_over)) return std::move(*single);
  DecompressResult chunked = lz4_chunked(data, max_output, pool);
  // Data that is no chunked form but a single form too long for the caller
  // fails for its length: that says more than the chunked parse's complaint.
  if (!chunked && single_over) return too_large(*single_over, max_output);
  return chunked;
}

DecompressResult zstd_list(ByteView data, size_t max_output, CompressPool& pool) {
  if (data.size() < 4) return DecompressError::invalid("zstd data too short");
  uint32_t count = rd32(data.data());
  if (count == 0) return Bytes{};
  if (count > kMaxZstdChunks)
    return DecompressError::invalid("invalid zstd chunk count: " + std::to_string(count));
  std::vector<Record> recs;
  recs.reserve(std::min<size_t>(count, (data.size() - 4) / 8));  // a record takes 8 bytes at least
  size_t pos = 4;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (data.size() - pos < 4) return DecompressError::invalid("unexpected end of zstd data");
    uint32_t len = rd32(data.data() + pos);
    pos += 4;
    if (len < 4 || len > data.size() - pos) return DecompressError::invalid("zstd chunk extends past end");
    uint32_t want = rd32(data.data() + pos);
    if (want > zstd_max_output(len - 4)) return DecompressError::invalid("zstd chunk length mismatch");
    recs.push_back({pos, len, want});
    total += want;
    pos += len;
  }
  if (total > max_output) return too_large(total, max_output);
  auto frame = [&](size_t i) { return data.subspan(recs[i].offset + 4, recs[i].len - 4); };
  for (size_t i = 0; i < count; ++i)
    if (auto err = zstd_header_check(frame(i), recs[i].want)) return std::move(*err);
  return decode_records(recs, total, data.size(), pool,
                        [&](size_t i, uint8_t* dst) { return zstd_frame_into(frame(i), dst, recs[i].want); });
}

DecompressResult any_form(ByteView data, size_t max_output, CompressPool& pool, bool read_legacy) {
  if (data.empty()) return Bytes{};
  if (has_tag(data, kShufTag)) {
    if (data.size() < 18) return DecompressError::invalid("shuffled data too short");
    uint8_t mode = data[16];
    uint8_t s = data[17];
    ByteView body = data.subspan(18);
    DecompressResult decoded =
        mode == 1 ? zstd_list(body, max_output, pool) : lz4_forms(body, max_output, pool);
    if (!decoded || s <= 1) return decoded;
    if (decoded.value().size() % s != 0)
      return DecompressError::invalid("shuffled payload not a multiple of itemsize");
    return unshuffle_spent(std::move(decoded).value(), s, &pool);
  }
  if (has_tag(data, kZstdTag)) return zstd_list(data.subspan(kTagSize), max_output, pool);
  if (has_tag(data, kRawTag)) {
    if (data.size() < 28) return DecompressError::invalid("raw data too short");
    uint64_t n = rd64(data.data() + 16);
    if (data.size() - 28 != n) return DecompressError::invalid("raw data truncated");
    if (n > max_output) return too_large(n, max_output);
    ByteView payload = data.subspan(28);
    if (crc32_of(payload) != rd32(data.data() + 24))
      return DecompressError::invalid("raw checksum mismatch");
    Bytes out = reserved_bytes(payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
  DecompressResult lz4 = lz4_forms(data, max_output, pool);
  if (lz4 || !read_legacy) return lz4;
  // Peers with compression switched off may still send the old
  // length-prefixed form.
  if (data.size() >= 4) {
    uint32_t n = rd32(data.data());
    if (data.size() - 4 >= n) {
      if (n > max_output) return too_large(n, max_output);
      return Bytes(data.begin() + 4, data.begin() + 4 + n);
    }
  }
  return lz4;
}

// Declared lengths are bounded by what the input can expand to, but that can
// still exceed the memory at hand; a peer's data must never take the process
// down through an allocation failure.
template <class Fn>
DecompressResult guarded(Fn&& decode) {
  try {
    return decode();
  } catch (const std::bad_alloc&) {
    return DecompressError::invalid("decoded size too large to allocate");
  } catch (const std::length_error&) {
    return DecompressError::invalid("decoded size too large to allocate");
  }
}

}  // namespace

DecompressResult decompress(ByteView data, size_t max_output) {
  return decompress(data, max_output, compress_pool());
}
DecompressResult decompress(ByteView data, size_t max_output, CompressPool& pool) {
  return decompress(data, max_output, pool, CompressionSettings::process().no_compress);
}
DecompressResult decompress(ByteView data, size_t max_output, CompressPool& pool, bool read_legacy) {
  return guarded([&] { return any_form(data, max_output, pool, read_legacy); });
}

DecompressResult decompress_compressed(ByteView data, size_t max_output) {
  return decompress_compressed(data, max_output, compress_pool());
}
DecompressResult decompress_compressed(ByteView data, size_t max_output, CompressPool& pool) {
  return guarded([&] { return lz4_forms(data, max_output, pool); });
}

DecompressResult decompress_zstd_chunked(ByteView data, size_t max_output) {
  return decompress_zstd_chunked(data, max_output, compress_pool());
}
DecompressResult decompress_zstd_chunked(ByteView data, size_t max_output, CompressPool& pool) {
  return guarded([&] { return zstd_list(data, max_output, pool); });
}

Bytes raw_head(ByteView payload) { return raw_head(payload.size(), crc32_of(payload)); }

Bytes raw_head(uint64_t n, uint32_t crc) {
  Bytes head(kRawHeadSize);
  std::memcpy(head.data(), kRawTag.data(), kTagSize);
  for (int i = 0; i < 8; ++i) head[16 + i] = static_cast<uint8_t>(n >> (8 * i));
  for (int i = 0; i < 4; ++i) head[24 + i] = static_cast<uint8_t>(crc >> (8 * i));
  return head;
}

Bytes raw(ByteView payload) {
  Bytes head = raw_head(payload);
  Bytes out = reserved_bytes(kRawHeadSize + payload.size());
  out.assign(head.begin(), head.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes compress_zstd(ByteView payload) { return compress_zstd(payload, ChunkOptions::process()); }

Bytes compress_zstd(ByteView payload, const ChunkOptions& opt) {
  if (auto list = zstd_chunked(payload, opt, kZstdTag)) return std::move(*list);
  return compress_parallel(payload, opt);
}

Bytes compress_shuffled(ByteView payload, uint8_t itemsize, bool use_zstd) {
  return compress_shuffled(payload, itemsize, use_zstd, ChunkOptions::process());
}

Bytes compress_shuffled(ByteView payload, uint8_t itemsize, bool use_zstd, const ChunkOptions& opt) {
  auto buf = scratch_buffer(payload.size());
  shuffle_into(payload, itemsize == 0 ? 1 : itemsize, buf.get(), opt.pool);
  ByteView shuffled(buf.get(), payload.size());
  uint8_t head[18];
  std::memcpy(head, kShufTag.data(), kTagSize);
  head[17] = itemsize;
  if (use_zstd) {
    head[16] = 1;
    if (auto list = zstd_chunked(shuffled, opt, ByteView(head, 18))) return std::move(*list);
  }
  head[16] = 0;
  return compress_parallel(shuffled, opt, ByteView(head, 18));
}

}  // namespace molvex::compression
