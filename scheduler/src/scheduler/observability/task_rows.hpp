// What the reports that list task rows (/queued, /blocked, /erred) share: their leading
// fields, the opening of their "tasks" array, and the walk that picks the tasks in one state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "scheduler/observability/json_writer.hpp"
#include "scheduler/observability/request.hpp"
#include "core/scheduler/state.hpp"

namespace molvex::observability {

template <class Row>
struct TaskRowsReport : Report {
  uint64_t timestamp_ms = 0;
  uint64_t total = 0;  // every matching task, shown or not
  std::vector<Row> tasks;

 protected:
  // Opens the object with "timestamp_ms", "total" and "returned", then the "tasks" array.
  void begin_task_rows(JsonWriter& w) const {
    w.begin_object()
        .field_u64("timestamp_ms", timestamp_ms)
        .field_u64("total", total)
        .field_u64("returned", tasks.size())
        .key("tasks")
        .begin_array();
  }
};

// The tasks in `state`, in task-table order.
inline std::vector<const scheduler::TaskState*> tasks_in_state(const scheduler::SchedulerState& s,
                                                               SchedulerTaskState state) {
  std::vector<const scheduler::TaskState*> out;
  for (const auto& kv : s.model().tasks)
    if (kv.second.state == state) out.push_back(&kv.second);
  return out;
}

// What a failed task's reports show of its failure: the text the worker wrote (the
// traceback, ending in the exception's type and message), or the scheduler's own text for
// failures it made. The task's exception itself is pickled bytes for the client to raise,
// not text.
inline std::optional<std::string_view> failure_text(const scheduler::TaskState& t) {
  if (const auto* tb = t.traceback()) return std::string_view(tb->get());
  return std::nullopt;
}

}  // namespace molvex::observability
