// The compression settings, as this area uses them: read from the process configuration
// once, where a node is built, and handed to what compresses on its behalf. The chunk size
// is further bounded to what one LZ4 block can hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace molvex::compression {

// A chunk must fit one LZ4 block (a little under 2 GiB) and the 32-bit
// length fields of the containers; larger settings are cut to this.
inline constexpr size_t kMaxChunkSize = size_t{1} << 30;
inline constexpr size_t kMinChunkSize = 1;

struct CompressionSettings {
  size_t chunk_size;   // MOLVEX_COMPRESS_CHUNK_KB x 1024, at most kMaxChunkSize
  int32_t zstd_level;  // MOLVEX_ZSTD_LEVEL
  bool zstd_on;        // MOLVEX_ZSTD
  bool shuffle_on;     // MOLVEX_BYTESHUFFLE
  double test_budget;  // MOLVEX_COMPRESS_TEST_BUDGET
  double cold_ratio;   // MOLVEX_COLD_RATIO
  // MOLVEX_NO_COMPRESS: containers are written raw, and the legacy length-prefixed form of
  // peers with compression off is read.
  bool no_compress;

  // Every value from the configuration table.
  static CompressionSettings from_config();
  // The configuration table's values, built once: for callers that belong to no node
  // (benchmarks, format helpers).
  static const CompressionSettings& process();
};

// What stays one per process: the compression pool is shared by every node in it, and the
// codec speeds it is calibrated with belong to the machine.
size_t compress_threads();             // MOLVEX_COMPRESS_THREADS (0 resolved to processors)
std::optional<double> compress_bps();  // MOLVEX_COMPRESS_BPS

}  // namespace molvex::compression
