// Handlers that fail a task and spread the failure to its dependents and clients.
#include "core/scheduler/state.hpp"

namespace molvex::scheduler {

// Each handler sets one task to Erred, undoes the bookkeeping its former state carried and ends in
// propagate_error, which tells the clients and recommends Erred for the direct waiters. The
// failure thus travels one level per call: if C waits for B and B for A, failing A recommends only
// B, and handling B then reaches C. The key must name an existing task, as propagate_error looks
// it up unchecked.
void SchedulerState::released_to_erred(const TaskKey& key, Recommendations& recs, ClientOutbox& clients) {
  set_task_state(key, S::Erred);
  propagate_error(key, recs, clients);
}

void SchedulerState::waiting_to_erred(const TaskKey& key, Recommendations& recs, ClientOutbox& clients) {
  set_task_state(key, S::Erred);
  detach_from_dependencies(key, recs);
  propagate_error(key, recs, clients);
}

void SchedulerState::queued_to_erred(const TaskKey& key, Recommendations& recs, ClientOutbox& clients) {
  discard_queued(key);
  set_task_state(key, S::Erred);
  detach_from_dependencies(key, recs);
  propagate_error(key, recs, clients);
}

void SchedulerState::processing_to_erred(const TaskKey& key, Recommendations& recs, ClientOutbox& clients,
                                         WorkerOutbox& workers) {
  TaskState& ts = tasks.find(key)->second;
  const double duration = ts.duration_estimate;
  const int64_t nbytes_est = ts.nbytes_estimate;
  std::optional<WorkerAddress> w = std::move(ts.processing_on);
  ts.processing_on.reset();
  // Read before the detach below, which may change `waiting_on`; unassign needs the value from the
  // time of processing.
  const bool was_unrunnable = !ts.waiting_on.empty();
  set_task_state(key, S::Erred);
  detach_from_dependencies(key, recs);
  if (w) {
    // A worker that is no longer known has no load to correct, yet the cancel message is still
    // queued for its address.
    if (SchedWorkerState* ws = this->workers.find(*w)) unassign(*ws, key, was_unrunnable, duration, nbytes_est);
    workers.push(*w, worker_msg::CancelCompute{key});
  }
  propagate_error(key, recs, clients);
}

void SchedulerState::memory_to_erred(const TaskKey& key, Recommendations& recs, ClientOutbox& clients,
                                     WorkerOutbox& workers) {
  TaskState& ts = tasks.find(key)->second;
  const int64_t nbytes = ts.nbytes;
  LazySet<WorkerAddress> holders = std::move(ts.who_has);
  // A moved-from set has no guaranteed content, so it is emptied explicitly; free_replicas works
  // from `holders`.
  ts.who_has.clear();
  set_task_state(key, S::Erred);
  free_replicas(key, nbytes, holders, workers);
  propagate_error(key, recs, clients);
}

void SchedulerState::propagate_error(const TaskKey& key, Recommendations& recs, ClientOutbox& clients) {
  TaskState& ts = tasks.find(key)->second;
  const std::optional<wire::SharedBytes> exception =
      ts.exception() ? std::optional<wire::SharedBytes>(*ts.exception()) : std::nullopt;
  const std::optional<Shared<std::string>> traceback =
      ts.traceback() ? std::optional<Shared<std::string>>(*ts.traceback()) : std::nullopt;

  // A client that both wants the task and asked for its result hears of the failure once.
  const wire::SharedBytes payload = exception.value_or(wire::SharedBytes());
  for (const auto& c : ts.who_wants) clients.push(c, client_msg::TaskErred{key, payload});
  for (const auto& c : ts.desires_result)
    if (!ts.who_wants.contains(c)) clients.push(c, client_msg::TaskErred{key, payload});
  ts.desires_result.clear();
  ts.pending_data_requests.clear();

  for (const auto& w : ts.waiters) {
    if (TaskState* wt = find_task(w)) {
      // An error already recorded on the waiter stays, so with several failed inputs the first one
      // to arrive is reported.
      if (!wt->exception()) wt->set_exception(exception);
      if (!wt->traceback()) wt->set_traceback(traceback);
    }
    append_event(ev::DepsErred{w, key});
    recs.insert(w, S::Erred);
  }
}

}  // namespace molvex::scheduler
