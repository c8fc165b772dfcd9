#include "comm/compression/settings.hpp"

#include <algorithm>

#include "core/config/config.hpp"

namespace molvex::compression {

size_t compress_threads() { return static_cast<size_t>(config::compress_threads()); }

size_t chunk_size() {
  return static_cast<size_t>(std::clamp<uint64_t>(config::compress_chunk_bytes(), kMinChunkSize, kMaxChunkSize));
}

int32_t zstd_level() { return config::zstd_level(); }
bool zstd_enabled() { return config::zstd(); }
bool shuffle_enabled() { return config::byteshuffle(); }
double test_budget() { return config::compress_test_budget(); }
double cold_ratio() { return config::cold_ratio(); }
std::optional<double> compress_bps() { return config::compress_bps(); }
bool no_compress() { return config::no_compress(); }

}  // namespace molvex::compression
