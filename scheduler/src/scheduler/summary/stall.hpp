// The stall detector: a report on standard error when the scheduler made no progress for
// longer than MOLVEX_STALL_TIMEOUT while it still had work.
//
// The detector never touches scheduler state. It reads the process-wide counters and the
// last snapshot the scheduler thread published (publish_stall_snapshot), so it still
// reports when that thread is stuck.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/summary/console.hpp"

namespace molvex::summary {

struct StallSnapshot {
  std::string text;             // the scheduler's multi-line diagnostic, as published
  uint64_t published_ns = 0;    // wall clock
  bool work_outstanding = false;
};

// True when MOLVEX_STALL_TIMEOUT is set to any UTF-8 value (parsable or not): the
// scheduler's tick publishes snapshots only then. Read once.
bool stall_enabled();

// The scheduler's tick asks whether a snapshot is due: true for at most one caller per
// 5 s of wall clock across the process (the first call is due).
bool claim_stall_publication(uint64_t now_wall_ns) noexcept;
// Replaces the published snapshot (scheduler thread).
void publish_stall_snapshot(StallSnapshot snapshot);
// A copy of the published snapshot, if any.
std::optional<StallSnapshot> last_stall_snapshot();

// The detector's state between checks; clocks and readings are passed in.
class StallDetector {
 public:
  explicit StallDetector(uint64_t timeout_ns) : timeout_ns_(timeout_ns) {}

  // One check (every 5 s): the report's lines, or nothing. Silent
  // before the first progress, while progress is recent, when the snapshot says there is
  // no work, and within one time-out of its previous report. Progress re-arms it.
  std::optional<std::vector<std::string>> check(const SummaryCounters& counters, uint64_t last_progress_ns,
                                                const std::function<uint64_t()>& wall_now,
                                                const std::function<std::optional<StallSnapshot>()>& snapshot,
                                                std::string_view address);

 private:
  uint64_t timeout_ns_;
  uint64_t last_report_ = 0;
};

}  // namespace molvex::summary
