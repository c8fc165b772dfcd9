// The dispatch over every scheduler message, and the arms that only hand their message to the
// state machine.
#include <utility>

#include "scheduler/lib/aggregate_metrics.hpp"
#include "scheduler/lib/message_arms.hpp"
#include "core/logs/log.hpp"
#include "core/scheduler/handlers.hpp"

namespace molvex::service {

namespace {

using namespace molvex::scheduler;

// Folds both halves of one handler result into another, so an arm that runs several handlers can
// still return a single Outboxes.
void append(Outboxes& into, Outboxes&& more) {
  into.clients.merge(std::move(more.clients));
  into.workers.merge(std::move(more.workers));
}

// The visitor for std::visit, chosen by overload on the message kind. There is no catch-all
// overload, so a kind that matches no arm stops the build instead of being dropped at run time.
// The arms take non-const references because many of them move strings, values or task lists out
// of the message.
struct Arms {
  SchedulerState& st;

  Outboxes operator()(sched_msg::UpdateGraph& m) {
    return handle_update_graph(st, m.client, std::move(m.tasks), m.keys);
  }
  // Logs and returns nothing; the state is left as it was.
  Outboxes operator()(sched_msg::SubmitExpression&) {
    MOLVEX_ERROR("scheduling",
                 "SubmitExpression reached handle_scheduler_message; should be intercepted in handle_message_batch");
    return {};
  }
  Outboxes operator()(sched_msg::ScatterData& m) { return handle_scatter(st, std::move(m)); }
  Outboxes operator()(sched_msg::Restart& m) { return handle_restart(st, m.client, m.request_id); }
  Outboxes operator()(sched_msg::StateCleared& m) {
    return handle_state_cleared(st, m.worker, m.data_count, m.spilled_count);
  }
  // Wraps the single result in a one-element list, so that single and batched completions go
  // through the same handle_tasks_finished. The spec is filled by position, so the arguments must
  // keep the order of its fields.
  Outboxes operator()(sched_msg::TaskFinished& m) {
    std::vector<TaskFinishedSpec> one;
    one.push_back(TaskFinishedSpec{std::move(m.key), m.nbytes, m.trace_ctx, m.thread_id, std::move(m.startstops),
                                   std::move(m.released_keys)});
    return handle_tasks_finished(st, m.worker, std::move(one));
  }
  Outboxes operator()(sched_msg::TasksFinished& m) { return handle_tasks_finished(st, m.worker, std::move(m.tasks)); }
  Outboxes operator()(sched_msg::ClientDesires& m) { return handle_client_desires(st, m.client, m.keys); }
  // This form passes an empty TraceContext, whereas each item of DataForClients brings its own.
  Outboxes operator()(sched_msg::DataForClient& m) {
    return handle_data_for_client(st, m.key, std::move(m.value), m.client, TraceContext{});
  }
  // Items are handled one after another against the same state, so a later item sees what an
  // earlier one changed. An empty list gives an empty result.
  Outboxes operator()(sched_msg::DataForClients& m) {
    Outboxes out;
    for (auto& item : m.data)
      append(out, handle_data_for_client(st, item.key, std::move(item.value), item.client, item.trace_ctx));
    return out;
  }
  Outboxes operator()(sched_msg::TaskErred& m) {
    return handle_task_erred(st, m.key, m.worker, std::move(m.exception), m.traceback);
  }
  Outboxes operator()(sched_msg::RegisterWorker& m) { return handle_register_worker(st, std::move(m)); }
  Outboxes operator()(sched_msg::RegisterClient& m) {
    st.add_client(m.client);
    return {};
  }
  // Changes nothing: a client is taken out of the state by handle_peer_disconnected, when its
  // connection is reported gone.
  Outboxes operator()(sched_msg::ClientClosed&) { return {}; }
  Outboxes operator()(sched_msg::ClientReleasesKeys& m) { return handle_client_releases_keys(st, m.client, m.keys); }
  Outboxes operator()(sched_msg::CloseWorker& m) { return handle_close_worker(m); }
  // Answered on the per-message path before this dispatch.
  Outboxes operator()(sched_msg::QueryTaskState&) { return {}; }
  Outboxes operator()(sched_msg::QueryAllTaskStates&) { return {}; }
  Outboxes operator()(sched_msg::QueryDumpState&) { return {}; }
  Outboxes operator()(sched_msg::QuerySchedulerState&) { return {}; }
  Outboxes operator()(sched_msg::PeerDisconnected& m) { return handle_peer_disconnected(st, m); }
  // Routed to their waiting queries by the batch handler.
  Outboxes operator()(sched_msg::LogsResponse&) { return {}; }
  Outboxes operator()(sched_msg::SpansResponse&) { return {}; }
  Outboxes operator()(sched_msg::DataReceived& m) {
    return handle_data_received(st, m.keys, WorkerAddress(m.from_worker), m.worker);
  }
  Outboxes operator()(sched_msg::TransferFailed& m) {
    return st.handle_transfer_failed(m.keys, m.from_worker, m.to_worker, m.reason);
  }
  Outboxes operator()(sched_msg::Heartbeat& m) {
    WorkerMetrics metrics = std::move(*m.metrics);
    Outboxes out = handle_heartbeat(st, m.worker, std::move(metrics));
    // Must follow handle_heartbeat, so that the aggregates are computed from the state this
    // heartbeat has just updated.
    update_aggregate_metrics(st);
    return out;
  }
  Outboxes operator()(sched_msg::ClientTelemetry& m) {
    handle_client_telemetry(st, std::move(m));
    return {};
  }
};

}  // namespace

// The message is taken by value and visited as an lvalue, which is what lets the arms empty it
// without touching anything of the caller's.
Outboxes handle_scheduler_message(SchedulerState& st, SchedulerMessage msg) {
  return std::visit(Arms{st}, msg.variant());
}

// Takes no state on purpose of its signature: the worker is told to close but stays in the model.
// Its removal happens in handle_peer_disconnected.
Outboxes handle_close_worker(const sched_msg::CloseWorker& m) {
  MOLVEX_INFO("lifecycle", "Closing worker {} (reason: {})", m.worker, m.reason);
  Outboxes out;
  out.workers.push(m.worker, worker_msg::Close{m.reason});
  return out;
}

}  // namespace molvex::service
