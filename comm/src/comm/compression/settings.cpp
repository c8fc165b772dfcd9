/*
 * Copies the configuration table into a plain settings value, either afresh for each caller or
 * once for the whole process.
 */
#include "comm/compression/settings.hpp"

#include <algorithm>

#include "core/config/config.hpp"

namespace molvex::compression {

CompressionSettings CompressionSettings::from_config() {
  CompressionSettings s;
  // Clamped as 64-bit before the cast, so a large setting cannot wrap; 0 becomes 1.
  s.chunk_size = static_cast<size_t>(std::clamp<uint64_t>(config::compress_chunk_bytes(), kMinChunkSize, kMaxChunkSize));
  s.zstd_level = config::zstd_level();
  s.zstd_on = config::zstd();
  s.shuffle_on = config::byteshuffle();
  s.test_budget = config::compress_test_budget();
  s.cold_ratio = config::cold_ratio();
  s.no_compress = config::no_compress();
  return s;
}

const CompressionSettings& CompressionSettings::process() {
  // Initialised on the first call, even with concurrent callers; later configuration changes do
  // not show.
  static const CompressionSettings settings = from_config();
  return settings;
}

size_t compress_threads() { return static_cast<size_t>(config::compress_threads()); }
std::optional<double> compress_bps() { return config::compress_bps(); }

}  // namespace molvex::compression
