// The records that describe one task or one result as it passes between
// client, scheduler and workers, the client's telemetry records, the
// output-key fingerprint and the rows of the scheduler's state answers.
// Field order is wire order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/shared.hpp"
#include "core/types/task_key.hpp"
#include "core/values/serialized_value.hpp"
#include "core/wire/wire.hpp"

namespace molvex {

// Links timing spans across processes: the trace and the span under which
// the receiving side records its own spans.
struct TraceContext {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  friend bool operator==(const TraceContext&, const TraceContext&) = default;
};
BOOST_DESCRIBE_STRUCT(TraceContext, (), (trace_id, span_id))

using SharedKeys = Shared<std::vector<TaskKey>>;

// One task as a client submits it.
struct TaskSpec {
  TaskKey key;
  wire::SharedBytes run_spec;
  std::vector<TaskKey> dependencies;
  Priority priority;
  // Worker addresses the task is restricted to; absent means any worker.
  std::optional<std::vector<WorkerAddress>> worker_restrictions;
  TraceContext trace_ctx;
  friend bool operator==(const TaskSpec&, const TaskSpec&) = default;
};
BOOST_DESCRIBE_STRUCT(TaskSpec, (), (key, run_spec, dependencies, priority, worker_restrictions, trace_ctx))

// The order to compute one task; note the priority comes second here.
struct ComputeTaskSpec {
  TaskKey key;
  Priority priority;
  wire::SharedBytes run_spec;
  // The same list the scheduler keeps for the task, shared rather than copied.
  SharedKeys dependencies;
  TraceContext trace_ctx;
  // Dependencies the worker may drop right after computing this task, in
  // dependency-list order.
  std::vector<TaskKey> release_on_complete;
  friend bool operator==(const ComputeTaskSpec&, const ComputeTaskSpec&) = default;
};
BOOST_DESCRIBE_STRUCT(ComputeTaskSpec, (), (key, priority, run_spec, dependencies, trace_ctx, release_on_complete))

enum class StartstopAction : uint8_t { Compute, Deserialize, Transfer, Disk, Erred };
BOOST_DESCRIBE_ENUM(StartstopAction, Compute, Deserialize, Transfer, Disk, Erred)
inline constexpr size_t kStartstopActionCount = 5;

// One timed interval of a finished task.
struct Startstop {
  StartstopAction action = StartstopAction::Compute;
  uint64_t start_ns = 0;
  uint64_t stop_ns = 0;
  friend bool operator==(const Startstop&, const Startstop&) = default;
};
BOOST_DESCRIBE_STRUCT(Startstop, (), (action, start_ns, stop_ns))

// One finished task in a worker's report.
struct TaskFinishedSpec {
  TaskKey key;
  int64_t nbytes = 0;
  TraceContext trace_ctx;
  uint64_t thread_id = 0;
  std::vector<Startstop> startstops;
  // Keys whose values the worker released when the task finished.
  std::vector<TaskKey> released_keys;
  friend bool operator==(const TaskFinishedSpec&, const TaskFinishedSpec&) = default;
};
BOOST_DESCRIBE_STRUCT(TaskFinishedSpec, (), (key, nbytes, trace_ctx, thread_id, startstops, released_keys))

// One value a client scatters.
struct ScatterDataSpec {
  TaskKey key;
  SerializedValue value;
  int64_t nbytes = 0;
  friend bool operator==(const ScatterDataSpec&, const ScatterDataSpec&) = default;
};
BOOST_DESCRIBE_STRUCT(ScatterDataSpec, (), (key, value, nbytes))

// One value a worker sends for a client through the scheduler.
struct DataForClientSpec {
  TaskKey key;
  SerializedValue value;
  ClientId client;
  TraceContext trace_ctx;
  friend bool operator==(const DataForClientSpec&, const DataForClientSpec&) = default;
};
BOOST_DESCRIBE_STRUCT(DataForClientSpec, (), (key, value, client, trace_ctx))

// Count and FNV-1a 64 digest of an ordered list of output keys.
struct OutputKeyFingerprint {
  uint64_t count = 0;
  uint64_t digest = 0;
  friend bool operator==(const OutputKeyFingerprint&, const OutputKeyFingerprint&) = default;
};
BOOST_DESCRIBE_STRUCT(OutputKeyFingerprint, (), (count, digest))

inline constexpr uint64_t kFnv64OffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnv64Prime = 0x100000001b3ull;

// Each key feeds its byte length (eight little-endian bytes) and then its
// bytes, so ["ab"] and ["a", "b"] differ; the order of the keys matters.
OutputKeyFingerprint output_key_fingerprint(std::span<const TaskKey> keys) noexcept;
OutputKeyFingerprint output_key_fingerprint(std::span<const std::string_view> keys) noexcept;

// "expression output-key fingerprint mismatch: client requested {:?}, scheduler derived {:?}; falling back"
std::string fingerprint_mismatch_text(const OutputKeyFingerprint& client, const OutputKeyFingerprint& scheduler);

// One telemetry event of a client.
struct ClientEventWire {
  std::string kind;
  std::optional<TaskKey> key;
  std::vector<std::pair<std::string, std::string>> metadata;
  friend bool operator==(const ClientEventWire&, const ClientEventWire&) = default;
};
BOOST_DESCRIBE_STRUCT(ClientEventWire, (), (kind, key, metadata))

// One resource sample of a client process.
struct ClientMetricsPoint {
  uint64_t timestamp_ns = 0;
  double cpu_percent = 0.0;
  uint64_t memory_bytes = 0;
  friend bool operator==(const ClientMetricsPoint&, const ClientMetricsPoint&) = default;
};
BOOST_DESCRIBE_STRUCT(ClientMetricsPoint, (), (timestamp_ns, cpu_percent, memory_bytes))

// {"timestamp_ns":5,"cpu_percent":12.5,"memory_bytes":1024}; a non-finite
// cpu_percent is null.
std::string to_json(const ClientMetricsPoint& p);

// One task row of the scheduler's state answer.
struct TaskStateInfo {
  TaskKey key;
  std::string state;
  std::vector<ClientId> who_wants;
  std::vector<WorkerAddress> who_has;
  std::vector<TaskKey> waiters;
  std::vector<TaskKey> dependencies;
  std::vector<TaskKey> dependents;
  std::optional<WorkerAddress> processing_on;
  int64_t nbytes = 0;
  friend bool operator==(const TaskStateInfo&, const TaskStateInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(TaskStateInfo, (),
                      (key, state, who_wants, who_has, waiters, dependencies, dependents, processing_on, nbytes))

// One worker row of the scheduler's state answer.
struct WorkerStateInfo {
  WorkerAddress address;
  std::vector<TaskKey> processing;
  std::vector<TaskKey> has_what;
  uint64_t nthreads = 0;
  double cpu_percent = 0.0;
  uint64_t memory_total = 0;
  uint64_t memory_used = 0;
  uint64_t data_count = 0;
  uint64_t spilled_count = 0;
  uint64_t spilled_bytes = 0;
  uint64_t executing_count = 0;
  // Seconds since the latest heartbeat; 0 when the clock reads earlier.
  double last_seen_secs = 0.0;
  friend bool operator==(const WorkerStateInfo&, const WorkerStateInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(WorkerStateInfo, (),
                      (address, processing, has_what, nthreads, cpu_percent, memory_total, memory_used, data_count,
                       spilled_count, spilled_bytes, executing_count, last_seen_secs))

// Seconds from `arrival_ns` to `now_ns`, 0 when `now_ns` is earlier.
double seconds_since(uint64_t arrival_ns, uint64_t now_ns) noexcept;

// The scheduler's state answer.
struct SchedulerStateInfo {
  std::vector<TaskStateInfo> tasks;
  std::vector<WorkerStateInfo> workers;
  uint64_t n_workers = 0;
  uint64_t total_threads = 0;
  uint64_t total_memory = 0;
  friend bool operator==(const SchedulerStateInfo&, const SchedulerStateInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(SchedulerStateInfo, (), (tasks, workers, n_workers, total_threads, total_memory))

}  // namespace molvex
