// Payload containers: the self-describing byte strings that every compressed
// payload travels and rests as (message bodies, task-data buffers, spill
// files), their writers, and `decompress`, which reads every form back.
//
// Forms (integers little-endian):
//   RAW   "MOLVEX_RAW_V3" tag, u64 length N, u32 CRC-32, N payload bytes
//   ZSTD  "MOLVEX_ZSTD_V1" tag, Zstandard chunk list
//   SHUF  "MOLVEX_SHUF_V1" tag, u8 mode (1 = zstd list, else LZ4), u8 item size, body
//   LZ4 single / chunked (untagged), and the legacy length-prefixed form, read
//   only when MOLVEX_NO_COMPRESS is "1".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "comm/compression/chunked.hpp"

namespace molvex::compression {

inline constexpr size_t kTagSize = 16;
using Tag = std::array<uint8_t, kTagSize>;
inline constexpr Tag kRawTag = {'M', 'O', 'L', 'V', 'E', 'X', '_', 'R', 'A', 'W', '_', 'V', '3', 0, 0, 0};
inline constexpr Tag kZstdTag = {'M', 'O', 'L', 'V', 'E', 'X', '_', 'Z', 'S', 'T', 'D', '_', 'V', '1', 0, 0};
inline constexpr Tag kShufTag = {'M', 'O', 'L', 'V', 'E', 'X', '_', 'S', 'H', 'U', 'F', '_', 'V', '1', 0, 0};

// Why a container could not be decoded.
struct DecompressError {
  enum class Kind : uint8_t { Lz4 = 0, InvalidData = 1 };
  Kind kind;
  std::string detail;  // the codec's description (Lz4) or the detail text

  static DecompressError lz4(std::string d) { return {Kind::Lz4, std::move(d)}; }
  static DecompressError invalid(std::string d) { return {Kind::InvalidData, std::move(d)}; }

  // "LZ4 decompression failed: ..." or "invalid compressed data: ...".
  std::string message() const;
  friend bool operator==(const DecompressError&, const DecompressError&) = default;
};

// Either the decoded payload or the reason it could not be decoded.
class DecompressResult {
 public:
  DecompressResult(Bytes bytes) : v_(std::move(bytes)) {}
  DecompressResult(DecompressError err) : v_(std::move(err)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  Bytes& value() & { return std::get<0>(v_); }
  const Bytes& value() const& { return std::get<0>(v_); }
  Bytes&& value() && { return std::get<0>(std::move(v_)); }
  const DecompressError& error() const { return std::get<1>(v_); }

 private:
  std::variant<Bytes, DecompressError> v_;
};

// Decodes any container. Never throws on bad input and never sizes an
// allocation by a declared length beyond what the input can expand to.
//
// `max_output` is the most bytes the caller accepts: a container whose
// declared or decoded payload is longer fails with "decoded size of {} bytes
// exceeds the limit of {} bytes", before memory is committed for it. Callers
// pass what the payload can legitimately be: for a message body the
// frame-body limit, for a bulk-data buffer the `nbytes` its frame declared,
// for a file the size its writer recorded.
//
// `read_legacy` also accepts the length-prefixed form that peers with compression switched
// off may still send (a node whose own compression is off reads it); without it, the
// process's setting decides.
DecompressResult decompress(ByteView data, size_t max_output);
DecompressResult decompress(ByteView data, size_t max_output, CompressPool& pool);
DecompressResult decompress(ByteView data, size_t max_output, CompressPool& pool, bool read_legacy);

// LZ4 single or chunked form.
DecompressResult decompress_compressed(ByteView data, size_t max_output);
DecompressResult decompress_compressed(ByteView data, size_t max_output, CompressPool& pool);

// Zstandard chunk list (the part of a ZSTD container after its tag).
DecompressResult decompress_zstd_chunked(ByteView data, size_t max_output);
DecompressResult decompress_zstd_chunked(ByteView data, size_t max_output, CompressPool& pool);

// Writers. They do not fail: a Zstandard failure falls back to LZ4.
Bytes raw(ByteView payload);
// The head of the raw container of `payload` (tag, length, CRC-32): the container is this
// head followed by the payload unchanged, so a writer can send the payload from where it lies.
inline constexpr size_t kRawHeadSize = 28;
Bytes raw_head(ByteView payload);
// The same head for a payload of `len` bytes whose CRC-32 is `crc`, for a payload that does
// not lie in one piece.
Bytes raw_head(uint64_t len, uint32_t crc);
Bytes compress_zstd(ByteView payload);
Bytes compress_zstd(ByteView payload, const ChunkOptions& opt);
// The payload's length must be a multiple of itemsize (1 or more).
Bytes compress_shuffled(ByteView payload, uint8_t itemsize, bool use_zstd);
Bytes compress_shuffled(ByteView payload, uint8_t itemsize, bool use_zstd, const ChunkOptions& opt);

// The CRC-32 of zlib and gzip over any length.
uint32_t crc32_of(ByteView data);
// The CRC-32 of the bytes `crc` was computed over followed by `data` (crc32_extend(0, d)
// equals crc32_of(d)).
uint32_t crc32_extend(uint32_t crc, ByteView data);
// The CRC-32 of A followed by B from the CRC-32s of A and B and B's length, without
// reading either.
uint32_t crc32_concat(uint32_t first, uint32_t second, uint64_t second_len);
// The CRC-32 a well-formed raw container states for its payload; nullopt for any other
// form, or a raw container whose stated length is not its payload's.
std::optional<uint32_t> raw_payload_crc(ByteView container);

}  // namespace molvex::compression
