/*
 * Reduces an ordered list of output keys to a count and a 64-bit FNV digest, and words the message
 * for two fingerprints that differ. Separate helpers write a metrics point as JSON and turn
 * nanosecond readings into seconds. No state outlives a call.
 */
#include "core/records/task_records.hpp"

#include <cmath>

#include <fmt/format.h>

namespace molvex {
namespace {

struct Fnv64 {
  uint64_t digest = kFnv64OffsetBasis;
  void feed(uint8_t byte) noexcept { digest = (digest ^ byte) * kFnv64Prime; }
  // The length goes in first, low byte first on any host, so key boundaries count: "ab","c" and
  // "a","bc" feed different bytes.
  void feed_key(std::string_view key) noexcept {
    uint64_t len = key.size();
    for (int i = 0; i < 8; ++i) feed(static_cast<uint8_t>(len >> (8 * i)));
    for (char c : key) feed(static_cast<uint8_t>(c));
  }
};

}  // namespace

OutputKeyFingerprint output_key_fingerprint(std::span<const TaskKey> keys) noexcept {
  Fnv64 h;
  for (const TaskKey& k : keys) h.feed_key(k.view());
  return {keys.size(), h.digest};
}

// Must feed keys exactly as the TaskKey overload does, or equal lists would stop matching.
OutputKeyFingerprint output_key_fingerprint(std::span<const std::string_view> keys) noexcept {
  Fnv64 h;
  for (std::string_view k : keys) h.feed_key(k);
  return {keys.size(), h.digest};
}

std::string fingerprint_mismatch_text(const OutputKeyFingerprint& client, const OutputKeyFingerprint& scheduler) {
  return "expression output-key fingerprint mismatch: client requested " + wire::debug_string(client) +
         ", scheduler derived " + wire::debug_string(scheduler) + "; falling back";
}

// JSON has no NaN or infinity, hence null.
std::string to_json(const ClientMetricsPoint& p) {
  // fmt's default form for a double is the shortest text that reads back to it.
  std::string cpu = std::isfinite(p.cpu_percent) ? fmt::format("{}", p.cpu_percent) : std::string("null");
  return fmt::format(R"({{"timestamp_ns":{},"cpu_percent":{},"memory_bytes":{}}})", p.timestamp_ns, cpu,
                     p.memory_bytes);
}

double seconds_since(uint64_t arrival_ns, uint64_t now_ns) noexcept {
  // Unsigned subtraction would wrap: arrival 5, now 3 would give about 1.8e10 seconds.
  if (now_ns <= arrival_ns) return 0.0;
  return static_cast<double>(now_ns - arrival_ns) / 1e9;
}

}  // namespace molvex
