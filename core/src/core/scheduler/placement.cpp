// Waiting/Queued -> Processing: deciding where a ready task runs, and assigning it there.
#include "core/logs/log.hpp"
#include "core/metrics/metrics.hpp"
#include "core/scheduler/placement_objective.hpp"
#include "core/scheduler/state.hpp"
#include "core/tracing/tracing.hpp"
#include "core/types/debug_text.hpp"

namespace molvex::scheduler {

namespace {
constexpr size_t kMaxRowDependencies = 32;  // wider tasks are costed from the aggregate
// Upper bound on the workers sampled per decision; with fewer idle workers, the sample is just
// those.
constexpr size_t kSpreadSample = 4;

// A task without a restriction list may run anywhere, while a list that is present but empty
// allows no worker.
bool allowed_on(const TaskState& ts, const WorkerAddress& w) {
  if (!ts.worker_restrictions) return true;
  for (const auto& r : *ts.worker_restrictions)
    if (r == w) return true;
  return false;
}

// Scratch of one decision, kept between decisions so that deciding allocates nothing once
// warm. Per thread: each scheduler runs on one thread, and decisions never nest.
struct DecisionScratch {
  DependencyRows rows;
  PlacementAggregate aggregate;
  std::vector<uint32_t> candidates;  // positions in `workers`
  std::vector<uint64_t> seen;        // per position: the decision that listed it
  uint64_t decision = 0;

  // Raising the decision number makes older marks in `seen` stale at once, so the vector is never
  // wiped. Numbers in use start at 1, so the zeros of fresh entries match no decision.
  void begin(size_t n_workers) {
    candidates.clear();
    if (seen.size() < n_workers) seen.resize(n_workers, 0);
    ++decision;
  }
  // `pos` must be below the worker count given to begin(), which sized `seen`.
  void add(uint32_t pos) {
    if (seen[pos] == decision) return;
    seen[pos] = decision;
    candidates.push_back(pos);
  }
};
thread_local DecisionScratch scratch;
}  // namespace

// Rotates through the idle workers, or through the whole table when none is idle. With 6 workers
// and counter 10 the start is 10 % 6 = 4, giving positions 4, 5, 0, 1. With no workers the loop
// body never runs, so there is no modulo by zero.
void SchedulerState::push_spread_sample(uint64_t counter, std::vector<uint32_t>& positions) const {
  if (idle.size() > 0) {
    const size_t n = idle.size();
    for (size_t k = 0; k < std::min<size_t>(n, kSpreadSample); ++k) {
      const size_t pos = workers.index_of(idle.at((counter % n + k) % n));
      if (pos < workers.size()) positions.push_back(static_cast<uint32_t>(pos));
    }
    return;
  }
  const size_t n = workers.size();
  for (size_t k = 0; k < std::min<size_t>(n, kSpreadSample); ++k)
    positions.push_back(static_cast<uint32_t>((counter % n + k) % n));
}

// Returns the cheapest candidate, or null when there is none with threads. The result points into
// `workers`, so it must not be kept across a change to that table.
const SchedWorkerState* SchedulerState::decide_worker(const TaskState& ts) {
  if (workers.empty()) return nullptr;
  const SchedWorkerState* chosen = nullptr;
  const uint64_t t0 = clock.monotonic_ns();
  std::optional<SpanGuard> span = SpanGuard::start(0, 0, "scheduler.decide_worker");
  // Advances on each decision, so that successive tasks start their sample one worker further on
  // instead of piling onto the same few.
  const uint64_t counter = spread_counter++;
  const int64_t expected = expected_output_bytes(*this, ts);
  const bool by_rows = ts.dependencies.size() <= kMaxRowDependencies;
  DecisionScratch& sc = scratch;
  sc.begin(workers.size());
  if (by_rows)
    build_dependency_rows(*this, ts, sc.rows);
  else
    build_aggregate(*this, ts, sc.aggregate);

  auto add_address = [&](const WorkerAddress& a) {
    const size_t pos = workers.index_of(a);
    if (pos < workers.size()) sc.add(static_cast<uint32_t>(pos));
  };
  // A restriction list replaces both the sample and the holders of the inputs: nothing outside it
  // is costed.
  if (ts.worker_restrictions) {
    for (const auto& r : *ts.worker_restrictions) add_address(r);
  } else {
    const size_t before = sc.candidates.size();
    push_spread_sample(counter, sc.candidates);
    // The sample went in unchecked: mark it, dropping repeats.
    std::vector<uint32_t>& c = sc.candidates;
    // Compacts in place: `kept` never runs ahead of `i`, so no unread position is overwritten.
    size_t kept = before;
    for (size_t i = before; i < c.size(); ++i)
      if (sc.seen[c[i]] != sc.decision) {
        sc.seen[c[i]] = sc.decision;
        c[kept++] = c[i];
      }
    c.resize(kept);
    // Workers that hold or are computing an input join the sample, so locality can win even when
    // those workers are busy.
    if (by_rows) {
      for (const auto& row : sc.rows.rows) {
        for (const auto& h : row.dep->who_has) add_address(h);
        if (row.dep->processing_on) add_address(*row.dep->processing_on);
      }
    } else {
      for (uint32_t pos : sc.aggregate.holders) sc.add(pos);
    }
  }

  std::optional<PlacementCost> best;
  workers_visited += sc.candidates.size();
  for (uint32_t pos : sc.candidates) {
    const SchedWorkerState& ws = workers.at(pos).second;
    // Besides being unable to run the task, such a worker would make objective_tail divide its
    // occupancy by zero.
    if (ws.nthreads == 0) continue;
    const PlacementCost cost = by_rows ? worker_objective(*this, ws, sc.rows, expected, sc.rows.freed_bytes)
                                       : worker_objective_aggregate(*this, ws, sc.aggregate, expected);
    // The strict comparison leaves the earlier candidate in place on a tie, so the order of adding
    // matters.
    if (!best || cost < *best) {
      best = cost;
      chosen = &ws;
    }
  }
  const uint64_t t1 = clock.monotonic_ns();
  metrics->place.add(t1 > t0 ? t1 - t0 : 0);
  return chosen;
}

void SchedulerState::waiting_to_processing(const TaskKey& key, WorkerOutbox& outbox) {
  waiting_to_processing(tasks.find(key)->second, outbox);
}

// Ends in one of three ways: the task is assigned and its messages are in the outbox, it is queued
// for lack of a slot or room, or it is Waiting with its blocking inputs recorded. With no usable
// worker its state stays as it was.
void SchedulerState::waiting_to_processing(TaskState& ts, WorkerOutbox& outbox) {
  const TaskKey& key = ts.key;
  // Read up front, since the later branches depend on where the task came from and set_state
  // changes that.
  const bool was_queued = ts.state == S::Queued;
  const Priority priority = ts.priority().value_or(Priority{});

  // Only a task not yet queued is tested for open inputs and a free slot; one coming from the
  // queue goes straight to choosing a worker.
  if (!was_queued) {
    if (!ts.waiting_on.empty()) return;
    if (!workers.empty() && is_rootish(ts) && !any_free_rootish_slot(effective_multiplier(ts.prefix_id))) {
      set_state(ts, S::Queued);
      push_queued(ts, priority);
      return;
    }
  }

  // A worker without threads cannot run anything: it is never chosen.
  const SchedWorkerState* chosen = nullptr;
  // A worker noted for this task takes precedence over the cost estimate. The note is used up even
  // if that worker has left, has no threads or is not allowed, and then decide_worker chooses.
  if (!pulled_for.empty()) {
    if (auto it = pulled_for.find(key); it != pulled_for.end()) {
      const WorkerAddress w = std::move(it->second);
      pulled_for.erase(it);
      if (const SchedWorkerState* ws = workers.find(w); ws && ws->nthreads > 0 && allowed_on(ts, w)) chosen = ws;
    }
  }

  if (!chosen) chosen = decide_worker(ts);
  if (!chosen) {
    if (was_queued) push_queued(ts, priority);
    return;
  }
  const WorkerAddress w = chosen->address;

  // Inputs at the chosen worker.
  std::vector<TaskKey> undeliverable, computing;
  std::vector<InputMove> moves;
  uint64_t deps_local = 0;
  int64_t local_bytes = 0;
  // Sorts the inputs by what they still need. One that is already at `w`, or on its way there,
  // lands in none of the three lists.
  for (const auto& d : ts.dependencies) {
    const TaskState* dt = find_task(d);
    if (dt && dt->who_has.contains(w)) {
      ++deps_local;
      local_bytes = sat_add_i64(local_bytes, dt->nbytes);
    }
    if (!dt || (dt->state != S::Processing && dt->state != S::Memory)) {
      undeliverable.push_back(d);
    } else if (dt->state == S::Processing) {
      computing.push_back(d);
    } else if (auto move = input_move(*dt, w)) {
      moves.push_back(std::move(*move));
    }
  }
  // An input being computed on another worker: the task waits for it like any other input
  // not yet in memory, and is placed again when it lands (a worker is never handed a task
  // whose input has no order to reach it).
  if (undeliverable.empty()) {
    bool elsewhere = false;
    for (const auto& d : computing) {
      TaskState* dt = find_task(d);
      // An input being computed on `w` itself does not hold the task back, as its value will
      // appear right there.
      if (dt->processing_on == w) continue;
      ts.waiting_on.insert(d);
      dt->waiters.insert(key);
      elsewhere = true;
    }
    if (elsewhere) {
      MOLVEX_DEBUG("scheduling", "{} waits for inputs still computed elsewhere", key);
      // Must be Waiting: notify_dependents_and_clients recommends Processing only for a dependent
      // in that state whose `waiting_on` has just become empty.
      set_state(ts, S::Waiting);
      return;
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
    // Only the undeliverable inputs are recorded here; those being computed elsewhere are looked
    // at again on the next attempt. An input with no task entry has no `waiters` to join.
    for (const auto& d : undeliverable) {
      ts.waiting_on.insert(d);
      if (TaskState* dt = find_task(d)) dt->waiters.insert(key);
    }
    set_state(ts, S::Waiting);
    return;
  }
  // Asked before anything is booked or pushed, so a task turned back here leaves no order behind.
  if (!moves.empty() && !has_room(w, moves.front().nbytes)) {
    if (!was_queued) set_state(ts, S::Queued);
    push_queued(ts, priority);
    return;
  }

  PlacementReason reason = ts.dependencies.empty()
                               ? PlacementReason(NoDeps{})
                               : PlacementReason(DataLocality{deps_local, ts.dependencies.size(), local_bytes});
  append_event(ev::Placed{key, w, reason});
  MOLVEX_DEBUG("scheduling", "{} → {}", key, w);
  assign_to_worker(ts, w, moves, false, outbox);
  maybe_speculate_dependent(key, w, outbox);
}

// Gives no move when none is needed or possible: the value is not in memory, has no holder, is
// already at `w`, or has a transfer to `w` pending, which a second order would duplicate. The
// source is simply the first holder.
std::optional<SchedulerState::InputMove> SchedulerState::input_move(const TaskState& input,
                                                                    const WorkerAddress& w) const {
  if (input.state != S::Memory || input.who_has.empty() || input.who_has.contains(w)) return std::nullopt;
  if (!pending_transfers.empty() && pending_transfers.contains(TransferKey{input.key, w})) return std::nullopt;
  return InputMove{*input.who_has.begin(), input.key, input.nbytes};
}

// Books the task on the worker, then pushes the messages. The outbox keeps order per peer, so
// ComputeTask precedes the GetData requests for its result.
void SchedulerState::assign_to_worker(TaskState& ts, const WorkerAddress& w, const std::vector<InputMove>& moves,
                                      bool speculative, WorkerOutbox& outbox) {
  const TaskKey& key = ts.key;
  set_state(ts, S::Processing);
  ts.processing_on = w;
  const PrefixState* prefix = ts.prefix_id < prefixes.size() ? &prefixes[ts.prefix_id] : nullptr;
  // Both estimates are stored in the task because processing_to_memory takes the same figures off
  // the worker again. Recomputing them then could subtract a different amount than was added, as
  // the prefix averages move.
  ts.duration_estimate = prefix && prefix->duration_avg >= 0.0 ? prefix->duration_avg : 0.1;
  ts.nbytes_estimate = expected_output_bytes(*this, ts);
  if (SchedWorkerState* ws = workers.find(w)) {
    add_processing(*ws, key);
    // Counts a task assigned before its inputs are there; notify_dependents_and_clients takes it
    // off once the last one lands.
    if (speculative) ws->processing_unrunnable += 1;
    ws->occupancy += ts.duration_estimate;
    total_occupancy += ts.duration_estimate;
    ws->expected_bytes = sat_add_i64(ws->expected_bytes, ts.nbytes_estimate);
    update_rootish_slots(*ws);
    refresh_idle(w);
  }

  outbox.push(w, worker_msg::ComputeTask{key, ts.priority().value_or(Priority{}),
                                         ts.run_spec() ? *ts.run_spec() : wire::SharedBytes(), ts.dependencies,
                                         ts.trace_ctx, compute_release_on_complete(key, ts.dependencies, w)});
  total_tasks_seen->fetch_add(1, std::memory_order_relaxed);

  // Asks for the result along with the order, so clients wanting it need no further round trip
  // through the scheduler once it is computed.
  for (const auto& c : ts.desires_result) {
    if (speculative) {
      // This client's request is already under way, so a speculative assignment does not send
      // another.
      if (ts.pending_data_requests.contains(c)) continue;
      MOLVEX_INFO_JOINED("client", "Preemptive GetData (speculative) for key ", key, " -> worker ", w,
                         " on behalf of client ", c);
    } else {
      MOLVEX_INFO_JOINED("client", "Preemptive GetData for key ", key, " -> worker ", w, " on behalf of client ", c,
                         " (task just assigned)");
    }
    ts.pending_data_requests.insert(c, w);
    outbox.push(w, worker_msg::GetData{{key}, c});
  }
  for (const auto& m : moves) issue_or_defer_send(m.source, m.key, m.nbytes, w, key, outbox);
}

}  // namespace molvex::scheduler
