// The scheduler service's handling of single messages: one arm per SchedulerMessage kind,
// the per-message path of the batch handler with its state queries, and the arms that keep
// the membership of workers and clients. Plain functions over SchedulerState that return
// what to send; they do no I/O and never wait, so they run (and are tested) without sockets.
//
// The recommendations of the state machine's handlers are always run by the handlers
// themselves, so an arm returns only the messages: per client and per worker, each peer's
// messages in the order they were produced.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/messages/message.hpp"
#include "core/scheduler/state.hpp"

namespace molvex::service {

using scheduler::Outboxes;
using scheduler::SchedulerState;

// Largest ScatterData accepted: values per request, and bytes claimed per value. The claimed
// sizes feed the scheduler's byte counters, so a request beyond either is refused whole.
inline constexpr size_t kMaxScatterValues = 1'000'000;
inline constexpr int64_t kMaxScatterValueBytes = int64_t{1} << 50;

// Client telemetry the scheduler keeps: histories for at most this many clients, and per
// event or span at most this many metadata pairs (each pair at most kMaxTelemetryText bytes)
// and span keys.
inline constexpr size_t kMaxClientHistories = 1024;
inline constexpr size_t kMaxTelemetryMetadata = 32;
inline constexpr size_t kMaxTelemetryText = 1024;
inline constexpr size_t kMaxTelemetrySpanKeys = 256;

// Every SchedulerMessage: updates the state through the state machine and returns what to
// send. Never fails; problems are logged.
Outboxes handle_scheduler_message(SchedulerState& st, SchedulerMessage msg);

// The per-message path: refuses what is not for the scheduler, logs registrations, answers
// the four state queries into `replies` (as QueryResponse messages for `peer`), and hands
// everything else to handle_scheduler_message.
Outboxes handle_message_inner(SchedulerState& st, const TaskKey& peer, Message msg, std::vector<Message>& replies);

// The arms with logic of their own.
Outboxes handle_register_worker(SchedulerState& st, sched_msg::RegisterWorker msg);
Outboxes handle_peer_disconnected(SchedulerState& st, const sched_msg::PeerDisconnected& msg);
Outboxes handle_scatter(SchedulerState& st, sched_msg::ScatterData msg, size_t max_values = kMaxScatterValues);
void handle_client_telemetry(SchedulerState& st, sched_msg::ClientTelemetry msg);
Outboxes handle_close_worker(const sched_msg::CloseWorker& msg);

// The state queries.
SchedulerQueryResponse answer_task_state(const SchedulerState& st, const sched_msg::QueryTaskState& q);
SchedulerQueryResponse answer_all_task_states(const SchedulerState& st, const sched_msg::QueryAllTaskStates& q);
SchedulerQueryResponse answer_scheduler_state(const SchedulerState& st, const sched_msg::QuerySchedulerState& q);
// The human-readable dump of QueryDumpState.
std::string dump_state(const SchedulerState& st);

// Backslash escapes for control characters and backslashes, so that text from a peer stays
// on one line and cannot forge other lines.
std::string escape_control(std::string_view text);
// "MOLVEX_WORKER_PRIOR_DEATH Worker {address} restarted after a prior-incarnation death dump:
// {text}\n", both values escaped: exactly one line.
std::string prior_death_line(std::string_view address, std::string_view text);
// Where prior-death lines go: standard error unless a test replaces it. Returns the old one.
using LineSink = std::function<void(std::string_view)>;
LineSink set_prior_death_sink(LineSink sink);

// The fixed table of span names; a pushed span takes the table's entry as its name.
const std::vector<std::string_view>& known_span_names();

}  // namespace molvex::service
