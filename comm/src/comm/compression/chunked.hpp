// Chunked compressors (LZ4 and Zstandard) and the byte shuffle.
//
// A payload longer than one chunk is cut into independent chunks that are
// compressed on the compression pool and collected in payload order, so the
// output never depends on which thread finished first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/wire/bytes.hpp"

namespace molvex::compression {

class CompressPool;
struct CompressionSettings;

using Bytes = wire::Bytes;
using ByteView = std::span<const uint8_t>;

// Chunk counts the decoders accept; the writers never exceed them.
inline constexpr uint32_t kMaxLz4Chunks = 10000;
inline constexpr uint32_t kMaxZstdChunks = 100000;

// Where and how chunk work runs: a node's settings on the process pool; tests and
// benchmarks pass their own.
struct ChunkOptions {
  size_t chunk_size;
  int32_t zstd_level;
  CompressPool* pool;

  static ChunkOptions of(const CompressionSettings& settings);
  static ChunkOptions process();  // of(CompressionSettings::process())
};

// The chunk size actually used for a payload of `len` bytes: the configured
// size, grown just enough that the payload needs at most `max_chunks` chunks
// (so the reader never rejects what the writer made).
size_t effective_chunk_size(size_t len, size_t chunk_size, uint32_t max_chunks);

// LZ4 single form (payload up to one chunk) or LZ4 chunked form.
Bytes compress_parallel(ByteView payload);
Bytes compress_parallel(ByteView payload, const ChunkOptions& opt);
// The same, written behind `prefix` in the one output vector (container tags).
Bytes compress_parallel(ByteView payload, const ChunkOptions& opt, ByteView prefix);

// Zstandard chunk list (count, then records), or nullopt when any chunk failed.
std::optional<Bytes> zstd_chunked(ByteView payload);
std::optional<Bytes> zstd_chunked(ByteView payload, const ChunkOptions& opt);
std::optional<Bytes> zstd_chunked(ByteView payload, const ChunkOptions& opt, ByteView prefix);

// Byte shuffle: output byte k*n + i is input byte i*s + k. A tail shorter than
// one item (callers never pass one) is copied unchanged to the end.
// Given a pool, large arrays are transposed on it in blocks of items.
Bytes shuffle(ByteView data, size_t itemsize, CompressPool* pool = nullptr);
Bytes unshuffle(ByteView data, size_t itemsize, CompressPool* pool = nullptr);
// The same for bytes nobody reads afterwards. When the buffer cache would not keep their
// buffer, the output is made a band at a time and the input pages each band has read go
// back to the system: a large value is not held twice while it is put back in order.
Bytes unshuffle_spent(Bytes data, size_t itemsize, CompressPool* pool = nullptr);
void shuffle_into(ByteView data, size_t itemsize, uint8_t* out, CompressPool* pool = nullptr);
void unshuffle_into(ByteView data, size_t itemsize, uint8_t* out, CompressPool* pool = nullptr);

// The LZ4 single form of one payload (4-byte length, then one block), appended
// to `out`. The payload must be below the LZ4 block limit.
void append_lz4_single(ByteView payload, Bytes& out);

}  // namespace molvex::compression
