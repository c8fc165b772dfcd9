// "/task/{key}": the task's row, the inputs it still waits for, and two small breadth-first
// trees, over what depends on it and over what it depends on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/observability/tasks.hpp"

namespace molvex::observability {

inline constexpr size_t kDetailRows = 20;   // per list and per tree
inline constexpr size_t kTreeFanOut = 3;    // children shown per node

struct TaskTreeRow {
  TaskInfo task;
  uint64_t depth = 0;
  std::optional<std::string> parent_key;  // null at depth 0
  bool has_more_deps = false;             // the node has more children than it can show
};

struct TaskDetailReport final : Report {
  uint64_t timestamp_ms = 0;
  TaskInfo task;
  std::vector<TaskInfo> waiting_on;
  std::vector<TaskTreeRow> dependents_tree;
  std::vector<TaskTreeRow> dependency_tree;
  void write_json(JsonWriter& w) const override;
};

// Null for a key not in the task table. A row whose task runs nowhere and is held nowhere
// names the worker of the newest retained "placed", "task_completed" or "task_erred" event
// of its key; the rows needing it are resolved together in one walk of the log.
std::unique_ptr<TaskDetailReport> compute_task_detail(const scheduler::SchedulerState& state, std::string_view key);

}  // namespace molvex::observability
