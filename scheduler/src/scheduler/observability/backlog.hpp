// "/queued" (the tasks held in the global queue, in priority order) and "/blocked" (the
// Waiting tasks, the most blocked first, each with one dependency it still waits for).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/observability/task_rows.hpp"

namespace molvex::observability {

struct QueuedTaskInfo {
  std::string key;
  uint64_t n_dependencies = 0;
  uint64_t n_dependents = 0;
  std::optional<Priority> priority;  // left out when absent
};

struct QueuedReport final : TaskRowsReport<QueuedTaskInfo> {
  void write_json(JsonWriter& w) const override;
};

struct BlockedTaskInfo {
  std::string key;
  uint64_t n_waiting_on = 0;
  uint64_t n_dependencies = 0;
  uint64_t n_dependents = 0;
  // Both left out when the task waits on nothing.
  std::optional<std::string> blocking_example_key;
  std::string_view blocking_example_state;
};

struct BlockedReport final : TaskRowsReport<BlockedTaskInfo> {
  void write_json(JsonWriter& w) const override;
};

std::unique_ptr<QueuedReport> compute_queued(const scheduler::SchedulerState& state, uint64_t limit);
std::unique_ptr<BlockedReport> compute_blocked(const scheduler::SchedulerState& state, uint64_t limit);

}  // namespace molvex::observability
