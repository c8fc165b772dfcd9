// The restart protocol: the model is emptied, every worker is asked to clear its state, and
// the requesting client hears back once each worker confirmed or left.
#include "core/logs/log.hpp"
#include "core/scheduler/handlers.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::scheduler {

// Empties the model in place while clients and workers stay registered, then waits for the workers
// to confirm. handle_restart queues ClearState for each worker and notes their addresses in a
// PendingRestart; handle_state_cleared later strikes a worker off through
// complete_restarts_no_longer_waiting_on. The requesting client gets RestartComplete when its set
// is empty, whereas the other clients are told at once.
Outboxes handle_restart(SchedulerState& st, const ClientId& client, uint64_t request_id) {
  MOLVEX_INFO("lifecycle", "Client {} requested restart", client);

  const uint64_t dropped = st.tasks.size();
  st.tasks = TaskTable<TaskState>();
  uint64_t n = st.n_tasks->load(std::memory_order_relaxed);
  // Subtracts the dropped tasks from a shared counter without going below zero: 10 less 4 gives 6,
  // 3 less 4 gives 0. A failed exchange reloads n, so the difference is worked out again from the
  // current value.
  while (!st.n_tasks->compare_exchange_weak(n, n > dropped ? n - dropped : 0, std::memory_order_relaxed)) {
  }
  st.queued = HeapSet<TaskKey>();
  st.prefix_queues.clear();
  st.queue_heads.clear();
  st.restless_heads.clear();
  st.queue_head_of.clear();
  st.pending_transfers.clear();
  st.transfer_leases.clear();
  st.transfer_destinations.clear();
  st.client_timeseries.clear();
  st.active_client_phases.clear();
  // Pre-choices and indexes name tasks that are gone.
  st.pulled_for.clear();
  st.ready_waiting.clear();
  st.result_requests.clear();

  for (auto& [id, cs] : st.clients) cs.wants_what.clear();
  st.idle.clear();
  for (auto& [address, ws] : st.workers) {
    ws.processing.clear();
    ws.has_what.clear();
    ws.processing_unrunnable = 0;
    ws.occupancy = 0.0;
    ws.expected_bytes = 0;
    ws.held_bytes = 0;
    // These heartbeat figures describe work and data the model has just dropped; left alone, they
    // would show in reports until the worker's next heartbeat.
    HeartbeatFigures& hb = ws.heartbeat;
    hb.memory_bytes = 0;
    hb.managed_memory_bytes = 0;
    hb.spilled_count = 0;
    hb.spilled_bytes = 0;
    hb.data_count = 0;
    hb.ready_count = 0;
    hb.executing_count = 0;
    hb.waiting_on_disk_count = 0;
    ws.transfer_prefixes.clear();
    ws.spill_prefixes.clear();
    ws.outbound.clear();
    ws.outbound_bytes = 0;
    ws.pending_in = 0;
    ws.pending_count = 0;
    // Comes after the counters are zeroed, so the slots reflect a worker without load. Each worker
    // then joins the idle set, which was emptied before the loop.
    st.update_rootish_slots(ws);
    st.idle.insert(address);
  }
  st.total_occupancy = 0.0;
  st.busy_workers = 0;
  st.total_pending_bytes = 0;
  for (auto& c : st.state_totals) c = 0;
  // Prefixes keep their entries, and duration_avg is not touched, so learned run times carry over
  // the restart.
  for (auto& p : st.prefixes) {
    for (auto& c : p.state_counts) c = 0;
    p.bytes_in_memory = 0;
    p.cumulative_duration = 0.0;
    p.cumulative_nbytes = 0;
    p.dependents.clear();
  }
  st.task_stream.drain();
  st.event_log.clear();
  st.event_log_total = 0;
  st.retired_transfer_prefixes.clear();
  st.retired_spill_prefixes.clear();
  (void)take_spans();

  Outboxes out;
  for (const auto& [id, cs] : st.clients)
    if (id != client) out.clients.push(id, client_msg::ClusterRestarted{});
  for (const auto& [address, ws] : st.workers) out.workers.push(address, worker_msg::ClearState{});
  // Without workers no confirmation would ever arrive, so the client is answered straight away.
  if (!st.workers.empty()) {
    PendingRestart pr;
    pr.client = client;
    for (const auto& [address, ws] : st.workers) pr.workers.insert(address);
    pr.request_id = request_id;
    st.pending_restarts.push_back(std::move(pr));
  } else {
    out.clients.push(client, client_msg::RestartComplete{request_id});
  }
  return out;
}

Outboxes handle_state_cleared(SchedulerState& st, const WorkerAddress& worker, uint64_t data_count,
                              uint64_t spilled_count) {
  // The worker reports how many items it still holds, and those counts are kept; the byte figures
  // start from zero. A worker without a record still counts as having confirmed.
  if (SchedWorkerState* ws = st.workers.find(worker)) {
    ws->heartbeat.data_count = data_count;
    ws->heartbeat.spilled_count = spilled_count;
    ws->heartbeat.spilled_bytes = 0;
    ws->held_bytes = 0;
    ws->heartbeat.memory_bytes = 0;
    ws->heartbeat.managed_memory_bytes = 0;
    st.update_rootish_slots(*ws);
  }
  Outboxes out;
  out.clients = complete_restarts_no_longer_waiting_on(st, worker);
  return out;
}

// One confirmation serves all pending restarts. A restart waiting on two workers stays in the list
// after the first and is answered on the second; erasing a worker that is not in a set changes
// nothing.
ClientOutbox complete_restarts_no_longer_waiting_on(SchedulerState& st, const WorkerAddress& worker) {
  ClientOutbox out;
  std::vector<PendingRestart> still;
  for (auto& pr : st.pending_restarts) {
    pr.workers.erase(worker);
    if (pr.workers.empty())
      out.push(pr.client, client_msg::RestartComplete{pr.request_id});
    else
      still.push_back(std::move(pr));
  }
  st.pending_restarts = std::move(still);
  return out;
}

}  // namespace molvex::scheduler
