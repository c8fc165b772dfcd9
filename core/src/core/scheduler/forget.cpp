// Forgetting task records nobody refers to, and the released dependencies that follow.
#include "core/scheduler/state.hpp"

namespace molvex::scheduler {

namespace {
void decrement(std::atomic<uint64_t>& counter) {
  uint64_t v = counter.load(std::memory_order_relaxed);
  while (v > 0 && !counter.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
  }
}
}  // namespace

void SchedulerState::forget_if_unreferenced(const TaskKey& key, Recommendations& recs, WorkerOutbox& workers) {
  const TaskState* ts = find_task(key);
  if (!ts || ts->state != S::Released || !ts->who_wants.empty() || !ts->waiters.empty() ||
      !ts->dependents.empty() || !ts->desires_result.empty())
    return;
  forget_task(key, recs, workers);
}

std::optional<SharedKeys> SchedulerState::forget_one(const TaskKey& key, WorkerOutbox& workers) {
  if (!pulled_for.empty()) pulled_for.erase(key);
  std::optional<SharedKeys> deps;
  auto it = tasks.find(key);
  if (it != tasks.end()) {
    TaskState& ts = it->second;
    uncount_in_state(ts.prefix_id, ts.state);
    count_in_state(ts.prefix_id, S::Forgotten);
    for (const auto& d : ts.dependencies) {
      TaskState* dt = find_task(d);
      if (!dt || !dt->dependents.remove(key)) continue;
      if (dt->state == S::Queued) reassess_queue_head(dt->prefix_id);
      if (dt->prefix_id == ts.prefix_id) continue;
      if (dt->prefix_id >= prefixes.size() || ts.prefix_id >= prefixes.size()) continue;
      auto& links = prefixes[dt->prefix_id].dependents;
      auto link = links.find(prefixes[ts.prefix_id].name);
      if (link == links.end()) continue;
      if (link->second <= 1)
        links.erase(link);
      else
        --link->second;
    }
    deps = std::move(ts.dependencies);
  }
  drop_pending_transfers_of(key, workers);
  if (it != tasks.end()) {
    // `key` may be the record's own key: it is not read after this.
    tasks.erase(it);
    ++erase_epoch_;
    decrement(*n_tasks);
  }
  return deps;
}

void SchedulerState::forget_task(const TaskKey& key, Recommendations& recs, WorkerOutbox& workers) {
  struct Frame {
    SharedKeys deps;
    size_t next = 0;
  };
  auto first = forget_one(key, workers);
  if (!first || first->empty()) return;  // most forgotten tasks have no inputs: no stack
  std::vector<Frame> stack;
  stack.push_back({std::move(*first), 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.deps.size()) {
      stack.pop_back();
      continue;
    }
    const TaskKey d = top.deps->at(top.next++);
    // A frame with nothing left goes before its child is pushed: a chain then needs one
    // frame, not one per link.
    if (top.next == top.deps.size()) stack.pop_back();
    const TaskState* dt = find_task(d);
    if (!dt || !dt->who_wants.empty() || !dt->dependents.empty()) continue;
    if (dt->state == S::Memory || dt->state == S::Erred) {
      recs.insert(d, S::Released);
    } else if (dt->state == S::Released) {
      if (auto deps = forget_one(d, workers)) stack.push_back({std::move(*deps), 0});
    }
  }
}

}  // namespace molvex::scheduler
