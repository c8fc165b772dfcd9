// Everything that reaches the scheduler: what clients submit and ask, what workers report, and the
// notice the scheduler makes itself when a connection ends. Variant order and field order are the wire
// order; never reorder them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/messages/observability_codec.hpp"
#include "core/records/boxed.hpp"
#include "core/records/task_records.hpp"
#include "core/records/worker_metrics.hpp"
#include "core/types/task_key.hpp"
#include "core/values/serialized_value.hpp"
#include "core/wire/wire.hpp"

namespace molvex::sched_msg {

// Tasks to add, the keys whose results the client wants, and the submitter.
struct UpdateGraph {
  std::vector<TaskSpec> tasks;
  std::vector<TaskKey> keys;
  ClientId client;
  friend bool operator==(const UpdateGraph&, const UpdateGraph&) = default;
};
BOOST_DESCRIBE_STRUCT(UpdateGraph, (), (tasks, keys, client))

// A serialised collection expression to expand on the scheduler.
struct SubmitExpression {
  wire::SharedBytes expr;
  OutputKeyFingerprint output_key_fingerprint;
  uint64_t submission_id = 0;
  ClientId client;
  friend bool operator==(const SubmitExpression&, const SubmitExpression&) = default;
};
BOOST_DESCRIBE_STRUCT(SubmitExpression, (), (expr, output_key_fingerprint, submission_id, client))

struct ScatterData {
  std::vector<ScatterDataSpec> data;
  ClientId client;
  // The only workers that may receive the values; any registered worker when absent.
  std::optional<std::vector<WorkerAddress>> workers;
  friend bool operator==(const ScatterData&, const ScatterData&) = default;
};
BOOST_DESCRIBE_STRUCT(ScatterData, (), (data, client, workers))

struct Restart {
  ClientId client;
  uint64_t request_id = 0;
  friend bool operator==(const Restart&, const Restart&) = default;
};
BOOST_DESCRIBE_STRUCT(Restart, (), (client, request_id))

// A worker's answer to ClearState: how many values it held in memory and on disk.
struct StateCleared {
  WorkerAddress worker;
  uint64_t data_count = 0;
  uint64_t spilled_count = 0;
  friend bool operator==(const StateCleared&, const StateCleared&) = default;
};
BOOST_DESCRIBE_STRUCT(StateCleared, (), (worker, data_count, spilled_count))

// The single-report form: the fields of TaskFinishedSpec with the worker second.
struct TaskFinished {
  TaskKey key;
  WorkerAddress worker;
  int64_t nbytes = 0;
  TraceContext trace_ctx;
  uint64_t thread_id = 0;
  std::vector<Startstop> startstops;
  std::vector<TaskKey> released_keys;

  TaskFinishedSpec to_record() const { return {key, nbytes, trace_ctx, thread_id, startstops, released_keys}; }
  friend bool operator==(const TaskFinished&, const TaskFinished&) = default;
};
BOOST_DESCRIBE_STRUCT(TaskFinished, (), (key, worker, nbytes, trace_ctx, thread_id, startstops, released_keys))

struct TasksFinished {
  WorkerAddress worker;
  std::vector<TaskFinishedSpec> tasks;
  friend bool operator==(const TasksFinished&, const TasksFinished&) = default;
};
BOOST_DESCRIBE_STRUCT(TasksFinished, (), (worker, tasks))

struct ClientDesires {
  std::vector<TaskKey> keys;
  ClientId client;
  friend bool operator==(const ClientDesires&, const ClientDesires&) = default;
};
BOOST_DESCRIBE_STRUCT(ClientDesires, (), (keys, client))

// The single-value form of DataForClients.
struct DataForClient {
  TaskKey key;
  SerializedValue value;
  ClientId client;
  friend bool operator==(const DataForClient&, const DataForClient&) = default;
};
BOOST_DESCRIBE_STRUCT(DataForClient, (), (key, value, client))

struct DataForClients {
  std::vector<DataForClientSpec> data;
  friend bool operator==(const DataForClients&, const DataForClients&) = default;
};
BOOST_DESCRIBE_STRUCT(DataForClients, (), (data))

// A task raised on a worker: the pickled exception and its traceback text.
struct TaskErred {
  TaskKey key;
  WorkerAddress worker;
  wire::SharedBytes exception;
  std::string traceback;
  friend bool operator==(const TaskErred&, const TaskErred&) = default;
};
BOOST_DESCRIBE_STRUCT(TaskErred, (), (key, worker, exception, traceback))

struct RegisterWorker {
  WorkerAddress address;
  uint64_t nthreads = 0;
  uint64_t memory_bytes = 0;
  std::optional<uint64_t> memory_limit;
  std::optional<std::string> instance_type;
  // The death dump of this worker's previous process, when one was found.
  std::optional<std::string> prior_death;
  friend bool operator==(const RegisterWorker&, const RegisterWorker&) = default;
};
BOOST_DESCRIBE_STRUCT(RegisterWorker, (), (address, nthreads, memory_bytes, memory_limit, instance_type, prior_death))

struct RegisterClient {
  ClientId client;
  friend bool operator==(const RegisterClient&, const RegisterClient&) = default;
};
BOOST_DESCRIBE_STRUCT(RegisterClient, (), (client))

// Never accepted from the wire; kept for its place in the variant order.
struct ClientClosed {
  ClientId client;
  friend bool operator==(const ClientClosed&, const ClientClosed&) = default;
};
BOOST_DESCRIBE_STRUCT(ClientClosed, (), (client))

struct ClientReleasesKeys {
  std::vector<TaskKey> keys;
  ClientId client;
  friend bool operator==(const ClientReleasesKeys&, const ClientReleasesKeys&) = default;
};
BOOST_DESCRIBE_STRUCT(ClientReleasesKeys, (), (keys, client))

struct CloseWorker {
  WorkerAddress worker;
  std::string reason;
  friend bool operator==(const CloseWorker&, const CloseWorker&) = default;
};
BOOST_DESCRIBE_STRUCT(CloseWorker, (), (worker, reason))

struct QueryTaskState {
  TaskKey key;
  uint64_t query_id = 0;
  friend bool operator==(const QueryTaskState&, const QueryTaskState&) = default;
};
BOOST_DESCRIBE_STRUCT(QueryTaskState, (), (key, query_id))

struct QueryAllTaskStates {
  uint64_t query_id = 0;
  friend bool operator==(const QueryAllTaskStates&, const QueryAllTaskStates&) = default;
};
BOOST_DESCRIBE_STRUCT(QueryAllTaskStates, (), (query_id))

struct QueryDumpState {
  uint64_t query_id = 0;
  friend bool operator==(const QueryDumpState&, const QueryDumpState&) = default;
};
BOOST_DESCRIBE_STRUCT(QueryDumpState, (), (query_id))

// Task rows only when include_tasks, worker rows only when include_workers; empty keys means all tasks.
struct QuerySchedulerState {
  uint64_t query_id = 0;
  std::vector<TaskKey> keys;
  bool include_tasks = false;
  bool include_workers = false;
  friend bool operator==(const QuerySchedulerState&, const QuerySchedulerState&) = default;
};
BOOST_DESCRIBE_STRUCT(QuerySchedulerState, (), (query_id, keys, include_tasks, include_workers))

// Made by the connection manager when a registered connection ends; no peer may send it.
struct PeerDisconnected {
  std::string peer_id;
  std::string reason;
  friend bool operator==(const PeerDisconnected&, const PeerDisconnected&) = default;
};
BOOST_DESCRIBE_STRUCT(PeerDisconnected, (), (peer_id, reason))

struct LogsResponse {
  uint64_t query_id = 0;
  WorkerAddress worker;
  std::vector<LogEntry> logs;
  uint64_t total_in_buffer = 0;
  friend bool operator==(const LogsResponse&, const LogsResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(LogsResponse, (), (query_id, worker, logs, total_in_buffer))

struct SpansResponse {
  uint64_t query_id = 0;
  WorkerAddress worker;
  std::vector<SpanEventWire> spans;
  uint64_t total_in_buffer = 0;
  friend bool operator==(const SpansResponse&, const SpansResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(SpansResponse, (), (query_id, worker, spans, total_in_buffer))

// Values pushed or scattered to `worker` landed; `from_worker` is the sender named in the ReceiveData
// (a worker address, or "client:" and the client id for scattered values).
struct DataReceived {
  std::vector<TaskKey> keys;
  std::string from_worker;
  WorkerAddress worker;
  friend bool operator==(const DataReceived&, const DataReceived&) = default;
};
BOOST_DESCRIBE_STRUCT(DataReceived, (), (keys, from_worker, worker))

struct TransferFailed {
  std::vector<TaskKey> keys;
  WorkerAddress from_worker;
  WorkerAddress to_worker;
  std::string reason;
  friend bool operator==(const TransferFailed&, const TransferFailed&) = default;
};
BOOST_DESCRIBE_STRUCT(TransferFailed, (), (keys, from_worker, to_worker, reason))

// The metrics are kept on the heap: inline they would make every message, of any kind, as
// large as this one.
struct Heartbeat {
  WorkerAddress worker;
  Boxed<WorkerMetrics> metrics;
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};
BOOST_DESCRIBE_STRUCT(Heartbeat, (), (worker, metrics))

struct ClientTelemetry {
  ClientId client;
  std::vector<SpanEventWire> spans;
  std::vector<ClientEventWire> events;
  std::vector<ClientMetricsPoint> metrics;
  friend bool operator==(const ClientTelemetry&, const ClientTelemetry&) = default;
};
BOOST_DESCRIBE_STRUCT(ClientTelemetry, (), (client, spans, events, metrics))

}  // namespace molvex::sched_msg

namespace molvex {

using SchedulerMessageVariant =
    std::variant<sched_msg::UpdateGraph, sched_msg::SubmitExpression, sched_msg::ScatterData, sched_msg::Restart,
                 sched_msg::StateCleared, sched_msg::TaskFinished, sched_msg::TasksFinished,
                 sched_msg::ClientDesires, sched_msg::DataForClient, sched_msg::DataForClients,
                 sched_msg::TaskErred, sched_msg::RegisterWorker, sched_msg::RegisterClient,
                 sched_msg::ClientClosed, sched_msg::ClientReleasesKeys, sched_msg::CloseWorker,
                 sched_msg::QueryTaskState, sched_msg::QueryAllTaskStates, sched_msg::QueryDumpState,
                 sched_msg::QuerySchedulerState, sched_msg::PeerDisconnected, sched_msg::LogsResponse,
                 sched_msg::SpansResponse, sched_msg::DataReceived, sched_msg::TransferFailed,
                 sched_msg::Heartbeat, sched_msg::ClientTelemetry>;

// The 27 scheduler-bound messages; a std::variant (std::visit, std::get_if work on it).
struct SchedulerMessage : SchedulerMessageVariant {
  using variant_type = SchedulerMessageVariant;
  using variant_type::variant_type;
  using variant_type::operator=;
  SchedulerMessage() = default;
  const variant_type& variant() const noexcept { return *this; }
  variant_type& variant() noexcept { return *this; }
};
static_assert(std::variant_size_v<SchedulerMessageVariant> == 27);

}  // namespace molvex
