// Handlers that prepare a released task to run and that release tasks and their data.
#include <array>
#include <span>
#include <utility>
#include <vector>

#include "core/logs/log.hpp"
#include "core/scheduler/state.hpp"

namespace molvex::scheduler {

// Moves tasks back from queued, processing, in-memory or failed states to released, and from
// released to waiting. A handler changes the records at once but only writes follow-up moves into
// recs, while messages for workers go to the outbox it is given. released_to_waiting links a task
// to its inputs on both sides, waiting_on in the task and waiters in the input.
// detach_from_dependencies undoes that link and, through release_if_unneeded, recommends releasing
// inputs nobody needs any more.
void SchedulerState::released_to_waiting(const TaskKey& key, Recommendations& recs) {
  released_to_waiting(tasks.find(key)->second, recs);
}

void SchedulerState::released_to_waiting(TaskState& ts, Recommendations& recs) {
  const TaskKey& key = ts.key;
  if (ts.dependencies.empty()) {
    set_state(ts, S::Waiting);
    ts.waiting_on.clear();
    recs.insert(key, S::Processing);
    return;
  }
  // Each input's record is looked up once: the passes below see the same records, as
  // nothing here adds or removes one. A task that gathers thousands of inputs otherwise
  // pays four probes of a large table for each.
  using Input = std::pair<const TaskKey*, TaskState*>;
  // Up to 8 inputs stay in this array on the stack; with 9 the vector is sized instead and the
  // span covers that.
  std::array<Input, 8> few;
  std::vector<Input> many;
  const size_t count = ts.dependencies.size();
  if (count > few.size()) many.resize(count);
  const std::span<Input> inputs = count > few.size() ? std::span<Input>(many) : std::span<Input>(few.data(), count);
  size_t n = 0;
  for (const auto& d : ts.dependencies) inputs[n++] = {&d, find_task(d)};

  LazySet<TaskKey> waiting_on;
  // An input without a record counts as one to wait for, so the task cannot be recommended for
  // Processing on the strength of its other inputs.
  for (auto [d, dt] : inputs) {
    if (!dt) {
      MOLVEX_WARN("scheduling", "Dependency {} not found in task map for task {}", *d, key);
      waiting_on.insert(*d);
    } else if (dt->state != S::Memory) {
      waiting_on.insert(*d);
    }
  }
  set_state(ts, S::Waiting);
  ts.waiting_on = std::move(waiting_on);
  // Inputs already in memory get the waiter too. It is what makes release_if_unneeded leave them
  // alone until this task has used them.
  for (auto [d, dt] : inputs)
    if (dt) dt->waiters.insert(key);

  for (auto [d, dt] : inputs) {
    // The first failed input decides: the task takes over its exception and traceback unless it
    // already has an exception, and the return skips the wake-up of released inputs below.
    if (!dt || dt->state != S::Erred) continue;
    if (!ts.exception()) {
      ts.set_exception(dt->exception() ? std::optional<wire::SharedBytes>(*dt->exception()) : std::nullopt);
      ts.set_traceback(dt->traceback() ? std::optional<Shared<std::string>>(*dt->traceback()) : std::nullopt);
    }
    append_event(ev::DepsErred{key, *d});
    recs.insert(key, S::Erred);
    return;
  }
  // A released input is neither computed nor under way, so it has to be sent to Waiting itself or
  // this task would wait on it without end.
  for (auto [d, dt] : inputs)
    if (dt && dt->state == S::Released) recs.insert(*d, S::Waiting);
  if (ts.waiting_on.empty()) recs.insert(key, S::Processing);
}

void SchedulerState::queued_to_released(const TaskKey& key, Recommendations& recs) {
  discard_queued(key);
  detach_from_dependencies(key, recs);
  set_task_state(key, S::Released);
}

// Takes a task's load off its worker. The caller passes the figures it read before the task was
// detached, and the slot and idle refreshes come last because they follow the changed counters.
void SchedulerState::unassign(SchedWorkerState& ws, const TaskKey& key, bool was_unrunnable, double duration,
                              int64_t nbytes_est) {
  erase_processing(ws, key);
  if (was_unrunnable) ws.processing_unrunnable = sat_sub(ws.processing_unrunnable, 1);
  release_occupancy(ws, duration);
  ws.expected_bytes = sat_sub_i64(ws.expected_bytes, nbytes_est);
  update_rootish_slots(ws);
  refresh_idle(ws.address);
}

void SchedulerState::processing_to_released(const TaskKey& key, Recommendations& recs, WorkerOutbox& workers) {
  TaskState& ts = tasks.find(key)->second;
  // Dependents placed ahead of their inputs that still wait for this one go back too.
  for (const auto& dep : ts.dependents)
    if (const TaskState* dt = find_task(dep); dt && dt->state == S::Processing && dt->waiting_on.contains(key))
      recs.insert(dep, S::Released);

  const double duration = ts.duration_estimate;
  const int64_t nbytes_est = ts.nbytes_estimate;
  ts.pending_data_requests.clear();
  // Moving out of an optional leaves it engaged, hence the reset on the next line.
  std::optional<WorkerAddress> w = std::move(ts.processing_on);
  ts.processing_on.reset();
  // Must be read before detach_from_dependencies, which empties waiting_on; afterwards the
  // worker's count of unrunnable tasks would not be lowered.
  const bool was_unrunnable = !ts.waiting_on.empty();

  if (w) {
    // Inputs still on their way to W are no longer needed there.
    std::vector<TaskKey> still_waiting(ts.waiting_on.begin(), ts.waiting_on.end());
    for (const auto& k : still_waiting) {
      drop_pending_transfer(k, *w, workers);
      if (TaskState* kt = find_task(k)) kt->deliver_to.remove(*w);
    }
  }
  detach_from_dependencies(key, recs);
  set_task_state(key, S::Released);
  // The worker may have lost its record by now. Then there is no load to take back, but the cancel
  // message is queued all the same.
  if (w) {
    if (SchedWorkerState* ws = this->workers.find(*w)) unassign(*ws, key, was_unrunnable, duration, nbytes_est);
    workers.push(*w, worker_msg::CancelCompute{key});
  }
  // A task that is still wanted goes round again through Waiting and can be placed anew.
  if (ts.still_wanted()) recs.insert(key, S::Waiting);
}

void SchedulerState::free_replicas(const TaskKey& key, int64_t nbytes, const LazySet<WorkerAddress>& holders,
                                   WorkerOutbox& workers) {
  // The model is brought up to date for the holders first, then events and messages are written. A
  // holder without a record has no figures to correct but still gets both.
  for (const auto& h : holders) {
    if (SchedWorkerState* ws = this->workers.find(h)) {
      ws->has_what.erase(key);
      ws->held_bytes = sat_sub_i64(ws->held_bytes, nbytes);
      update_rootish_slots(*ws);
    }
  }
  for (const auto& h : holders) {
    append_event(ev::DataFreed{key, h});
    // Keys released together go to a holder as one list: the message last queued for it
    // takes the key when it is a FreeKeys, as nothing was queued for that worker since.
    std::vector<WorkerMessage>& queued = workers[h];
    auto* last = queued.empty() ? nullptr : std::get_if<worker_msg::FreeKeys>(&queued.back().variant());
    if (last)
      last->keys.push_back(key);
    else
      queued.push_back(worker_msg::FreeKeys{{key}});
  }
}

void SchedulerState::memory_to_released(const TaskKey& key, Recommendations& recs, WorkerOutbox& workers) {
  TaskState& ts = tasks.find(key)->second;
  const int64_t nbytes = ts.nbytes;
  // The holders are moved out so that the record lists none when its state changes, while
  // free_replicas still knows whom to tell.
  LazySet<WorkerAddress> holders = std::move(ts.who_has);
  ts.who_has.clear();
  set_state(ts, S::Released);
  free_replicas(key, nbytes, holders, workers);
  drop_pending_transfers_of(key, workers);

  for (const auto& dep : ts.dependents) {
    TaskState* dt = find_task(dep);
    if (!dt) continue;
    // Dependents lose an input they relied on. One with nothing left to wait for regains this key
    // in waiting_on; a queued one goes back to Waiting, and a processing one is released, which
    // takes it off its worker.
    switch (dt->state) {
      case S::Waiting:
        dt->waiting_on.insert(key);
        recs.insert(dep, S::Waiting);
        break;
      case S::Queued:
        recs.insert(dep, S::Waiting);
        break;
      case S::Processing:
        recs.insert(dep, S::Released);
        break;
      default:
        break;
    }
  }
  if (ts.still_wanted())
    recs.insert(key, S::Waiting);
  else if (ts.dependents.empty())
    forget_task(key, recs, workers);
}

void SchedulerState::erred_to_released(const TaskKey& key, Recommendations& recs, WorkerOutbox& workers) {
  // Has to run while the state is still Erred: detach_from_dependencies tests for it and then
  // offers the inputs for release even if this task has waiters or clients.
  detach_from_dependencies(key, recs);
  set_task_state(key, S::Released);
  TaskState& ts = tasks.find(key)->second;
  ts.clear_error();
  if (ts.who_wants.empty() && ts.waiters.empty() && ts.dependents.empty() && ts.desires_result.empty())
    forget_task(key, recs, workers);
}

void SchedulerState::detach_from_dependencies(const TaskKey& key, Recommendations& recs) {
  TaskState* ts = find_task(key);
  if (!ts) return;
  // A task that is still wanted keeps its inputs, since it may soon run again and need them.
  const bool release = ts->state == S::Erred || (ts->who_wants.empty() && ts->waiters.empty());
  ts->waiting_on.clear();
  for (const auto& d : ts->dependencies) {
    TaskState* dt = find_task(d);
    if (!dt) continue;
    // The waiter goes before the check, as release_if_unneeded returns early for an input that has
    // any waiter left.
    dt->waiters.remove(key);
    if (release) release_if_unneeded(d, recs);
  }
}

// Recommends a release only when no client wants the key, no task waits for it and no result
// request is open. Released and Erred inputs fall to the default and stay as they are.
void SchedulerState::release_if_unneeded(const TaskKey& dep, Recommendations& recs) {
  const TaskState* dt = find_task(dep);
  if (!dt || !dt->who_wants.empty() || !dt->waiters.empty() || !dt->desires_result.empty()) return;
  switch (dt->state) {
    case S::Waiting:
    case S::Queued:
    case S::Processing:
    case S::Memory:
      recs.insert(dep, S::Released);
      break;
    default:
      break;
  }
}

}  // namespace molvex::scheduler
