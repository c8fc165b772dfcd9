// "/tasks" (a filtered task list) and "/task/{key}/dependencies|dependents", with the task
// row `TaskInfo` that the task detail report shares.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/observability/request.hpp"
#include "core/scheduler/state.hpp"

namespace molvex::observability {

using scheduler::SchedulerState;

struct TaskInfo {
  std::string key;
  std::string prefix;
  std::string state;
  int64_t nbytes = 0;
  std::optional<std::string> worker;
  uint64_t n_dependencies = 0;
  uint64_t n_dependents = 0;
  double duration_avg = -1.0;
  std::optional<std::string> exception_text;  // left out of the JSON when absent
  void write_json(JsonWriter& w) const;
};

// The row of `key`; "Unknown" with zeros when the key is not in the task table.
TaskInfo make_task_info(const SchedulerState& state, std::string_view key);

struct TaskListRow {
  std::string key;
  std::string prefix;
  std::string_view state;
  int64_t nbytes = 0;
  std::optional<std::string> worker;
  uint64_t n_dependencies = 0;
  uint64_t n_dependents = 0;
  double duration_avg = -1.0;
  void write_json(JsonWriter& w) const;
};

struct TasksReport final : Report {
  uint64_t timestamp_ms = 0;
  std::vector<TaskListRow> tasks;
  uint64_t total_matching = 0;
  void write_json(JsonWriter& w) const override;
};

struct TaskRelationReport final : Report {
  uint64_t timestamp_ms = 0;
  std::string key;
  uint64_t total = 0;
  std::vector<TaskInfo> tasks;
  void write_json(JsonWriter& w) const override;
};

std::unique_ptr<TasksReport> compute_tasks(const SchedulerState& state, const TasksQuery& query);
// Null for a key not in the task table.
std::unique_ptr<TaskRelationReport> compute_task_dependencies(const SchedulerState& state, std::string_view key,
                                                              uint64_t limit);
std::unique_ptr<TaskRelationReport> compute_task_dependents(const SchedulerState& state, std::string_view key,
                                                            uint64_t limit);

}  // namespace molvex::observability
