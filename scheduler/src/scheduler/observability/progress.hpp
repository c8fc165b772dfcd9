// "/progress": overall progress (counters, worker rows with their sum, per-prefix progress
// and statistics). The per-prefix rows are shared with the dashboard's update payload.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "scheduler/observability/request.hpp"
#include "scheduler/observability/workers.hpp"
#include "core/scheduler/state.hpp"

namespace molvex::observability {

using scheduler::PrefixState;

struct PrefixProgress {
  std::string name;
  uint32_t state_counts[kSchedulerTaskStateCount] = {};
  double duration_average = -1.0;
  int64_t memory_bytes = 0;
  double cumulative_duration = 0.0;
  int64_t cumulative_bytes = 0;
  double time_remaining = -1.0;
  void write_json(JsonWriter& w) const;
};

// One row per prefix with any task outside Forgotten, in prefix-table order.
std::vector<PrefixProgress> compute_task_prefix_progress(std::span<const PrefixState> prefixes);

struct PrefixStats {
  uint64_t waiting = 0, queued = 0, processing = 0, memory = 0;
  int64_t memory_bytes = 0;
  double duration_avg = 0.0;
  double time_estimate = 0.0;
  // Member order is not defined.
  std::vector<std::pair<std::string, uint64_t>> dependents;
  void write_json(JsonWriter& w) const;
};

struct ProgressReport final : Report {
  uint64_t timestamp_ms = 0;
  uint64_t tasks_completed = 0;
  uint64_t tasks_submitted = 0;
  uint64_t total_threads = 0;
  std::vector<WorkerProgress> workers;
  WorkerProgress totals;
  std::vector<std::pair<std::string, uint64_t>> queued;
  std::vector<PrefixProgress> prefixes;
  std::vector<std::pair<std::string, PrefixStats>> prefix_stats;
  void write_json(JsonWriter& w) const override;
};

// Beyond this many tasks the dependents fallback walk over the task table is skipped.
inline constexpr size_t kDependentsWalkLimit = 50000;

std::unique_ptr<ProgressReport> compute_progress(const SchedulerState& state);

}  // namespace molvex::observability
