/*
 * Checks how settings are read from environment variables: which text is accepted, what each
 * setting falls back to, and when bad input is reported as rejected. A table drives most of it:
 * each row sets one variable, calls the matching accessor through a map of readers, renders the
 * result as text and compares it with the expected string. Values are cached on first read, so the
 * fixture clears both the environment and the cache around each test, and the table test does so
 * again before each row. The parser tests at the end call the parsing functions directly and need
 * no environment.
 */
#include "core/config/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace molvex::config {
namespace {

using namespace std::chrono_literals;

// The show overloads turn every accessor's result into text, so one table can hold settings of
// different types. A bare char pointer would land here and print "on", because pointer-to-bool is
// preferred over building a std::string; accessors for text must return a string type.
std::string show(bool v) { return v ? "on" : "off"; }
// Overload resolution picks by the accessor's return type. A type that has neither an exact nor a
// promoted match, such as a 32-bit unsigned integer, makes the call ambiguous and does not compile
// until an overload is added.
std::string show(uint64_t v) { return std::to_string(v); }
std::string show(int32_t v) { return std::to_string(v); }
// std::to_string promotes the byte to int and prints digits; streaming it would print a character
// instead.
std::string show(uint8_t v) { return std::to_string(v); }
// Default stream formatting keeps six significant digits and switches to an exponent for large
// values. 1.25 Gbps scaled to bytes per second therefore appears in the table as "1.25e+09", and
// tiny rounding errors do not show.
std::string show(double v) {
  std::ostringstream o;
  o << v;
  return o.str();
}
// The suffix matches the tick of Duration, which is one nanosecond, so a setting of "250ms" must
// be expected as "250000000ns".
std::string show(Duration d) { return std::to_string(d.count()) + "ns"; }
// The quotes keep a real string apart from the bare word none, which the optional overload prints
// for a missing value.
std::string show(const std::string& s) { return "'" + s + "'"; }
// This template has to stay below the overloads it calls. For a type such as double or
// std::string, the inner call finds only the functions declared before this point.
template <class T>
std::string show(const std::optional<T>& v) {
  return v ? show(*v) : "none";
}

// Every accessor rendered as text, by variable name.
const std::map<std::string, std::function<std::string()>>& readers() {
  // The map is built on the first call and lives until the program ends. Building it reads no
  // settings, because each lambda calls its accessor only when it is invoked; that lets a test set
  // the environment first and read afterwards.
  static const std::map<std::string, std::function<std::string()>> m = {
      {"MOLVEX_LOG", [] { return show(log()); }},
      {"NO_COLOR", [] { return show(no_color()); }},
      {"MOLVEX_LOG_CAPTURE_LEVEL", [] { return show(log_capture_level()); }},
      {"MOLVEX_LOG_BUFFER_CAPACITY", [] { return show(log_buffer_capacity()); }},
      {"MOLVEX_DETAILED_METRICS", [] { return show(detailed_metrics()); }},
      {"MOLVEX_TRACING_CAPACITY", [] { return show(tracing_capacity()); }},
      {"MOLVEX_EVENT_LOG_CAPACITY", [] { return show(event_log_capacity()); }},
      {"MOLVEX_SPECULATE_DEPTH", [] { return show(speculate_depth()); }},
      {"MOLVEX_SPECULATE_DEPENDENT_LIMIT", [] { return show(speculate_dependent_limit()); }},
      {"MOLVEX_TRANSFER_CREDIT_COUNT", [] { return show(transfer_credit_count()); }},
      {"MOLVEX_ROOTISH_MULTIPLIER", [] { return show(rootish_multiplier()); }},
      {"MOLVEX_ROOTISH_MIN_MULTIPLIER", [] { return show(rootish_min_multiplier()); }},
      {"MOLVEX_ROOTISH_UNKNOWN_MULTIPLIER", [] { return show(rootish_unknown_multiplier()); }},
      {"MOLVEX_ROOTISH_TARGET_BACKLOG_SECS", [] { return show(rootish_target_backlog_secs()); }},
      {"MOLVEX_ROOTISH_GATE_FRACTION", [] { return show(rootish_gate_fraction()); }},
      {"MOLVEX_SENDDATA_MAX_KEYS", [] { return show(senddata_max_keys()); }},
      {"MOLVEX_SENDDATA_MAX_BYTES", [] { return show(senddata_max_bytes()); }},
      {"MOLVEX_SPILL_FRACTION", [] { return show(spill_fraction()); }},
      {"MOLVEX_SPILL_TARGET_FRACTION", [] { return show(spill_target_fraction()); }},
      {"MOLVEX_NO_COMPRESS", [] { return show(no_compress()); }},
      {"MOLVEX_TCP_NO_COMPRESS", [] { return show(tcp_no_compress()); }},
      {"MOLVEX_ZSTD", [] { return show(zstd()); }},
      {"MOLVEX_ZSTD_LEVEL", [] { return show(zstd_level()); }},
      {"MOLVEX_COMPRESS_CHUNK_KB", [] { return show(compress_chunk_bytes()); }},
      {"MOLVEX_COMPRESS_TEST_BUDGET", [] { return show(compress_test_budget()); }},
      {"MOLVEX_COMPRESS_THREADS", [] { return show(compress_threads()); }},
      {"MOLVEX_COMPRESS_BPS", [] { return show(compress_bps()); }},
      {"MOLVEX_BYTESHUFFLE", [] { return show(byteshuffle()); }},
      {"MOLVEX_COLD_RATIO", [] { return show(cold_ratio()); }},
      {"MOLVEX_COMM_LATENCY_MS", [] { return show(comm_latency_ms()); }},
      {"MOLVEX_PEER_LATENCY_MS", [] { return show(peer_latency_ms()); }},
      {"MOLVEX_SCHEDULER_CORE", [] { return show(scheduler_core()); }},
      {"MOLVEX_WORKER_SEND_TIMEOUT", [] { return show(worker_send_timeout()); }},
      {"MOLVEX_TRANSFER_TIMEOUT", [] { return show(transfer_timeout()); }},
      {"MOLVEX_REGISTRATION_TIMEOUT", [] { return show(registration_timeout()); }},
      {"MOLVEX_MAX_UNREGISTERED_CONNECTIONS", [] { return show(max_unregistered_connections()); }},
      {"MOLVEX_MAX_CONNECTIONS", [] { return show(max_connections()); }},
      {"MOLVEX_DASHBOARD_MAX_CONNECTIONS", [] { return show(dashboard_max_connections()); }},
      {"MOLVEX_HTTP_HEADER_TIMEOUT", [] { return show(http_header_timeout()); }},
      {"MOLVEX_DEATH_DUMP_DIR", [] { return show(death_dump_dir()); }},
      {"TMPDIR", [] { return show(tmpdir()); }},
      {"MOLVEX_MALLOC_TRIM_THRESHOLD_BYTES", [] { return show(malloc_trim_threshold_bytes()); }},
      {"MOLVEX_MALLOC_TRIM_AUTO", [] { return show(malloc_trim_auto()); }},
      {"MOLVEX_MALLOC_TRIM_ON_SPILL", [] { return show(malloc_trim_on_spill()); }},
      {"MOLVEX_MALLOC_TRIM_INTERVAL_SECS", [] { return show(malloc_trim_interval_secs()); }},
      {"MOLVEX_MALLOC_TRIM_IDLE_SECS", [] { return show(malloc_trim_idle_secs()); }},
      {"MOLVEX_MALLOC_TRIM_MIN_RSS_EXCESS_BYTES", [] { return show(malloc_trim_min_rss_excess_bytes()); }},
      {"MOLVEX_MALLOC_TRIM_MIN_FREE_BYTES", [] { return show(malloc_trim_min_free_bytes()); }},
      {"MOLVEX_PYTHON_GC_ON_PRESSURE", [] { return show(python_gc_on_pressure()); }},
      {"MOLVEX_NET_BANDWIDTH_GBPS", [] { return show(net_bandwidth_gbps()); }},
      {"MOLVEX_DISK_BANDWIDTH_GBPS", [] { return show(disk_bandwidth_gbps()); }},
      {"MOLVEX_SPILL_FSYNC", [] { return show(spill_fsync()); }},
      {"MOLVEX_SPILL_DROP_CACHE", [] { return show(spill_drop_cache()); }},
      {"MOLVEX_SPILL_NO_COMPRESS", [] { return show(spill_no_compress()); }},
      {"MOLVEX_PEER_MERGE_BYTES", [] { return show(peer_merge_bytes()); }},
      {"MOLVEX_PEER_SEND_TIMEOUT", [] { return show(peer_send_timeout()); }},
      {"MOLVEX_PEER_WRITE_CONCURRENCY", [] { return show(peer_write_concurrency()); }},
      {"MOLVEX_WS_WRITE_CHUNK_BYTES", [] { return show(ws_write_chunk_bytes()); }},
      {"MOLVEX_MAP_BATCH_SIZE", [] { return show(map_batch_size()); }},
      {"MOLVEX_FUNC_CACHE_BYTES", [] { return show(func_cache_bytes()); }},
      {"MOLVEX_SUMMARY", [] { return show(summary()); }},
      {"MOLVEX_STALL_TIMEOUT", [] { return show(stall_timeout()); }},
  };
  return m;
}

// A null pointer means the variable is absent, which differs from an empty string. For
// MOLVEX_COMPRESS_THREADS both give 4, but only the empty string is reported as rejected.
constexpr const char* kUnset = nullptr;
// The bytes FF and FE never occur in valid UTF-8. The rows using them expect the same result as an
// unset variable and no rejection: MOLVEX_LOG_BUFFER_CAPACITY gives 50000 with the flag false.
const char kNotUtf8[] = "\xff\xfe";

// One input and its outcome. Rows do not depend on their order, since the environment is cleared
// before each one. Several rows for one variable usually mark the edges of its range:
// MOLVEX_LOG_BUFFER_CAPACITY accepts 100000000 and falls back to 50000 for 100000001.
struct Row {
  const char* var;
  const char* value;  // kUnset: not in the environment
  // The text that show() gives for the accessor's result, in the setting's final unit and not in
  // the unit of the variable. MOLVEX_COMPRESS_CHUNK_KB set to "64" is expected as "65536", which
  // is 64 * 1024 bytes.
  std::string expected;
  // Rows that leave this out also assert something: the input must not be reported as rejected.
  // This covers odd but tolerated text, such as "no" for MOLVEX_MALLOC_TRIM_AUTO, which leaves the
  // setting on without a rejection.
  bool rejected = false;  // expected raw().rejected
};

// Ten seconds in nanoseconds, shared by the timeouts that have this default. It must be defined
// above kRows: globals in one source file are initialized in order of definition, and the rows
// copy this string.
const std::string s10 = "10000000000ns";

// The whole configuration table, one row per interesting input.
const std::vector<Row> kRows = {
    {"MOLVEX_LOG", kUnset, "none"},
    {"MOLVEX_LOG", "molvex=debug,warn", "'molvex=debug,warn'"},
    {"MOLVEX_LOG", kNotUtf8, "none"},
    {"NO_COLOR", kUnset, "off"},
    {"NO_COLOR", "", "off"},
    {"NO_COLOR", "1", "on"},
    {"NO_COLOR", kNotUtf8, "off"},

    {"MOLVEX_LOG_CAPTURE_LEVEL", kUnset, "2"},
    {"MOLVEX_LOG_CAPTURE_LEVEL", "WARNING", "3"},
    {"MOLVEX_LOG_CAPTURE_LEVEL", "Trace", "0"},
    {"MOLVEX_LOG_CAPTURE_LEVEL", "error", "4"},
    {"MOLVEX_LOG_CAPTURE_LEVEL", "off", "2", true},
    {"MOLVEX_LOG_CAPTURE_LEVEL", " debug", "2", true},
    {"MOLVEX_LOG_CAPTURE_LEVEL", "loud", "2", true},

    {"MOLVEX_LOG_BUFFER_CAPACITY", kUnset, "50000"},
    {"MOLVEX_LOG_BUFFER_CAPACITY", "+100", "100"},
    {"MOLVEX_LOG_BUFFER_CAPACITY", "0", "50000", true},
    {"MOLVEX_LOG_BUFFER_CAPACITY", "-5", "50000", true},
    {"MOLVEX_LOG_BUFFER_CAPACITY", "abc", "50000", true},
    {"MOLVEX_LOG_BUFFER_CAPACITY", "18446744073709551616", "50000", true},
    {"MOLVEX_LOG_BUFFER_CAPACITY", "100000000", "100000000"},
    {"MOLVEX_LOG_BUFFER_CAPACITY", "100000001", "50000", true},
    {"MOLVEX_LOG_BUFFER_CAPACITY", "18446744073709551615", "50000", true},
    {"MOLVEX_LOG_BUFFER_CAPACITY", kNotUtf8, "50000"},

    {"MOLVEX_DETAILED_METRICS", kUnset, "off"},
    {"MOLVEX_DETAILED_METRICS", "1", "on"},
    {"MOLVEX_DETAILED_METRICS", "true", "off"},
    {"MOLVEX_DETAILED_METRICS", " 1", "off"},

    {"MOLVEX_TRACING_CAPACITY", kUnset, "1000000"},
    {"MOLVEX_TRACING_CAPACITY", "+500", "500"},
    {"MOLVEX_TRACING_CAPACITY", "0", "0"},
    {"MOLVEX_TRACING_CAPACITY", " 5", "1000000", true},

    {"MOLVEX_EVENT_LOG_CAPACITY", kUnset, "200000"},
    {"MOLVEX_EVENT_LOG_CAPACITY", " 1_000 ", "1000"},
    {"MOLVEX_EVENT_LOG_CAPACITY", "0", "200000", true},
    {"MOLVEX_EVENT_LOG_CAPACITY", "-3", "200000", true},
    {"MOLVEX_EVENT_LOG_CAPACITY", "lots", "200000", true},

    {"MOLVEX_SPECULATE_DEPTH", kUnset, "8"},
    {"MOLVEX_SPECULATE_DEPTH", "0", "0"},
    {"MOLVEX_SPECULATE_DEPTH", "+3", "3"},
    {"MOLVEX_SPECULATE_DEPTH", "abc", "8", true},
    {"MOLVEX_SPECULATE_DEPTH", " 3", "8", true},
    {"MOLVEX_SPECULATE_DEPENDENT_LIMIT", kUnset, "5"},
    {"MOLVEX_SPECULATE_DEPENDENT_LIMIT", "0", "0"},
    {"MOLVEX_SPECULATE_DEPENDENT_LIMIT", "", "5", true},
    {"MOLVEX_TRANSFER_CREDIT_COUNT", kUnset, "0"},
    {"MOLVEX_TRANSFER_CREDIT_COUNT", "1", "1"},
    {"MOLVEX_TRANSFER_CREDIT_COUNT", "x", "0", true},

    {"MOLVEX_ROOTISH_MULTIPLIER", kUnset, "8"},
    {"MOLVEX_ROOTISH_MULTIPLIER", "4", "4"},
    {"MOLVEX_ROOTISH_MULTIPLIER", "0", "8", true},
    {"MOLVEX_ROOTISH_MULTIPLIER", "-2", "8", true},
    {"MOLVEX_ROOTISH_MULTIPLIER", "inf", "8", true},
    {"MOLVEX_ROOTISH_MIN_MULTIPLIER", kUnset, "2"},
    {"MOLVEX_ROOTISH_MIN_MULTIPLIER", "1.5", "1.5"},
    {"MOLVEX_ROOTISH_UNKNOWN_MULTIPLIER", kUnset, "2"},
    {"MOLVEX_ROOTISH_UNKNOWN_MULTIPLIER", "nan", "2", true},
    {"MOLVEX_ROOTISH_TARGET_BACKLOG_SECS", kUnset, "0.8"},
    {"MOLVEX_ROOTISH_TARGET_BACKLOG_SECS", "2.5", "2.5"},
    {"MOLVEX_ROOTISH_GATE_FRACTION", kUnset, "0.4"},
    {"MOLVEX_ROOTISH_GATE_FRACTION", "0.5", "0.5"},
    {"MOLVEX_ROOTISH_GATE_FRACTION", "1", "0.4", true},
    {"MOLVEX_ROOTISH_GATE_FRACTION", "0", "0.4", true},
    {"MOLVEX_ROOTISH_GATE_FRACTION", " 0.5", "0.4", true},

    {"MOLVEX_SENDDATA_MAX_KEYS", kUnset, "4096"},
    {"MOLVEX_SENDDATA_MAX_KEYS", "2", "2"},
    {"MOLVEX_SENDDATA_MAX_KEYS", "0", "4096", true},
    {"MOLVEX_SENDDATA_MAX_BYTES", kUnset, "1048576"},
    {"MOLVEX_SENDDATA_MAX_BYTES", "-1", "1048576", true},
    {"MOLVEX_SENDDATA_MAX_BYTES", "0", "1048576", true},
    {"MOLVEX_SENDDATA_MAX_BYTES", "+4096", "4096"},

    {"MOLVEX_SPILL_FRACTION", kUnset, "0.5"},
    {"MOLVEX_SPILL_FRACTION", "0.6", "0.6"},
    {"MOLVEX_SPILL_FRACTION", "6e-1", "0.6"},
    {"MOLVEX_SPILL_FRACTION", "0", "0.5", true},
    {"MOLVEX_SPILL_FRACTION", "1", "0.5", true},
    {"MOLVEX_SPILL_FRACTION", "abc", "0.5", true},
    {"MOLVEX_SPILL_FRACTION", "0.6 ", "0.5", true},
    {"MOLVEX_SPILL_FRACTION", "NaN", "0.5", true},
    {"MOLVEX_SPILL_FRACTION", "infinity", "0.5", true},
    {"MOLVEX_SPILL_TARGET_FRACTION", kUnset, "0.4"},
    {"MOLVEX_SPILL_TARGET_FRACTION", "0.3", "0.3"},
    {"MOLVEX_SPILL_TARGET_FRACTION", " 0.3", "0.4", true},

    {"MOLVEX_NO_COMPRESS", kUnset, "off"},
    {"MOLVEX_NO_COMPRESS", "1", "on"},
    {"MOLVEX_NO_COMPRESS", "yes", "off"},
    {"MOLVEX_TCP_NO_COMPRESS", kUnset, "off"},
    {"MOLVEX_TCP_NO_COMPRESS", "1", "on"},
    {"MOLVEX_TCP_NO_COMPRESS", "true", "off"},
    {"MOLVEX_ZSTD", kUnset, "on"},
    {"MOLVEX_ZSTD", "0", "off"},
    {"MOLVEX_ZSTD", "false", "on"},
    {"MOLVEX_ZSTD_LEVEL", kUnset, "3"},
    {"MOLVEX_ZSTD_LEVEL", "-5", "-5"},
    {"MOLVEX_ZSTD_LEVEL", "+19", "19"},
    {"MOLVEX_ZSTD_LEVEL", "3.5", "3", true},
    {"MOLVEX_ZSTD_LEVEL", "2147483648", "3", true},

    {"MOLVEX_COMPRESS_CHUNK_KB", kUnset, "131072"},
    {"MOLVEX_COMPRESS_CHUNK_KB", "64", "65536"},
    {"MOLVEX_COMPRESS_CHUNK_KB", "abc", "131072", true},
    {"MOLVEX_COMPRESS_CHUNK_KB", "0", "131072", true},
    {"MOLVEX_COMPRESS_CHUNK_KB", "4194304", "131072", true},  // 4 GiB: too big for 32-bit lengths
    {"MOLVEX_COMPRESS_TEST_BUDGET", kUnset, "0.02"},
    {"MOLVEX_COMPRESS_TEST_BUDGET", "0", "0"},
    {"MOLVEX_COMPRESS_TEST_BUDGET", "1", "1"},
    {"MOLVEX_COMPRESS_TEST_BUDGET", "1.5", "0.02", true},
    {"MOLVEX_COMPRESS_THREADS", kUnset, "4"},
    {"MOLVEX_COMPRESS_THREADS", "+8", "8"},
    {"MOLVEX_COMPRESS_THREADS", "-1", "4", true},
    {"MOLVEX_COMPRESS_THREADS", "", "4", true},
    {"MOLVEX_COMPRESS_BPS", kUnset, "none"},
    {"MOLVEX_COMPRESS_BPS", "1e9", "1e+09"},
    {"MOLVEX_COMPRESS_BPS", "0", "none", true},
    {"MOLVEX_BYTESHUFFLE", kUnset, "on"},
    {"MOLVEX_BYTESHUFFLE", "0", "off"},
    {"MOLVEX_BYTESHUFFLE", "no", "on"},
    {"MOLVEX_COLD_RATIO", kUnset, "0.5"},
    {"MOLVEX_COLD_RATIO", "0.25", "0.25"},
    {"MOLVEX_COLD_RATIO", "0", "0.5", true},
    {"MOLVEX_COLD_RATIO", "-1", "0.5", true},

    {"MOLVEX_COMM_LATENCY_MS", kUnset, "none"},
    {"MOLVEX_COMM_LATENCY_MS", "5", "5000000ns"},
    {"MOLVEX_COMM_LATENCY_MS", "5ms", "5000000ns"},
    {"MOLVEX_COMM_LATENCY_MS", " 5 ms ", "5000000ns"},
    {"MOLVEX_COMM_LATENCY_MS", "2s", "2000000000ns"},
    {"MOLVEX_COMM_LATENCY_MS", "2 s", "2000000000ns"},
    {"MOLVEX_COMM_LATENCY_MS", "0.5s", "500000000ns"},
    {"MOLVEX_COMM_LATENCY_MS", "1e3", "1000000000ns"},
    {"MOLVEX_COMM_LATENCY_MS", "0", "none", true},
    {"MOLVEX_COMM_LATENCY_MS", "-5", "none", true},
    {"MOLVEX_COMM_LATENCY_MS", "5MS", "none", true},
    {"MOLVEX_COMM_LATENCY_MS", "1e-10", "0ns"},  // positive below half a nanosecond
    {"MOLVEX_COMM_LATENCY_MS", "inf", "none", true},
    {"MOLVEX_PEER_LATENCY_MS", kUnset, "none"},
    {"MOLVEX_PEER_LATENCY_MS", "20", "20000000ns"},

    {"MOLVEX_SCHEDULER_CORE", kUnset, "none"},
    {"MOLVEX_SCHEDULER_CORE", " 3 ", "'3'"},
    {"MOLVEX_SCHEDULER_CORE", "-1", "none"},
    {"MOLVEX_SCHEDULER_CORE", "off", "none"},
    {"MOLVEX_SCHEDULER_CORE", "none", "none"},
    {"MOLVEX_SCHEDULER_CORE", "  ", "none"},
    {"MOLVEX_WORKER_SEND_TIMEOUT", kUnset, s10},
    {"MOLVEX_WORKER_SEND_TIMEOUT", "250ms", "250000000ns"},
    {"MOLVEX_WORKER_SEND_TIMEOUT", "2s", "2000000000ns"},
    {"MOLVEX_WORKER_SEND_TIMEOUT", " 7 ", "7000000000ns"},
    {"MOLVEX_WORKER_SEND_TIMEOUT", "5 ms", "5000000ns"},
    {"MOLVEX_WORKER_SEND_TIMEOUT", "0", "0ns"},
    {"MOLVEX_WORKER_SEND_TIMEOUT", "1.5s", s10, true},
    {"MOLVEX_WORKER_SEND_TIMEOUT", "5S", s10, true},
    {"MOLVEX_WORKER_SEND_TIMEOUT", "5m", s10, true},
    {"MOLVEX_WORKER_SEND_TIMEOUT", "s", s10, true},
    {"MOLVEX_TRANSFER_TIMEOUT", kUnset, "120000000000ns"},
    {"MOLVEX_TRANSFER_TIMEOUT", "0ms", "0ns"},
    {"MOLVEX_REGISTRATION_TIMEOUT", kUnset, s10},
    {"MOLVEX_REGISTRATION_TIMEOUT", "250ms", "250000000ns"},
    {"MOLVEX_REGISTRATION_TIMEOUT", "0", s10, true},
    {"MOLVEX_REGISTRATION_TIMEOUT", "soon", s10, true},
    {"MOLVEX_MAX_UNREGISTERED_CONNECTIONS", kUnset, "256"},
    {"MOLVEX_MAX_UNREGISTERED_CONNECTIONS", "16", "16"},
    {"MOLVEX_MAX_UNREGISTERED_CONNECTIONS", "0", "256", true},
    {"MOLVEX_MAX_CONNECTIONS", kUnset, "4096"},
    {"MOLVEX_MAX_CONNECTIONS", "2", "2"},
    {"MOLVEX_MAX_CONNECTIONS", "-1", "4096", true},
    {"MOLVEX_DASHBOARD_MAX_CONNECTIONS", kUnset, "128"},
    {"MOLVEX_DASHBOARD_MAX_CONNECTIONS", "0", "128", true},
    {"MOLVEX_HTTP_HEADER_TIMEOUT", kUnset, s10},
    {"MOLVEX_HTTP_HEADER_TIMEOUT", "2s", "2000000000ns"},
    {"MOLVEX_HTTP_HEADER_TIMEOUT", "0ms", s10, true},

    {"MOLVEX_DEATH_DUMP_DIR", kUnset, "none"},
    {"MOLVEX_DEATH_DUMP_DIR", "/a/b", "'/a/b'"},
    {"TMPDIR", "/x", "'/x'"},
    {"MOLVEX_MALLOC_TRIM_THRESHOLD_BYTES", kUnset, "65536"},
    {"MOLVEX_MALLOC_TRIM_THRESHOLD_BYTES", "131072", "131072"},
    {"MOLVEX_MALLOC_TRIM_THRESHOLD_BYTES", "-5", "65536", true},
    {"MOLVEX_MALLOC_TRIM_THRESHOLD_BYTES", "abc", "65536", true},
    {"MOLVEX_MALLOC_TRIM_THRESHOLD_BYTES", "", "65536", true},
    {"MOLVEX_MALLOC_TRIM_THRESHOLD_BYTES", "OFF", "none"},
    {"MOLVEX_MALLOC_TRIM_THRESHOLD_BYTES", "Disable", "none"},
    {"MOLVEX_MALLOC_TRIM_AUTO", kUnset, "on"},
    {"MOLVEX_MALLOC_TRIM_AUTO", "OFF", "off"},
    {"MOLVEX_MALLOC_TRIM_AUTO", "Disable", "off"},
    {"MOLVEX_MALLOC_TRIM_AUTO", "FALSE", "off"},
    {"MOLVEX_MALLOC_TRIM_AUTO", "0", "off"},
    {"MOLVEX_MALLOC_TRIM_AUTO", "no", "on"},
    {"MOLVEX_MALLOC_TRIM_AUTO", "disabled", "on"},
    {"MOLVEX_MALLOC_TRIM_ON_SPILL", "1", "on"},
    {"MOLVEX_MALLOC_TRIM_ON_SPILL", kUnset, "off"},
    {"MOLVEX_MALLOC_TRIM_INTERVAL_SECS", kUnset, "10"},
    {"MOLVEX_MALLOC_TRIM_INTERVAL_SECS", "0", "1"},
    {"MOLVEX_MALLOC_TRIM_INTERVAL_SECS", "x", "10", true},
    {"MOLVEX_MALLOC_TRIM_IDLE_SECS", kUnset, "10"},
    {"MOLVEX_MALLOC_TRIM_IDLE_SECS", "0", "1"},
    {"MOLVEX_MALLOC_TRIM_MIN_RSS_EXCESS_BYTES", kUnset, "268435456"},
    {"MOLVEX_MALLOC_TRIM_MIN_RSS_EXCESS_BYTES", "0", "0"},
    {"MOLVEX_MALLOC_TRIM_MIN_FREE_BYTES", kUnset, "536870912"},
    {"MOLVEX_MALLOC_TRIM_MIN_FREE_BYTES", "1 GB", "536870912", true},
    {"MOLVEX_PYTHON_GC_ON_PRESSURE", kUnset, "off"},
    {"MOLVEX_PYTHON_GC_ON_PRESSURE", "1", "on"},
    {"MOLVEX_NET_BANDWIDTH_GBPS", kUnset, "none"},
    {"MOLVEX_NET_BANDWIDTH_GBPS", "1.25", "1.25e+09"},
    {"MOLVEX_NET_BANDWIDTH_GBPS", "2e1", "2e+10"},
    {"MOLVEX_NET_BANDWIDTH_GBPS", "0", "none", true},
    {"MOLVEX_NET_BANDWIDTH_GBPS", "-1", "none", true},
    {"MOLVEX_NET_BANDWIDTH_GBPS", "NaN", "none", true},
    {"MOLVEX_NET_BANDWIDTH_GBPS", "1 GB", "none", true},
    {"MOLVEX_NET_BANDWIDTH_GBPS", "inf", "none", true},
    {"MOLVEX_NET_BANDWIDTH_GBPS", "1e300", "none", true},  // infinite once in bytes per second
    {"MOLVEX_DISK_BANDWIDTH_GBPS", kUnset, "none"},
    {"MOLVEX_DISK_BANDWIDTH_GBPS", "0.5", "5e+08"},

    {"MOLVEX_SPILL_FSYNC", kUnset, "off"},
    {"MOLVEX_SPILL_FSYNC", "1", "on"},
    {"MOLVEX_SPILL_FSYNC", " 1", "off"},
    {"MOLVEX_SPILL_DROP_CACHE", kUnset, "off"},
    {"MOLVEX_SPILL_DROP_CACHE", "1", "on"},
    {"MOLVEX_SPILL_NO_COMPRESS", "1", "on"},
    {"MOLVEX_SPILL_NO_COMPRESS", kUnset, "off"},
    {"MOLVEX_PEER_MERGE_BYTES", kUnset, "16777216"},
    {"MOLVEX_PEER_MERGE_BYTES", "0", "0"},
    {"MOLVEX_PEER_MERGE_BYTES", " 5", "16777216", true},
    {"MOLVEX_PEER_SEND_TIMEOUT", kUnset, "30000000000ns"},
    {"MOLVEX_PEER_SEND_TIMEOUT", "+5", "5000000000ns"},
    {"MOLVEX_PEER_SEND_TIMEOUT", "-1", "30000000000ns", true},
    {"MOLVEX_PEER_SEND_TIMEOUT", "", "30000000000ns", true},
    {"MOLVEX_PEER_WRITE_CONCURRENCY", kUnset, "1"},
    {"MOLVEX_PEER_WRITE_CONCURRENCY", "0", "1"},
    {"MOLVEX_PEER_WRITE_CONCURRENCY", "x", "1", true},
    {"MOLVEX_PEER_WRITE_CONCURRENCY", "+4", "4"},
    {"MOLVEX_PEER_WRITE_CONCURRENCY", "18446744073709551615", "2305843009213693951"},

    {"MOLVEX_WS_WRITE_CHUNK_BYTES", kUnset, "8388608"},
    {"MOLVEX_WS_WRITE_CHUNK_BYTES", "+4096", "4096"},
    {"MOLVEX_WS_WRITE_CHUNK_BYTES", "0", "8388608", true},
    {"MOLVEX_WS_WRITE_CHUNK_BYTES", "18446744073709551616", "8388608", true},
    {"MOLVEX_WS_WRITE_CHUNK_BYTES", "4k", "8388608", true},
    {"MOLVEX_MAP_BATCH_SIZE", kUnset, "1000"},
    {"MOLVEX_MAP_BATCH_SIZE", "2", "2"},
    {"MOLVEX_MAP_BATCH_SIZE", "0", "1000", true},
    {"MOLVEX_FUNC_CACHE_BYTES", kUnset, "67108864"},
    {"MOLVEX_FUNC_CACHE_BYTES", "0", "0"},
    {"MOLVEX_FUNC_CACHE_BYTES", "+1024", "1024"},
    {"MOLVEX_FUNC_CACHE_BYTES", "64M", "67108864", true},

    {"MOLVEX_SUMMARY", kUnset, "5000000000ns"},
    {"MOLVEX_SUMMARY", "0", "none"},
    {"MOLVEX_SUMMARY", "false", "none"},
    {"MOLVEX_SUMMARY", "off", "none"},
    {"MOLVEX_SUMMARY", "OFF", "5000000000ns", true},
    {"MOLVEX_SUMMARY", "0s", "0ns"},
    {"MOLVEX_SUMMARY", "30", "30000000000ns"},
    {"MOLVEX_STALL_TIMEOUT", kUnset, "none"},
    {"MOLVEX_STALL_TIMEOUT", "30s", "30000000000ns"},
    {"MOLVEX_STALL_TIMEOUT", "soon", "none", true},
};

// Gives each test an environment without any of the settings and an empty cache. Clearing
// beforehand removes what the calling shell had set; clearing afterwards keeps one test's values
// from reaching the next. Values found at the start are not restored.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    // unsetenv needs a NUL-terminated name, so each one is copied into a std::string first.
    for (auto name : variable_names()) unsetenv(std::string(name).c_str());
    // This allocator variable is not among the registered names but still feeds the trim threshold
    // when MOLVEX_MALLOC_TRIM_THRESHOLD_BYTES is unset. If it were left in place, the row
    // expecting the default 65536 could fail.
    unsetenv("MALLOC_TRIM_THRESHOLD_");
    // Unsetting variables does not touch values that were already read, so the cache has to be
    // dropped as well.
    reset_for_tests();
  }
};

// Runs every row in isolation and checks two things: the value the accessor returns and whether
// the input was reported as refused. The second is needed because a fallback looks the same as an
// accepted default.
TEST_F(ConfigTest, TableOfEveryVariable) {
  for (const auto& row : kRows) {
    // Adds the variable and its input to any failure message in this iteration, since the
    // assertions alone would not tell which row failed.
    SCOPED_TRACE(std::string(row.var) + "=" + (row.value ? row.value : "<unset>"));
    // Needed for each row and not just for each test. Consecutive rows often use the same
    // variable, and the second would otherwise get the first one's cached value. Some defaults
    // also depend on other variables, as the backlog does on the multiplier.
    clear();
    // The test is for null and not for empty text, so a row with "" really sets an empty variable.
    if (row.value) setenv(row.var, row.value, 1);
    auto it = readers().find(row.var);
    // A fatal assertion, because the next line dereferences the iterator. It fails when a row
    // names a variable that has no reader.
    ASSERT_NE(it, readers().end());
    EXPECT_EQ(it->second(), row.expected);
    // Tells a refusal from a plain default. MOLVEX_ROOTISH_MULTIPLIER gives 8 both when unset and
    // when set to "0", but only the second is rejected.
    EXPECT_EQ(raw(row.var).rejected, row.rejected);
  }
}

// Keeps the table complete as settings are added. A new registered variable makes this test fail
// until it has both an entry in readers() and a row with kUnset that pins its default.
TEST_F(ConfigTest, TableCoversEveryRegisteredVariable) {
  std::set<std::string> with_unset_row;
  for (const auto& row : kRows)
    if (!row.value) with_unset_row.insert(row.var);
  for (auto name : variable_names()) {
    EXPECT_TRUE(readers().count(std::string(name))) << name;
  }
  // The loop above finds registered names without a reader; equal sizes then also rule out a
  // reader for a name that is not registered.
  EXPECT_EQ(readers().size(), variable_names().size());
  for (const auto& [name, _] : readers()) {
    if (name == "TMPDIR") continue;  // the environment of the test run may hold it
    EXPECT_TRUE(with_unset_row.count(name)) << name << " has no row for the unset case";
  }
}

// Fixes the caching rule that the other tests must work around. The accessor keeps returning 7
// after the variable changes to 9, and the new text is seen only after the reset.
TEST_F(ConfigTest, ValueIsReadOnceAndCachedUntilReset) {
  setenv("MOLVEX_ZSTD_LEVEL", "7", 1);
  EXPECT_EQ(zstd_level(), 7);
  setenv("MOLVEX_ZSTD_LEVEL", "9", 1);
  EXPECT_EQ(zstd_level(), 7);
  reset_for_tests();
  EXPECT_EQ(zstd_level(), 9);
}

TEST_F(ConfigTest, RawKeepsTheRejectedTextForWarnings) {
  setenv("MOLVEX_SPECULATE_DEPTH", "abc", 1);
  // No accessor has run since the reset, so raw() has to reach the verdict itself and not just
  // report an earlier parse.
  auto r = raw("MOLVEX_SPECULATE_DEPTH");
  EXPECT_TRUE(r.present);
  EXPECT_TRUE(r.utf8);
  EXPECT_TRUE(r.rejected);
  EXPECT_EQ(r.text, "abc");
  // A name that is not a setting is answered as not present instead of being an error.
  EXPECT_FALSE(raw("MOLVEX_NOT_A_SETTING").present);
}

TEST_F(ConfigTest, BacklogDefaultFollowsTheMultiplier) {
  setenv("MOLVEX_ROOTISH_MULTIPLIER", "4", 1);
  EXPECT_DOUBLE_EQ(rootish_target_backlog_secs(), 0.4);
}

// Checks which of two variables decides the threshold. The allocator's variable counts only when
// ours is absent. Once ours is present it decides even if it is malformed: "junk" beside "4096"
// gives the built-in 65536, not 4096.
TEST_F(ConfigTest, TrimThresholdFallsBackToTheAllocatorVariable) {
  struct Case {
    // The value of MOLVEX_MALLOC_TRIM_THRESHOLD_BYTES, or kUnset to let the other variable decide.
    const char* ours;
    // The value of MALLOC_TRIM_THRESHOLD_. Bad text is treated differently here: "-5" or "abc"
    // gives no threshold, while the same text in our own variable gives the default.
    const char* glibc;
    // An empty optional means there is no threshold at all, which is also what "off" stands for in
    // either variable.
    std::optional<int32_t> expected;
  };
  const Case cases[] = {
      {kUnset, "4096", 4096},  {kUnset, "-5", std::nullopt}, {kUnset, "abc", std::nullopt},
      {kUnset, "off", std::nullopt}, {"OFF", "4096", std::nullopt}, {"100", "4096", 100},
      {"junk", "4096", 65536},
  };
  for (const auto& c : cases) {
    // The threshold is cached after the first read, so without this the later cases would all see
    // the first case's result.
    clear();
    if (c.ours) setenv("MOLVEX_MALLOC_TRIM_THRESHOLD_BYTES", c.ours, 1);
    if (c.glibc) setenv("MALLOC_TRIM_THRESHOLD_", c.glibc, 1);
    EXPECT_EQ(malloc_trim_threshold_bytes(), c.expected)
        << (c.ours ? c.ours : "<unset>") << " / " << c.glibc;
  }
}

// Zero is a request to choose automatically and not a bad value. The exact number depends on the
// machine, so only its bounds are checked.
TEST_F(ConfigTest, ZeroCompressThreadsMeansOnePerProcessor) {
  setenv("MOLVEX_COMPRESS_THREADS", "0", 1);
  EXPECT_GE(compress_threads(), 1u);
  // hardware_concurrency() may return 0 when the count is unknown; the max keeps the upper bound
  // from falling below the lower bound of 1.
  EXPECT_LE(compress_threads(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST_F(ConfigTest, TracingCapacityOverrideWinsOverTheEnvironment) {
  setenv("MOLVEX_TRACING_CAPACITY", "10", 1);
  // Reading first puts 10 in the cache, so the override that follows has to beat a cached value as
  // well as the environment.
  EXPECT_EQ(tracing_capacity(), 10u);
  override_tracing_capacity(500);
  EXPECT_EQ(tracing_capacity(), 500u);
}

// Covers two grammars that are easily confused. parse_duration takes whole numbers and reads a
// bare number as seconds; parse_latency_ms also takes fractions and reads a bare number as
// milliseconds. Both accept the suffixes ms and s. They also treat huge values differently, as the
// last cases show.
TEST(ConfigParsers, DurationAndLatencyGrammars) {
  using D = std::optional<Duration>;
  EXPECT_EQ(parse_duration("\u00a0" "3s\u3000"), D(3s));  // Unicode white space is trimmed
  // Malformed sequences whose bits would decode to a space are not trimmed away.
  EXPECT_EQ(parse_duration("\xC2 3s"), D());
  // The explicit length is needed because the text contains NUL bytes: two for "3s" and three for
  // the malformed sequence. Its payload bits would give U+3000, the ideographic space, if the
  // continuation bytes were not checked.
  EXPECT_EQ(parse_duration(std::string_view("3s\xE3\x00\x00", 5)), D());
  // The literal is split because a hex escape takes every hex digit that follows it, so the 3
  // would otherwise become part of the last byte.
  EXPECT_EQ(parse_duration("\xE3\xC0\xC0" "3s"), D());
  // The same rule at the end of the text: C2 is only the first byte of a no-break space, so it
  // stays and makes the input invalid.
  EXPECT_EQ(parse_duration("3s \xC2"), D());
  EXPECT_EQ(parse_duration("18446744073709551615"), D(Duration::max()));  // saturates
  // One more than the largest 64-bit unsigned number no longer fits while the digits are read, so
  // it is refused. The value before it can be read and is only too long for a Duration.
  EXPECT_EQ(parse_duration("18446744073709551616"), D());
  // A sign or a unit without any digits is not a number, and must not be read as zero.
  EXPECT_EQ(parse_duration("+"), D());
  EXPECT_EQ(parse_duration("ms"), D());
  EXPECT_EQ(parse_latency_ms("0.0000025"), D(Duration(2)));  // 2.5 ns: ties to even
  // 3.5 ns also goes to the even neighbour, 4. The two cases are needed together: rounding halves
  // up would give 3 for the first, and cutting off the fraction would give 3 here.
  EXPECT_EQ(parse_latency_ms("0.0000035"), D(Duration(4)));
  // Too large for a Duration, and refused here, whereas parse_duration saturates for lengths it
  // can read but not hold.
  EXPECT_EQ(parse_latency_ms("18446744073709551616s"), D());
}

// Checks the plain number parsers, which accept one optional sign but no surrounding spaces. For
// doubles, leaving the range is not an error: "1e400" becomes infinity and "1e-400" becomes zero.
// Settings that need a finite value must therefore refuse infinity themselves, as the table
// expects for MOLVEX_ROOTISH_MULTIPLIER.
TEST(ConfigParsers, NumberForms) {
  struct Case {
    std::string_view text;
    std::optional<double> expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"0.5", 0.5},  {"+2", 2.0},    {"-1.5e2", -150.0}, {".25", 0.25}, {"1e400", inf},
      {"1e-400", 0.0}, {"INF", inf}, {"-infinity", -inf}, {"", std::nullopt}, {"+", std::nullopt},
      {"+-1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt},
      {"nan(1)", std::nullopt}, {"1,5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_double(c.text), c.expected) << c.text;
  // Kept out of the table because NaN never compares equal to itself, so EXPECT_EQ could not
  // confirm it.
  EXPECT_TRUE(std::isnan(*parse_double("NaN")));
  // The negative range reaches one further than the positive one. The same digits without the
  // minus sign do not fit and are refused on the next line.
  EXPECT_EQ(parse_i64("-9223372036854775808"), std::optional<int64_t>(INT64_MIN));
  EXPECT_EQ(parse_i64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_i64("--1"), std::nullopt);
  EXPECT_EQ(parse_i64("-+1"), std::nullopt);
  EXPECT_EQ(parse_unsigned("++1"), std::nullopt);
  // The unsigned parser refuses a minus sign as such, even where the value would be zero.
  EXPECT_EQ(parse_unsigned("-0"), std::nullopt);
}

// Checks that validation goes beyond the bit patterns of lead and continuation bytes. The last
// three inputs have the right shape but encode something forbidden: a slash spelled in two bytes,
// the surrogate U+D800, and U+110000, one past the last code point.
TEST(ConfigParsers, Utf8Validation) {
  EXPECT_TRUE(valid_utf8("plain"));
  EXPECT_TRUE(valid_utf8("caf\xc3\xa9"));
  EXPECT_FALSE(valid_utf8("\xc3"));            // truncated
  EXPECT_FALSE(valid_utf8("\xc0\xaf"));        // overlong
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));    // surrogate
  EXPECT_FALSE(valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
}

}  // namespace
}  // namespace molvex::config
