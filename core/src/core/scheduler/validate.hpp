// Validation of the scheduler model's invariants: every fact the model keeps twice, and the
// per-state rules of each task, against a full scan. Reads the state, changes nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/state.hpp"

namespace molvex::scheduler {

struct ValidationError {
  std::string message;
  std::vector<std::string> details;
  std::optional<std::string> task;

  // The message, " (task: KEY)" when a task is set, then "\n  - DETAIL" per detail.
  std::string to_string() const;
  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

// The first violation, checking tasks, workers, clients, prefix counts, prefix dependents,
// the queued set and the prefix queues in that order; none when the state is consistent.
std::optional<ValidationError> try_validate_state(const SchedulerState& state);
// The checks of one task: its state's rules, then the links every state shares.
std::optional<ValidationError> validate_task(const SchedulerState& state, const TaskKey& key, const TaskState& task);

}  // namespace molvex::scheduler
