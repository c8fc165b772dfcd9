// Speculative placement of dependents next to their single missing input.
#include "logs/log.hpp"
#include "scheduler/state.hpp"

namespace molvex::scheduler {

// Placement of dependents ahead of their inputs is not built yet: a dependent waits in
// Waiting until its inputs are in memory, which is always correct, only slower.
void SchedulerState::maybe_speculate_dependent(const TaskKey&, const WorkerAddress&, WorkerOutbox&) {}

// Selects the inputs that worker may drop once key has run. An input qualifies when it is in
// memory, no client wants it, worker holds a replica, and key is its only waiter. An input with
// waiters {key, other} is skipped, since the other task still needs it.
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

// Records that worker no longer holds key, then repairs what relied on that replica: transfer
// orders, client requests and running dependents. It changes nothing when the task is unknown or
// worker is not a listed holder, so a repeated call has no effect.
void SchedulerState::process_speculative_release(const TaskKey& key, const WorkerAddress& worker,
                                                 Recommendations& recs, ClientOutbox& clients,
                                                 WorkerOutbox& workers) {
  TaskState* ts = find_task(key);
  if (!ts || !ts->who_has.remove(worker)) return;
  // Clients are collected first and removed afterwards, so the map is not changed while it is
  // being iterated.
  std::vector<ClientId> waiting_clients;
  for (const auto& [c, w] : ts->pending_data_requests)
    if (w == worker) waiting_clients.push_back(c);
  for (const auto& c : waiting_clients) ts->pending_data_requests.remove(c);
  if (SchedWorkerState* ws = this->workers.find(worker)) {
    ws->has_what.erase(key);
    ws->held_bytes = sat_sub_i64(ws->held_bytes, ts->nbytes);
  }

  // Orders this worker was to serve go to another holder.
  std::vector<WorkerAddress> to_drain;
  if (auto it = transfer_destinations.find(key); it != transfer_destinations.end()) {
    // Iterating a copy keeps the loop valid whatever the calls in its body do to
    // transfer_destinations.
    const std::vector<WorkerAddress> dests = it->second;
    for (const auto& d : dests) {
      const TransferKey pair{key, d};
      auto pt = pending_transfers.find(pair);
      if (pt == pending_transfers.end() || pt->second.from_worker != worker) continue;
      // The entry and its lease flag are taken before the pair is erased, because retire_order and
      // the re-issue below still need them.
      const PendingTransfer entry = std::move(pt->second);
      const bool had_lease = transfer_leases.contains(pair);
      erase_pending_transfer(pair);
      retire_order(key, d, entry, had_lease);
      to_drain.push_back(d);
      ts = find_task(key);
      if (!ts || ts->state != S::Memory || ts->who_has.contains(d)) continue;
      // The first registered holder gets the order. When no holder is registered, the order is not
      // replaced.
      for (const auto& h : ts->who_has) {
        if (!this->workers.contains(h)) continue;
        const WorkerAddress holder = h;
        issue_or_defer_send(holder, key, ts->nbytes, d, entry.for_task, workers);
        break;
      }
    }
  }
  append_event(ev::DataFreed{key, worker});

  ts = find_task(key);
  if (ts && ts->who_has.empty() && ts->state == S::Memory) {
    MOLVEX_INFO("molvex_core::scheduler::transitions", "Task {} speculatively released its last replica, will recompute",
                key);
    const TaskKey own = key;
    transition_into(own, S::Released, recs, clients, workers);
  } else if (ts) {
    // Dependents running on this worker may have counted on the local copy, so they are
    // recommended for release.
    for (const auto& dep : ts->dependents)
      if (const TaskState* dt = find_task(dep); dt && dt->state == S::Processing && dt->processing_on == worker)
        recs.insert(dep, S::Released);
    if (!ts->who_has.empty() && !waiting_clients.empty()) {
      // Clients that were waiting on this worker are pointed at a remaining holder, in the
      // bookkeeping and by a new request.
      const WorkerAddress holder = *ts->who_has.begin();
      for (const auto& c : waiting_clients) {
        ts->pending_data_requests.insert(c, holder);
        workers.push(holder, worker_msg::GetData{{key}, c});
      }
    }
  }
  // Draining comes last because drain_outbound checks the task's state and holder set, which are
  // settled only now.
  for (const auto& d : to_drain) drain_outbound(d, workers);
  MOLVEX_DEBUG("scheduling", "Speculative release: {} freed from {}", key, worker);
}

}  // namespace molvex::scheduler
