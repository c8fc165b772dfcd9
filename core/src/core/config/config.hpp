// Process configuration from MOLVEX_* environment variables.
//
// Every variable is read once per process, at its first use, and cached: reading the
// environment on every call would race Python's os.environ writes inside glibc. A value
// that is absent, not valid UTF-8, unparsable or out of range gives the default.
// The table of variables, defaults and rules is in config.cpp; one accessor per variable
// below, named as the variable without its MOLVEX_ prefix, lower-cased.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/utf8.hpp"

namespace molvex::config {

using Duration = std::chrono::nanoseconds;

// ---- Core ----------------------------------------------------------------------------
// Logging facade filter directives ("info", "molvex_comm=debug,warn"). Absent or not UTF-8:
// no console subscriber.
std::optional<std::string> log();
// NO_COLOR present, valid UTF-8 and non-empty turns coloured console output off.
bool no_color();
// Capture level as a number 0..4 (trace, debug, info, warn, error); default 2 (info).
// Case-insensitive words "trace", "debug", "info", "warn"/"warning", "error"; no trimming.
uint8_t log_capture_level();
// Unsigned decimal ("+" allowed), above 0 and at most kMaxLogBufferCapacity; default 50000.
// The bound keeps a mistyped setting from asking for more entries than memory can hold.
inline constexpr uint64_t kMaxLogBufferCapacity = 100'000'000;
uint64_t log_buffer_capacity();
// Exactly "1".
bool detailed_metrics();
// Unsigned decimal ("+" allowed, 0 accepted); default 1000000. Python's enable_tracing
// replaces the cached value through override_tracing_capacity.
uint64_t tracing_capacity();
void override_tracing_capacity(uint64_t capacity);

// ---- Scheduler state machine ---------------------------------------------------------
// Trimmed, "_" removed, unsigned decimal ("+" allowed); 0 gives the default 200000.
uint64_t event_log_capacity();
// Unsigned decimal ("+" allowed), no trimming, 0 accepted; default 8. An unparsable value
// is flagged (see `rejected`) so that the caller can warn.
uint64_t speculate_depth();
// Same form; default 5, silently.
uint64_t speculate_dependent_limit();
// Same form as speculate_depth; default 0, and 0 means no limit.
uint64_t transfer_credit_count();
// Decimal numbers above 0 (finite), no trimming.
double rootish_multiplier();          // 8.0
double rootish_min_multiplier();      // 2.0
double rootish_unknown_multiplier();  // 2.0
double rootish_target_backlog_secs(); // rootish_multiplier() * 0.1
double rootish_gate_fraction();       // strictly between 0 and 1; 0.4
// Unsigned decimal ("+" allowed); 0 gives 4096.
uint64_t senddata_max_keys();
// Signed 64-bit decimal; below 1 gives 1048576.
uint64_t senddata_max_bytes();

// ---- Worker state machine ------------------------------------------------------------
double spill_fraction();         // strictly between 0 and 1; 0.5
double spill_target_fraction();  // strictly between 0 and 1; 0.4

// ---- Connections and compression -----------------------------------------------------
bool no_compress();      // exactly "1"
bool tcp_no_compress();  // exactly "1"
bool zstd();             // on unless exactly "0"
int32_t zstd_level();    // signed 32-bit decimal; 3
// Unsigned decimal ("+" allowed); default 128. 0, and values whose byte size does not fit
// the 32-bit chunk lengths of the containers, give the default.
uint64_t compress_chunk_kb();
uint64_t compress_chunk_bytes();  // compress_chunk_kb() * 1024
double compress_test_budget();    // 0 to 1 inclusive; 0.02
// Unsigned decimal ("+" allowed); default 4; 0 means one thread per available processor
// (resolved here, so the result is at least 1).
uint64_t compress_threads();
std::optional<double> compress_bps();  // above 0; absent: measured
bool byteshuffle();                    // on unless exactly "0"
double cold_ratio();                   // above 0; 0.5
// Latency: trimmed number with "ms" or "s" (a bare number is milliseconds), fractions and
// exponents allowed; a non-positive or unparsable value gives none.
std::optional<Duration> comm_latency_ms();
std::optional<Duration> peer_latency_ms();

// ---- Scheduler service ---------------------------------------------------------------
// Trimmed text of the requested core; none when unset, empty, "-1", "off" or "none".
std::optional<std::string> scheduler_core();
Duration worker_send_timeout();  // parse_duration; 10 s
Duration transfer_timeout();     // parse_duration; 120 s; zero switches lease expiry off
// How long an accepted connection may take to send its first message; parse_duration
// above zero; 10 s.
Duration registration_timeout();
// Per listener: connections that may wait for their first message (the longest waiting is
// closed to make room), and connections whose peer has registered (more are refused).
// Unsigned decimal above 0; 256 and 4096.
uint64_t max_unregistered_connections();
uint64_t max_connections();

// ---- Worker runtime and health -------------------------------------------------------
std::optional<std::string> death_dump_dir();  // raw text, unchanged
std::optional<std::string> tmpdir();          // TMPDIR, raw text
// The threshold to hand to mallopt(M_TRIM_THRESHOLD), or none for no call: from
// MOLVEX_MALLOC_TRIM_THRESHOLD_BYTES, else glibc's MALLOC_TRIM_THRESHOLD_; "off"/"disable"
// (any case) switch the call off; neither set gives 65536.
std::optional<int32_t> malloc_trim_threshold_bytes();
// On unless "0" or, in any ASCII case, "off", "false" or "disable".
bool malloc_trim_auto();
bool malloc_trim_on_spill();                // exactly "1"
uint64_t malloc_trim_interval_secs();       // unsigned decimal; 10; 0 becomes 1
uint64_t malloc_trim_idle_secs();           // unsigned decimal; 10; 0 becomes 1
uint64_t malloc_trim_min_rss_excess_bytes();  // unsigned decimal; 256 MiB
uint64_t malloc_trim_min_free_bytes();        // unsigned decimal; 512 MiB
bool python_gc_on_pressure();               // exactly "1"
// Gigabytes per second above 0 (finite), returned in bytes per second; none: measured.
std::optional<double> net_bandwidth_gbps();
std::optional<double> disk_bandwidth_gbps();

// ---- Worker data movement ------------------------------------------------------------
bool spill_fsync();        // exactly "1"
bool spill_drop_cache();   // exactly "1"
bool spill_no_compress();  // exactly "1"
uint64_t peer_merge_bytes();        // unsigned decimal; 16 MiB; 0 turns merging off
Duration peer_send_timeout();       // parse_duration; 30 s
uint64_t peer_write_concurrency();  // unsigned decimal; 1; 0 becomes 1; at most 2^61 - 1

// ---- Web transports and Python layer -------------------------------------------------
uint64_t ws_write_chunk_bytes();  // unsigned decimal above 0; 8 MiB
uint64_t map_batch_size();        // unsigned decimal above 0; 1000
// Pickle bytes the client's function cache may hold; unsigned decimal; 64 MiB; 0 turns
// the cache off.
uint64_t func_cache_bytes();

// ---- Observability -------------------------------------------------------------------
// Dashboard connections at once (unsigned decimal above 0; 128), and how long a request's
// header may take to arrive, the wait for it on an idle connection included
// (parse_duration above zero; 10 s).
uint64_t dashboard_max_connections();
Duration http_header_timeout();
// Console summary interval; none when "0", "false" or "off" (exact). Absent: 5 s.
// Unparsable: 5 s and flagged as rejected (the caller prints its warning).
std::optional<Duration> summary();
// Stall detector time-out; none when absent or unparsable (flagged as rejected).
std::optional<Duration> stall_timeout();

// ---- Inspection ----------------------------------------------------------------------
// What the environment held for a variable of the table when it was first read.
struct RawValue {
  bool present = false;        // set in the environment
  bool utf8 = false;           // ... and valid UTF-8
  std::string text;            // the bytes as read (also when not UTF-8)
  bool rejected = false;       // present, UTF-8, but unparsable or out of range
};
// Reads (and caches) the variable through its accessor; unknown names give an empty value.
RawValue raw(std::string_view name);
// Every variable name of the table, in table order.
const std::vector<std::string_view>& variable_names();

// Forgets every cached value (and the tracing-capacity override); later calls read the
// environment again. For tests only: not safe while other threads read settings.
void reset_for_tests();

// ---- Parsers shared with other modules ------------------------------------------------
// (UTF-8 validity: valid_utf8 of types/utf8.hpp.)
// Optional "+", then one or more ASCII digits, fitting 64 bits. Nothing else.
std::optional<uint64_t> parse_unsigned(std::string_view s) noexcept;
// Optional "+" or "-", then digits, fitting the type.
std::optional<int64_t> parse_i64(std::string_view s) noexcept;
std::optional<int32_t> parse_i32(std::string_view s) noexcept;
// A whole-text decimal floating-point number (sign, fraction, exponent, inf, nan); no
// surrounding white space.
std::optional<double> parse_double(std::string_view s) noexcept;
// Trims white space; "ms" milliseconds, "s" seconds, or bare seconds; the number is
// parse_unsigned after a second trim. Zero is valid. Suffixes are case-sensitive.
std::optional<Duration> parse_duration(std::string_view s) noexcept;
// As above but fractional, exponent allowed, bare number milliseconds; non-positive,
// infinite, NaN or 2^64 seconds and above give none.
std::optional<Duration> parse_latency_ms(std::string_view s) noexcept;
// Unicode white space trimmed from both ends.
std::string_view trim(std::string_view s) noexcept;

}  // namespace molvex::config
