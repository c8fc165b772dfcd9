// Speculative placement of dependents next to their single missing input.
#include "scheduler/state.hpp"

namespace molvex::scheduler {

// Placement of dependents ahead of their inputs is not built yet: a dependent waits in
// Waiting until its inputs are in memory, which is always correct, only slower.
void SchedulerState::maybe_speculate_dependent(const TaskKey&, const WorkerAddress&, WorkerOutbox&) {}

std::vector<TaskKey> SchedulerState::compute_release_on_complete(const TaskKey& key, const SharedKeys& dependencies,
                                                                 const WorkerAddress& worker) {
  std::vector<TaskKey> out;
  for (const auto& d : dependencies) {
    const TaskState* dt = find_task(d);
    if (!dt || dt->state != S::Memory || !dt->who_wants.empty() || dt->waiters.size() != 1 ||
        !dt->waiters.contains(key) || !dt->who_has.contains(worker))
      continue;
    out.push_back(d);
  }
  return out;
}

}  // namespace molvex::scheduler
