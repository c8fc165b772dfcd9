// Speculative placement of dependents next to their single missing input.
#include <algorithm>
#include <cmath>

#include "core/logs/log.hpp"
#include "core/scheduler/placement_objective.hpp"
#include "core/scheduler/state.hpp"

namespace molvex::scheduler {

// Right after K is assigned to W, a dependent whose only missing input is K and whose other
// inputs are already on W (or computed there) is assigned to W too, so that W holds its
// order when K's value appears; the chain goes on down to the speculation depth.
void SchedulerState::maybe_speculate_dependent(const TaskKey& key, const WorkerAddress& worker,
                                               WorkerOutbox& outbox) {
  const uint64_t depth = speculate_depth;
  if (depth == 0) return;
  const uint64_t limit = settings.speculate_dependent_limit;
  const WorkerAddress w = worker;
  TaskKey k = key;
  struct Candidate {
    TaskState* ts;
    Priority priority;
  };
  std::vector<Candidate> candidates;
  std::vector<InputMove> needed;
  for (uint64_t level = 0; level < depth; ++level) {
    // An empty idle set blocks nothing, but once some worker is idle, `w` must be one of them.
    // This is asked again at each level, as the previous assignment may have changed the answer.
    if (!idle.empty() && !idle.contains(w)) return;
    SchedWorkerState* ws = workers.find(w);
    // A missing limit and a limit of 0 both skip the memory gate.
    if (ws && ws->memory_limit.value_or(0) > 0) {
      const double gate = static_cast<double>(*ws->memory_limit) * settings.spill_fraction;
      // The cast is defined only within the int64_t range, so NaN becomes 0 and anything from 2^63
      // up becomes the maximum. A limit of 1000 with a fraction of 0.5 gives 500, and a projection
      // of 501 ends the chain.
      const int64_t threshold = std::isnan(gate) ? 0
                                : gate >= 9.2233720368547758e18 ? std::numeric_limits<int64_t>::max()
                                                                 : static_cast<int64_t>(gate);
      if (projected_memory(*ws) > threshold) return;
    }
    const TaskState* kt = find_task(k);
    // This bounds the scan below; a limit of 0 turns speculation off, as every size reaches it.
    if (!kt || kt->dependents.size() >= limit) return;

    candidates.clear();
    for (const auto& d : kt->dependents) {
      TaskState* dt = find_task(d);
      if (!dt || dt->state != S::Waiting || dt->waiting_on.size() != 1 || !dt->waiting_on.contains(k)) continue;
      if (dt->worker_restrictions &&
          std::find(dt->worker_restrictions->begin(), dt->worker_restrictions->end(), w) ==
              dt->worker_restrictions->end())
        continue;
      bool ok = true;
      for (const auto& x : dt->dependencies) {
        if (x == k) continue;
        const TaskState* xt = find_task(x);
        // An input that can no longer be found rules the dependent out as well.
        if (!xt || !(xt->who_has.contains(w) || (xt->state == S::Processing && xt->processing_on == w))) {
          ok = false;
          break;
        }
      }
      if (ok) candidates.push_back({dt, dt->sort_priority()});
    }
    if (candidates.empty()) return;
    // The smallest priority; equal ones keep the dependents' order.
    TaskState* best = candidates.front().ts;
    Priority best_priority = candidates.front().priority;
    for (const auto& c : candidates)
      if (c.priority < best_priority) {
        best = c.ts;
        best_priority = c.priority;
      }
    TaskState& dt = *best;
    // The next level continues from this copy and so does not rely on `dt` after the assignment.
    const TaskKey dkey = dt.key;

    needed.clear();
    for (const auto& x : dt.dependencies)
      if (const TaskState* xt = find_task(x))
        if (auto move = input_move(*xt, w)) needed.push_back(std::move(*move));
    if (!needed.empty() && !has_room(w, needed.front().nbytes)) return;

    // With a depth of 2 and a chain A, B, C, level 0 starts from A and places B, then level 1
    // starts from B and places C, if C waits for B alone.
    assign_to_worker(dt, w, needed, true, outbox);
    k = dkey;
  }
}

// Picks the inputs whose copy on `worker` has no further use once `key` is done: no client wants
// them and `key` is their sole waiter. If A is awaited by `key` alone and B also by another task,
// only A is returned. Nothing is changed here; process_speculative_release does the bookkeeping
// for a dropped copy.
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

// Takes one worker's copy out of the books, then repairs what relied on it: transfers it was to
// serve, clients waiting for it and tasks running beside it. A worker not listed as holder ends
// the call at once, so a repeated report does not subtract the bytes twice.
void SchedulerState::process_speculative_release(const TaskKey& key, const WorkerAddress& worker,
                                                 Recommendations& recs, ClientOutbox& clients,
                                                 WorkerOutbox& workers) {
  TaskState* ts = find_task(key);
  if (!ts || !ts->who_has.remove(worker)) return;
  // Collected first because removing entries during the walk would disturb it; the list is needed
  // again below to redirect these clients.
  std::vector<ClientId> waiting_clients;
  for (const auto& [c, w] : ts->pending_data_requests)
    if (w == worker) waiting_clients.push_back(c);
  for (const auto& c : waiting_clients) ts->pending_data_requests.remove(c);
  if (SchedWorkerState* ws = this->workers.find(worker)) {
    ws->has_what.erase(key);
    ws->held_bytes = sat_sub_i64(ws->held_bytes, ts->nbytes);
    update_rootish_slots(*ws);
  }

  // Orders this worker was to serve go to another holder.
  std::vector<WorkerAddress> to_drain;
  if (auto it = transfer_destinations.find(key); it != transfer_destinations.end()) {
    // Walks a copy, since erasing a pending transfer may alter the list of destinations.
    const std::vector<WorkerAddress> dests = it->second;
    for (const auto& d : dests) {
      const TransferKey pair{key, d};
      auto pt = pending_transfers.find(pair);
      if (pt == pending_transfers.end() || pt->second.from_worker != worker) continue;
      // The entry and its lease flag are taken before the erase, because retire_order needs both
      // afterwards.
      const PendingTransfer entry = std::move(pt->second);
      const bool had_lease = transfer_leases.contains(pair);
      erase_pending_transfer(pair);
      retire_order(key, d, entry, had_lease);
      to_drain.push_back(d);
      // Looked up again after the calls above. A destination that already has the value needs no
      // new order.
      ts = find_task(key);
      if (!ts || ts->state != S::Memory || ts->who_has.contains(d)) continue;
      // The first holder that is still a known worker takes over; if there is none, no order is
      // issued.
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
    // Tasks processing on this worker counted on the local copy, so they are recommended for
    // release.
    for (const auto& dep : ts->dependents)
      if (const TaskState* dt = find_task(dep); dt && dt->state == S::Processing && dt->processing_on == worker)
        recs.insert(dep, S::Released);
    // Each client's request is recorded under the new holder as well as sent, so that a later loss
    // of that holder can find and redirect it again.
    if (!ts->who_has.empty() && !waiting_clients.empty()) {
      const WorkerAddress holder = *ts->who_has.begin();
      for (const auto& c : waiting_clients) {
        ts->pending_data_requests.insert(c, holder);
        workers.push(holder, worker_msg::GetData{{key}, c});
      }
    }
  }
  // Left until the state is settled, for the destinations whose orders were retired above.
  for (const auto& d : to_drain) drain_outbound(d, workers);
  MOLVEX_DEBUG("scheduling", "Speculative release: {} freed from {}", key, worker);
}

}  // namespace molvex::scheduler
