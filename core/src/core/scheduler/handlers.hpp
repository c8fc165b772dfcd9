// The scheduler's message handlers: one plain function per inbound message kind, each taking
// the state and the message's fields and returning the messages to send, per client and per
// worker. Each runs its own recommendations through the transition engine before returning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/task_records.hpp"
#include "core/records/worker_metrics.hpp"
#include "core/scheduler/state.hpp"
#include "core/values/serialized_value.hpp"

namespace molvex::scheduler {

// ---- graph submission
// One UpdateGraph: adds the tasks, links them, records what the client wants and drives the
// wanted tasks. Tasks whose dependencies were never submitted, that depend on themselves or
// that close a dependency cycle (and every task of the submission that depends on one of
// those) fail at once instead of waiting forever.
Outboxes handle_update_graph(SchedulerState& st, const ClientId& client, std::vector<TaskSpec> specs,
                             const std::vector<TaskKey>& wanted);
// One ScatterData: each value goes to one target worker, round robin in address order, as a
// task that is Processing there until the worker confirms it.
Outboxes handle_scatter_data(SchedulerState& st, const ClientId& client, std::vector<ScatterDataSpec> data,
                             const std::optional<std::vector<WorkerAddress>>& workers);

// ---- results, errors, releases and restarts
// TaskFinished (as a list of one) and TasksFinished.
Outboxes handle_tasks_finished(SchedulerState& st, const WorkerAddress& worker, std::vector<TaskFinishedSpec> specs);
Outboxes handle_task_erred(SchedulerState& st, const TaskKey& key, const WorkerAddress& worker,
                           wire::SharedBytes exception, std::string_view traceback);
// `from_worker` sent the values, `worker` now holds them.
Outboxes handle_data_received(SchedulerState& st, const std::vector<TaskKey>& keys, const WorkerAddress& from_worker,
                              const WorkerAddress& worker);
Outboxes handle_client_desires(SchedulerState& st, const ClientId& client, const std::vector<TaskKey>& keys);
// DataForClient, and each item of DataForClients in order.
Outboxes handle_data_for_client(SchedulerState& st, const TaskKey& key, SerializedValue value, const ClientId& client,
                                const TraceContext& trace_ctx);
Outboxes handle_client_releases_keys(SchedulerState& st, const ClientId& client, const std::vector<TaskKey>& keys);
Outboxes handle_restart(SchedulerState& st, const ClientId& client, uint64_t request_id);
Outboxes handle_state_cleared(SchedulerState& st, const WorkerAddress& worker, uint64_t data_count,
                              uint64_t spilled_count);
// The worker will never confirm: restarts waiting only for it complete.
ClientOutbox complete_restarts_no_longer_waiting_on(SchedulerState& st, const WorkerAddress& worker);

// ---- worker membership
// The most threads a registering worker may report; a registration with more is refused
// (logged, nothing changes).
inline constexpr uint64_t kMaxWorkerThreads = 1 << 20;
// RegisterWorker (without its prior-death text, which the service reports). A known address
// is removed first and registers afresh.
Outboxes add_worker_with_transitions(SchedulerState& st, const WorkerAddress& address, uint64_t nthreads,
                                     uint64_t memory_total, std::optional<uint64_t> memory_limit,
                                     std::optional<std::string> instance_type);
// Copies a heartbeat's figures into the record; `now_ns` is the monotonic time it arrived.
void update_heartbeat(SchedWorkerState& worker, WorkerMetrics metrics, uint64_t now_ns);
Outboxes handle_heartbeat(SchedulerState& st, const WorkerAddress& worker, WorkerMetrics metrics);
// The worker left: its tasks are rescheduled, values only it held are recomputed (or fail,
// for scattered data), transfers involving it are retired or re-issued, and clients waiting
// for data from it are redirected.
Outboxes remove_worker(SchedulerState& st, const WorkerAddress& address);

// The client left: its history and open phase go, what it wanted is released, its pending
// result requests are dropped and its record goes.
Outboxes remove_client(SchedulerState& st, const ClientId& client);

// Whether the queued-task pull for `worker` may grant a paused idle worker a slot: the
// worker is registered, paused and idle, and every registered worker is paused and idle.
inline bool all_paused_for(const SchedulerState& st, const WorkerAddress& worker) { return st.all_paused_for(worker); }

}  // namespace molvex::scheduler
