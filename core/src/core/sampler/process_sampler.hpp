// CPU use and resident memory of the current process, read from /proc without any library.
// CPU use is the difference between two successive samples of the same sampler, so each
// user keeps its own sampler and calls it periodically. One thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace molvex {

struct ProcessSample {
  uint64_t timestamp_ns = 0;         // now_ns at the start of the sample
  double cpu_percent = 0.0;          // 100 = one CPU fully busy
  uint64_t rss_bytes = 0;
  uint64_t total_memory_bytes = 0;   // as read at creation
};

class ProcessSampler {
 public:
  ProcessSampler();
  // Reads <proc_root>/meminfo, <proc_root>/stat, <proc_root>/self/stat and
  // <proc_root>/self/status instead of the real /proc (tests use fixture trees).
  explicit ProcessSampler(std::string proc_root);

  // Never fails: unreadable or malformed files give 0 figures, and a failed tick reading
  // keeps the previous good values so the next good sample measures from them.
  ProcessSample sample();

  uint64_t total_memory_bytes() const noexcept { return total_memory_bytes_; }
  uint64_t cpu_count() const noexcept { return cpu_count_; }

  // Parsers, exposed for tests.
  // User plus system ticks from the text of /proc/self/stat.
  static std::optional<uint64_t> parse_process_ticks(std::string_view self_stat);
  // Sum of the "cpu " line's counters from the text of /proc/stat (saturating).
  static std::optional<uint64_t> parse_total_ticks(std::string_view stat);
  // The first line starting with `label` whose value parses; kilobytes as written.
  static std::optional<uint64_t> parse_labelled_kb(std::string_view text, std::string_view label);
  // Lines "cpu<digit>..." of /proc/stat; at least 1.
  static uint64_t count_cpus(std::string_view stat);

 private:
  std::string stat_path_;
  std::string self_stat_path_;
  std::string self_status_path_;
  std::string buffer_;  // the text of the file read last, reused by every read
  std::optional<uint64_t> prev_process_ticks_;
  std::optional<uint64_t> prev_total_ticks_;
  uint64_t total_memory_bytes_ = 0;
  uint64_t cpu_count_ = 1;
};

}  // namespace molvex
