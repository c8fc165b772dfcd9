// The compression settings, as this area uses them. Each comes from the
// process configuration (read once per process and cached); the chunk size is
// further bounded to what one LZ4 block can hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace molvex::compression {

// A chunk must fit one LZ4 block (a little under 2 GiB) and the 32-bit
// length fields of the containers; larger settings are cut to this.
inline constexpr size_t kMaxChunkSize = size_t{1} << 30;
inline constexpr size_t kMinChunkSize = 1;

size_t compress_threads();             // MOLVEX_COMPRESS_THREADS (0 resolved to processors)
size_t chunk_size();                   // MOLVEX_COMPRESS_CHUNK_KB x 1024, at most kMaxChunkSize
int32_t zstd_level();                  // MOLVEX_ZSTD_LEVEL
bool zstd_enabled();                   // MOLVEX_ZSTD
bool shuffle_enabled();                // MOLVEX_BYTESHUFFLE
double test_budget();                  // MOLVEX_COMPRESS_TEST_BUDGET
double cold_ratio();                   // MOLVEX_COLD_RATIO
std::optional<double> compress_bps();  // MOLVEX_COMPRESS_BPS
bool no_compress();                    // MOLVEX_NO_COMPRESS

}  // namespace molvex::compression
