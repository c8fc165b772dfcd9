// Handlers that record a value in memory and wake what waited for it.
#include "core/scheduler/state.hpp"

namespace molvex::scheduler {

// A registered worker without the value still runs a dependent of it: a delivery to a
// worker that left, to the worker that computed the value, or for dependents that moved on
// would be a transfer nobody reads.
bool SchedulerState::awaited_at(const TaskState& ts, const WorkerAddress& worker) const {
  if (!workers.contains(worker) || ts.who_has.contains(worker)) return false;
  for (const auto& dep : ts.dependents) {
    auto it = tasks.find(dep);
    if (it != tasks.end() && it->second.state == S::Processing && it->second.processing_on == worker) return true;
  }
  return false;
}

void SchedulerState::waiting_to_memory(const TaskKey& key, Recommendations& recs, ClientOutbox& clients,
                                       WorkerOutbox& workers) {
  set_task_state(key, S::Memory);
  notify_dependents_and_clients(key, recs, clients, workers);
}

void SchedulerState::processing_to_memory(const TaskKey& key, Recommendations& recs, ClientOutbox& clients,
                                          WorkerOutbox& workers) {
  if (TaskState* ts = find_task(key)) processing_to_memory(*ts, recs, clients, workers);
}

void SchedulerState::processing_to_memory(TaskState& ts, Recommendations& recs, ClientOutbox& clients,
                                          WorkerOutbox& workers) {
  const TaskKey& key = ts.key;
  auto deliver_to = ts.deliver_to.take();
  std::optional<WorkerAddress> w = std::move(ts.processing_on);
  ts.processing_on.reset();
  if (w) ts.who_has.insert(*w);
  const double duration = ts.duration_estimate;
  const int64_t nbytes_est = ts.nbytes_estimate;
  const int64_t nbytes = ts.nbytes;
  const bool was_unrunnable = !ts.waiting_on.empty();
  const bool computed = ts.has_run_spec;

  set_state(ts, S::Memory);

  if (w) {
    if (SchedWorkerState* ws = this->workers.find(*w)) {
      erase_processing(*ws, key);
      if (was_unrunnable) ws->processing_unrunnable = sat_sub(ws->processing_unrunnable, 1);
      ws->has_what.insert(key);
      release_occupancy(*ws, duration);
      ws->expected_bytes = sat_sub_i64(ws->expected_bytes, nbytes_est);
      ws->held_bytes = sat_add_i64(ws->held_bytes, nbytes);
      if (computed)
        ws->bytes_produced = sat_add_i64(ws->bytes_produced, nbytes);
      else if (nbytes > 0)
        ws->heartbeat.bytes_received += static_cast<uint64_t>(nbytes);
      update_rootish_slots(*ws);
      refresh_idle(*w);
    }
    for (const auto& to : deliver_to)
      if (awaited_at(ts, to)) issue_or_defer_send(*w, key, nbytes, to, std::nullopt, workers);
  }

  notify_dependents_and_clients(key, recs, clients, workers);

  for (const auto& d : ts.dependencies) {
    if (TaskState* dt = find_task(d)) dt->waiters.remove(key);
    release_if_unneeded(d, recs);
  }
  if (!ts.still_wanted()) recs.insert(key, S::Released);
}

void SchedulerState::notify_dependents_and_clients(const TaskKey& key, Recommendations& recs, ClientOutbox& clients,
                                                   WorkerOutbox& workers) {
  TaskState& ts = tasks.find(key)->second;
  for (const auto& c : ts.who_wants) clients.push(c, client_msg::KeyInMemory{key});

  std::vector<std::pair<TaskKey, WorkerAddress>> woken;
  for (const auto& dep : ts.dependents) {
    TaskState* dt = find_task(dep);
    // Only a dependent that was still waiting for this key is woken by it: one whose
    // waiting_on was already empty is settled elsewhere, and waking it again would count
    // its worker's runnable tasks twice.
    if (!dt || !dt->waiting_on.remove(key) || !dt->waiting_on.empty()) continue;
    if (dt->state == S::Waiting)
      recs.insert(dep, S::Processing);
    else if (dt->state == S::Processing && dt->processing_on)
      woken.emplace_back(dep, *dt->processing_on);
  }
  for (const auto& [dep, w] : woken) {
    if (SchedWorkerState* ws = this->workers.find(w)) {
      ws->processing_unrunnable = sat_sub(ws->processing_unrunnable, 1);
      update_rootish_slots(*ws);
      refresh_idle(w);
    }
    maybe_speculate_dependent(dep, w, workers);
  }
}

}  // namespace molvex::scheduler
