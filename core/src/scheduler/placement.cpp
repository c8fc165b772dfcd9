// Waiting/Queued -> Processing: deciding where a ready task runs, and assigning it there.
#include "logs/log.hpp"
#include "scheduler/state.hpp"
#include "types/debug_text.hpp"

namespace molvex::scheduler {

namespace {
// A task without a restriction list may run anywhere, while an empty list admits no worker.
bool allowed_on(const TaskState& ts, const WorkerAddress& w) {
  if (!ts.worker_restrictions) return true;
  for (const auto& r : *ts.worker_restrictions)
    if (r == w) return true;
  return false;
}
}  // namespace

// The worker choice here is a placeholder until the placement objective exists: the
// pre-chosen worker when it is still eligible, else the first eligible registered worker.
// No rootish gate and no room test yet; the assignment itself is complete.
void SchedulerState::waiting_to_processing(const TaskKey& key, WorkerOutbox& outbox) {
  // The key must belong to a known task, because the lookup result is dereferenced directly.
  waiting_to_processing(tasks.find(key)->second, outbox);
}

void SchedulerState::waiting_to_processing(TaskState& ts, WorkerOutbox& outbox) {
  const TaskKey& key = ts.key;
  const bool was_queued = ts.state == S::Queued;
  // A queued task passes without a look at waiting_on; one in another state must have no open
  // inputs.
  if (!was_queued && !ts.waiting_on.empty()) return;

  std::optional<WorkerAddress> chosen;
  if (!pulled_for.empty()) {
    if (auto it = pulled_for.find(key); it != pulled_for.end()) {
      WorkerAddress w = std::move(it->second);
      // The pre-chosen worker counts for one attempt: its entry is erased even when that worker
      // has gone or is not allowed, and the search below takes over.
      pulled_for.erase(it);
      if (workers.contains(w) && allowed_on(ts, w)) chosen = std::move(w);
    }
  }
  if (!chosen) {
    for (const auto& [address, ws] : workers)
      if (allowed_on(ts, address)) {
        chosen = address;
        break;
      }
  }
  if (!chosen) {
    // With no eligible worker, a queued task goes back under its own priority, and a waiting one
    // stays as it is.
    if (was_queued) push_queued(key, ts.priority().value_or(Priority{}));
    return;
  }
  const WorkerAddress& w = *chosen;

  // Inputs at the chosen worker.
  std::vector<TaskKey> undeliverable, computing;
  struct Move {
    WorkerAddress source;
    TaskKey key;
    int64_t nbytes;
  };
  // Transfers are only collected here and ordered after the task is assigned, so a refused
  // placement leaves no orders behind.
  std::vector<Move> moves;
  uint64_t deps_local = 0;
  int64_t local_bytes = 0;
  for (const auto& d : ts.dependencies) {
    const TaskState* dt = find_task(d);
    // An input can be delivered only if it is in memory or being computed.
    if (!dt || (dt->state != S::Processing && dt->state != S::Memory)) {
      undeliverable.push_back(d);
      continue;
    }
    if (dt->who_has.contains(w)) {
      ++deps_local;
      local_bytes = sat_add_i64(local_bytes, dt->nbytes);
    }
    if (dt->state == S::Processing) {
      computing.push_back(d);
    } else if (!dt->who_has.empty() && !dt->who_has.contains(w) &&
               (pending_transfers.empty() || !pending_transfers.contains(TransferKey{d, w}))) {
      // An input already on its way to w is not ordered a second time.
      moves.push_back({*dt->who_has.begin(), d, dt->nbytes});
    }
  }
  if (!undeliverable.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < undeliverable.size(); ++i) {
      if (i) list += ", ";
      append_debug_quoted(list, undeliverable[i].view());
    }
    list += "]";
    MOLVEX_WARN("scheduling", "refusing to place {} on {} with undeliverable deps {}; holding in Waiting", key, w,
                list);
    // Each undeliverable input becomes an open one again, linked from both sides where it is
    // known. This also moves a queued task to Waiting.
    for (const auto& d : undeliverable) {
      ts.waiting_on.insert(d);
      if (TaskState* dt = find_task(d)) dt->waiters.insert(key);
    }
    set_task_state(key, S::Waiting);
    return;
  }

  // With two inputs, one of 100 bytes on w and one of 50 bytes elsewhere, the reason is
  // DataLocality{1, 2, 100}.
  PlacementReason reason = ts.dependencies.empty()
                               ? PlacementReason(NoDeps{})
                               : PlacementReason(DataLocality{deps_local, ts.dependencies.size(), local_bytes});
  append_event(ev::Placed{key, w, reason});
  MOLVEX_DEBUG("scheduling", "{} → {}", key, w);
  set_state(ts, S::Processing);
  ts.processing_on = w;
  const PrefixState* prefix = ts.prefix_id < prefixes.size() ? &prefixes[ts.prefix_id] : nullptr;
  // A negative average means there is none to use, so the estimate becomes 0.1, as it does for an
  // unknown prefix.
  ts.duration_estimate = prefix && prefix->duration_avg >= 0.0 ? prefix->duration_avg : 0.1;
  ts.nbytes_estimate = 0;
  // The lookup cannot miss, since both ways of choosing w require a registered worker.
  SchedWorkerState& ws = *workers.find(w);
  ws.processing.insert(key);
  // The worker's and the global occupancy grow by the same estimate that is stored on the task,
  // which keeps the three in step.
  ws.occupancy += ts.duration_estimate;
  total_occupancy += ts.duration_estimate;
  ws.expected_bytes = sat_add_i64(ws.expected_bytes, ts.nbytes_estimate);
  refresh_idle(w);

  outbox.push(w, worker_msg::ComputeTask{key, ts.priority().value_or(Priority{}),
                                         ts.run_spec() ? *ts.run_spec() : wire::SharedBytes(), ts.dependencies,
                                         ts.trace_ctx, compute_release_on_complete(key, ts.dependencies, w)});
  total_tasks_seen->fetch_add(1, std::memory_order_relaxed);

  for (const auto& c : ts.desires_result) {
    MOLVEX_INFO("client", "Preemptive GetData for key {} -> worker {} on behalf of client {} (task just assigned)",
                key, w, c);
    ts.pending_data_requests.insert(c, w);
    outbox.push(w, worker_msg::GetData{{key}, c});
  }
  for (const auto& m : moves) issue_or_defer_send(m.source, m.key, m.nbytes, w, key, outbox);
  // An input still being computed has no bytes to send yet, so w is noted in deliver_to instead of
  // getting a transfer order.
  for (const auto& d : computing)
    if (TaskState* dt = find_task(d)) dt->deliver_to.insert(w);
  maybe_speculate_dependent(key, w, outbox);
}

}  // namespace molvex::scheduler
