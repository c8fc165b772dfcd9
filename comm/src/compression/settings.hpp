// The compression settings, each read from the environment once per process
// and cached. The parse_* functions are the rules themselves, kept pure so the
// table of accepted and rejected texts can be tested without touching the
// environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace molvex::compression {

// The chunk size is kept between these bounds: a chunk must fit the 32-bit
// length fields of the containers and the LZ4 block limit, and a chunk of
// 0 bytes would never cut a payload.
inline constexpr size_t kMinChunkSize = 1024;
inline constexpr size_t kMaxChunkSize = size_t{1} << 30;
inline constexpr size_t kDefaultChunkSize = 128 * 1024;

// Unsigned decimal, at most one leading "+", fitting 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view text);
// Signed decimal, at most one leading "+" or "-", fitting 32 bits.
std::optional<int32_t> parse_i32(std::string_view text);
// A decimal floating-point number (one leading sign allowed, no hex, no spaces).
std::optional<double> parse_float(std::string_view text);

// Rules of each variable over its raw text (nullopt = unset or not UTF-8).
size_t rule_compress_threads(std::optional<std::string_view> text);  // 0 = processors
size_t rule_chunk_size(std::optional<std::string_view> text);        // bytes, clamped
int32_t rule_zstd_level(std::optional<std::string_view> text);
bool rule_switch_on_unless_zero(std::optional<std::string_view> text);
double rule_test_budget(std::optional<std::string_view> text);
double rule_cold_ratio(std::optional<std::string_view> text);
std::optional<double> rule_compress_bps(std::optional<std::string_view> text);
bool rule_exactly_one(std::optional<std::string_view> text);

// Cached process-wide values.
size_t compress_threads();    // MOLVEX_COMPRESS_THREADS, default 4; 0 = processors
size_t chunk_size();          // MOLVEX_COMPRESS_CHUNK_KB x 1024, default 131072
int32_t zstd_level();         // MOLVEX_ZSTD_LEVEL, default 3
bool zstd_enabled();          // MOLVEX_ZSTD, off only for "0"
bool shuffle_enabled();       // MOLVEX_BYTESHUFFLE, off only for "0"
double test_budget();         // MOLVEX_COMPRESS_TEST_BUDGET, [0, 1], default 0.02
double cold_ratio();          // MOLVEX_COLD_RATIO, > 0, default 0.5
std::optional<double> compress_bps();  // MOLVEX_COMPRESS_BPS, > 0, else measured
bool no_compress();           // MOLVEX_NO_COMPRESS == "1"

}  // namespace molvex::compression
