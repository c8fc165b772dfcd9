// The scheduler's orders and queries to a worker (`WorkerMessage`), its notices and results for a client
// (`ClientMessage`), its answers to state queries (`SchedulerQueryResponse`), and the data requests between
// workers (`WorkerDataMessage`). Variant order and field order are the wire order; never reorder them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/messages/observability_codec.hpp"
#include "core/records/shared.hpp"
#include "core/records/task_records.hpp"
#include "core/types/task_key.hpp"
#include "core/values/serialized_value.hpp"
#include "core/wire/wire.hpp"

namespace molvex::worker_msg {

// The fields of ComputeTaskSpec in the same order.
struct ComputeTask {
  TaskKey key;
  Priority priority;
  wire::SharedBytes run_spec;
  SharedKeys dependencies;
  TraceContext trace_ctx;
  std::vector<TaskKey> release_on_complete;

  static ComputeTask from_record(ComputeTaskSpec order) {
    return {std::move(order.key),          order.priority,   std::move(order.run_spec), std::move(order.dependencies),
            order.trace_ctx, std::move(order.release_on_complete)};
  }
  ComputeTaskSpec to_record() && {
    return {std::move(key), priority, std::move(run_spec), std::move(dependencies), trace_ctx,
            std::move(release_on_complete)};
  }
  ComputeTaskSpec to_record() const& { return ComputeTask(*this).to_record(); }
  friend bool operator==(const ComputeTask&, const ComputeTask&) = default;
};
BOOST_DESCRIBE_STRUCT(ComputeTask, (), (key, priority, run_spec, dependencies, trace_ctx, release_on_complete))

struct ComputeTasks {
  std::vector<ComputeTaskSpec> tasks;
  friend bool operator==(const ComputeTasks&, const ComputeTasks&) = default;
};
BOOST_DESCRIBE_STRUCT(ComputeTasks, (), (tasks))

struct CancelCompute {
  TaskKey key;
  friend bool operator==(const CancelCompute&, const CancelCompute&) = default;
};
BOOST_DESCRIBE_STRUCT(CancelCompute, (), (key))

struct FreeKeys {
  std::vector<TaskKey> keys;
  friend bool operator==(const FreeKeys&, const FreeKeys&) = default;
};
BOOST_DESCRIBE_STRUCT(FreeKeys, (), (keys))

// Send the values of `keys` for the client `for_client` to the scheduler.
struct GetData {
  std::vector<TaskKey> keys;
  ClientId for_client;
  friend bool operator==(const GetData&, const GetData&) = default;
};
BOOST_DESCRIBE_STRUCT(GetData, (), (keys, for_client))

struct Close {
  std::string reason;
  friend bool operator==(const Close&, const Close&) = default;
};
BOOST_DESCRIBE_STRUCT(Close, (), (reason))

struct ClearState {
  friend bool operator==(const ClearState&, const ClearState&) = default;
};
BOOST_DESCRIBE_STRUCT(ClearState, (), ())

// Push the values of `keys` to `to_worker`.
struct SendData {
  std::vector<TaskKey> keys;
  WorkerAddress to_worker;
  friend bool operator==(const SendData&, const SendData&) = default;
};
BOOST_DESCRIBE_STRUCT(SendData, (), (keys, to_worker))

// Values arriving at a worker, each with its size in bytes. `from_worker` is the sending worker's
// address, or "client:" followed by the client id for scattered values.
struct ReceiveData {
  std::vector<std::tuple<TaskKey, SerializedValue, int64_t>> keys;
  std::string from_worker;
  uint64_t send_start_ns = 0;
  uint64_t write_start_ns = 0;
  friend bool operator==(const ReceiveData&, const ReceiveData&) = default;
};
BOOST_DESCRIBE_STRUCT(ReceiveData, (), (keys, from_worker, send_start_ns, write_start_ns))

// `min_level` is the position of the level in LogLevel; values above 4 read as 4.
struct QueryLogs {
  uint64_t query_id = 0;
  std::optional<uint8_t> min_level;
  std::optional<std::string> target_contains;
  std::optional<uint64_t> since_ns;
  uint64_t limit = 0;
  friend bool operator==(const QueryLogs&, const QueryLogs&) = default;
};
BOOST_DESCRIBE_STRUCT(QueryLogs, (), (query_id, min_level, target_contains, since_ns, limit))

struct QuerySpans {
  uint64_t query_id = 0;
  SpanFilter filter;
  friend bool operator==(const QuerySpans&, const QuerySpans&) = default;
};
BOOST_DESCRIBE_STRUCT(QuerySpans, (), (query_id, filter))

}  // namespace molvex::worker_msg

namespace molvex::client_msg {

struct KeyInMemory {
  TaskKey key;
  friend bool operator==(const KeyInMemory&, const KeyInMemory&) = default;
};
BOOST_DESCRIBE_STRUCT(KeyInMemory, (), (key))

struct KeysInMemory {
  std::vector<TaskKey> keys;
  friend bool operator==(const KeysInMemory&, const KeysInMemory&) = default;
};
BOOST_DESCRIBE_STRUCT(KeysInMemory, (), (keys))

// The pickled exception, or the bytes of a failure text for scattered data.
struct TaskErred {
  TaskKey key;
  wire::SharedBytes exception;
  friend bool operator==(const TaskErred&, const TaskErred&) = default;
};
BOOST_DESCRIBE_STRUCT(TaskErred, (), (key, exception))

struct TaskResult {
  TaskKey key;
  SerializedValue value;
  friend bool operator==(const TaskResult&, const TaskResult&) = default;
};
BOOST_DESCRIBE_STRUCT(TaskResult, (), (key, value))

struct TaskResults {
  std::vector<std::pair<TaskKey, SerializedValue>> results;
  friend bool operator==(const TaskResults&, const TaskResults&) = default;
};
BOOST_DESCRIBE_STRUCT(TaskResults, (), (results))

struct SubmissionIngested {
  uint64_t submission_id = 0;
  friend bool operator==(const SubmissionIngested&, const SubmissionIngested&) = default;
};
BOOST_DESCRIBE_STRUCT(SubmissionIngested, (), (submission_id))

struct RestartComplete {
  uint64_t request_id = 0;
  friend bool operator==(const RestartComplete&, const RestartComplete&) = default;
};
BOOST_DESCRIBE_STRUCT(RestartComplete, (), (request_id))

struct ClusterRestarted {
  friend bool operator==(const ClusterRestarted&, const ClusterRestarted&) = default;
};
BOOST_DESCRIBE_STRUCT(ClusterRestarted, (), ())

// `exception` is a pickled exception, or UTF-8 failure text when `fallback` is set.
struct SubmissionFailed {
  uint64_t submission_id = 0;
  wire::SharedBytes exception;
  bool fallback = false;
  friend bool operator==(const SubmissionFailed&, const SubmissionFailed&) = default;
};
BOOST_DESCRIBE_STRUCT(SubmissionFailed, (), (submission_id, exception, fallback))

}  // namespace molvex::client_msg

namespace molvex::query_resp {

// `state` is the name of the task's state, absent when the scheduler has no such task.
struct TaskState {
  uint64_t query_id = 0;
  TaskKey key;
  std::optional<std::string> state;
  friend bool operator==(const TaskState&, const TaskState&) = default;
};
BOOST_DESCRIBE_STRUCT(TaskState, (), (query_id, key, state))

struct AllTaskStates {
  uint64_t query_id = 0;
  std::vector<std::pair<TaskKey, std::string>> states;
  friend bool operator==(const AllTaskStates&, const AllTaskStates&) = default;
};
BOOST_DESCRIBE_STRUCT(AllTaskStates, (), (query_id, states))

struct DumpState {
  uint64_t query_id = 0;
  std::string dump;
  friend bool operator==(const DumpState&, const DumpState&) = default;
};
BOOST_DESCRIBE_STRUCT(DumpState, (), (query_id, dump))

struct SchedulerState {
  uint64_t query_id = 0;
  SchedulerStateInfo state;
  friend bool operator==(const SchedulerState&, const SchedulerState&) = default;
};
BOOST_DESCRIBE_STRUCT(SchedulerState, (), (query_id, state))

}  // namespace molvex::query_resp

namespace molvex::peer_msg {

struct GetData {
  std::vector<TaskKey> keys;
  friend bool operator==(const GetData&, const GetData&) = default;
};
BOOST_DESCRIBE_STRUCT(GetData, (), (keys))

// The serialised bytes of each requested value found; missing keys have no entry.
struct GetDataResponse {
  std::unordered_map<TaskKey, wire::SharedBytes, TaskKeyHash, TaskKeyEq> data;
  friend bool operator==(const GetDataResponse&, const GetDataResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(GetDataResponse, (), (data))

}  // namespace molvex::peer_msg

namespace molvex {

using WorkerMessageVariant =
    std::variant<worker_msg::ComputeTask, worker_msg::ComputeTasks, worker_msg::CancelCompute, worker_msg::FreeKeys,
                 worker_msg::GetData, worker_msg::Close, worker_msg::ClearState, worker_msg::SendData,
                 worker_msg::ReceiveData, worker_msg::QueryLogs, worker_msg::QuerySpans>;

// The 11 messages to a worker.
struct WorkerMessage : WorkerMessageVariant {
  using variant_type = WorkerMessageVariant;
  using variant_type::variant_type;
  using variant_type::operator=;
  WorkerMessage() = default;
  const variant_type& variant() const noexcept { return *this; }
  variant_type& variant() noexcept { return *this; }
};
static_assert(std::variant_size_v<WorkerMessageVariant> == 11);

using ClientMessageVariant =
    std::variant<client_msg::KeyInMemory, client_msg::KeysInMemory, client_msg::TaskErred, client_msg::TaskResult,
                 client_msg::TaskResults, client_msg::SubmissionIngested, client_msg::RestartComplete,
                 client_msg::ClusterRestarted, client_msg::SubmissionFailed>;

// The 9 messages to a client.
struct ClientMessage : ClientMessageVariant {
  using variant_type = ClientMessageVariant;
  using variant_type::variant_type;
  using variant_type::operator=;
  ClientMessage() = default;
  const variant_type& variant() const noexcept { return *this; }
  variant_type& variant() noexcept { return *this; }
};
static_assert(std::variant_size_v<ClientMessageVariant> == 9);

using SchedulerQueryResponseVariant = std::variant<query_resp::TaskState, query_resp::AllTaskStates,
                                                   query_resp::DumpState, query_resp::SchedulerState>;

// The 4 answers to a client's state queries.
struct SchedulerQueryResponse : SchedulerQueryResponseVariant {
  using variant_type = SchedulerQueryResponseVariant;
  using variant_type::variant_type;
  using variant_type::operator=;
  SchedulerQueryResponse() = default;
  const variant_type& variant() const noexcept { return *this; }
  variant_type& variant() noexcept { return *this; }
  // The query id every answer repeats.
  uint64_t query_id() const noexcept {
    return std::visit([](const auto& r) { return r.query_id; }, variant());
  }
};
static_assert(std::variant_size_v<SchedulerQueryResponseVariant> == 4);

using WorkerDataMessageVariant = std::variant<peer_msg::GetData, peer_msg::GetDataResponse>;

// Data requests between workers.
struct WorkerDataMessage : WorkerDataMessageVariant {
  using variant_type = WorkerDataMessageVariant;
  using variant_type::variant_type;
  using variant_type::operator=;
  WorkerDataMessage() = default;
  const variant_type& variant() const noexcept { return *this; }
  variant_type& variant() noexcept { return *this; }
};
static_assert(std::variant_size_v<WorkerDataMessageVariant> == 2);

}  // namespace molvex
