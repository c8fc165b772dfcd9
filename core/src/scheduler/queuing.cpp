// The queues of held-back root tasks: the queued set and one queue per task prefix.
#include "scheduler/state.hpp"

namespace molvex::scheduler {

void SchedulerState::push_queued(const TaskKey& key, Priority priority) {
  if (queued.contains(key)) return;
  queued.push(key, priority);
  if (const TaskState* ts = find_task(key)) prefix_queues[ts->prefix_id].push(key, priority);
}

void SchedulerState::discard_queued(const TaskKey& key) {
  queued.discard(key);
  uint32_t pid;
  if (const TaskState* ts = find_task(key)) {
    pid = ts->prefix_id;
  } else {
    auto it = prefix_ids.find(key_split(key.view()));
    if (it == prefix_ids.end()) return;
    pid = it->second;
  }
  auto q = prefix_queues.find(pid);
  if (q == prefix_queues.end()) return;
  q->second.discard(key);
  if (q->second.empty()) prefix_queues.erase(q);
}

}  // namespace molvex::scheduler
