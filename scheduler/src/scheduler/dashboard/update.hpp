// The snapshot the dashboard feed sends every 100 ms while a browser watches: cluster
// counts, one row per worker, what is new since the previous snapshot (task-stream events,
// scheduler and client spans, time-series points) and the per-prefix progress rows.
//
// Built on the scheduler thread (update_loop.hpp), turned into its compact JSON text on the
// dashboard's threads, once per update however many browsers are connected.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scheduler/observability/progress.hpp"
#include "core/records/task_records.hpp"

namespace molvex::dashboard {

struct DashboardStatus {
  uint64_t workers = 0;
  uint64_t clients = 0;
  uint64_t tasks = 0;
  uint64_t tasks_processing = 0;
  uint64_t tasks_memory = 0;
  uint64_t tasks_waiting = 0;
  uint64_t memory_total = 0;
  // The workers' memory together, each machine of in-process workers counted once.
  uint64_t workers_memory_total = 0;
  std::optional<std::string> cloud;
  std::optional<std::string> region;
  uint64_t error_log_count = 0;
};

// The unsigned heartbeat figures that follow "bytes_received", in feed order.
#define MOLVEX_DASHBOARD_WORKER_TAIL(X)                                                         \
  X(send_count) X(wire_bytes_sent) X(send_queue_ns) X(send_write_queue_ns) X(compress_ns)       \
  X(recv_wire_ns) X(recv_queue_ns) X(decompress_ns) X(serialize_ns) X(deserialize_ns)           \
  X(exec_call_ns) X(waiting_count) X(inbound_in_flight_bytes) X(transfer_send_serialized_bytes) \
  X(transfer_send_compressed_bytes) X(spill_serialized_bytes) X(spill_compressed_bytes)         \
  X(unspill_current_compressed_bytes) X(unspill_decompressed_bytes) X(transient_memory_bytes)   \
  X(allocator_arena_bytes) X(allocator_allocated_bytes) X(allocator_free_bytes)                 \
  X(allocator_mmap_bytes) X(allocator_releasable_top_bytes)

// The heartbeat rates (bytes per second), in feed order.
#define MOLVEX_DASHBOARD_WORKER_RATES(X)                                                      \
  X(send_bandwidth) X(recv_bandwidth) X(external_send_bandwidth) X(external_recv_bandwidth)   \
  X(logical_send_bandwidth) X(logical_recv_bandwidth) X(spill_bandwidth) X(unspill_bandwidth) \
  X(device_write_bandwidth) X(device_read_bandwidth)

struct DashboardWorkerRow {
  std::string address;
  std::optional<std::string> instance_type;
  uint64_t nthreads = 0;
  double cpu_percent = 0.0;
  uint64_t memory_used = 0;
  uint64_t memory_total = 0;
  double gil_wait_pct = 0.0;
#define MOLVEX_DW_RATE(n) double n = 0.0;
  MOLVEX_DASHBOARD_WORKER_RATES(MOLVEX_DW_RATE)
#undef MOLVEX_DW_RATE
  uint64_t tasks_processing = 0;
  uint64_t tasks_in_memory = 0;
  double occupancy = 0.0;
  uint64_t spilled_bytes = 0;
  uint64_t cumulative_spill_bytes = 0;
  uint64_t cumulative_unspill_bytes = 0;
  uint64_t cumulative_spill_compressed_bytes = 0;
  uint64_t cumulative_unspill_compressed_bytes = 0;
  uint64_t cumulative_spill_write_ns = 0;
  uint64_t cumulative_unspill_read_ns = 0;
  bool paused = false;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
#define MOLVEX_DW_TAIL(n) uint64_t n = 0;
  MOLVEX_DASHBOARD_WORKER_TAIL(MOLVEX_DW_TAIL)
#undef MOLVEX_DW_TAIL
};

struct TaskStreamRow {
  std::string key;
  std::string worker;
  uint64_t thread_id = 0;
  std::vector<Startstop> startstops;
  bool erred = false;
  std::optional<std::string> exception_text;
};

// A span of the scheduler ("scheduler." taken off) or of a client ("client." taken off).
struct StreamRow {
  std::string name;
  uint64_t start_ns = 0;
  uint64_t stop_ns = 0;
  std::optional<uint64_t> trace_id;  // client rows only
  std::optional<uint64_t> count;
  std::vector<std::string> keys;     // client rows only
  std::vector<std::pair<std::string, std::string>> metadata;
};

// The 14 scheduler timing counters, in feed order.
inline constexpr size_t kTimingCounters = 14;
inline constexpr const char* kTimingKeys[kTimingCounters] = {
    "busy_ns",      "sender_busy_ns", "graph_ns",      "finished_ns",       "metrics_ns",
    "place_ns",     "heartbeat_ns",   "client_telemetry_ns", "release_ns", "query_ns",
    "observability_ns", "other_ns",   "queue_outbound_ns", "dashboard_update_ns"};

struct SchedulerMetricsPoint {
  uint64_t timestamp_ns = 0;
  double cpu_percent = 0.0;
  uint64_t memory_bytes = 0;
  uint64_t timing_ns[kTimingCounters] = {};  // increases since the previous point
  uint64_t tasks_completed = 0;
  uint64_t ready_tasks = 0;
};

struct ActiveClientPhaseRow {
  std::string client;
  std::string name;
  uint64_t start_ns = 0;
  uint64_t trace_id = 0;
  std::optional<std::string> key;
  std::vector<std::pair<std::string, std::string>> metadata;
};

struct DashboardUpdate {
  DashboardStatus status;
  std::vector<DashboardWorkerRow> workers;
  std::vector<TaskStreamRow> task_stream;
  std::vector<StreamRow> scheduler_stream;
  std::vector<StreamRow> client_stream;
  std::vector<SchedulerMetricsPoint> scheduler_timeseries;
  std::vector<ClientMetricsPoint> client_timeseries;
  std::optional<ClientMetricsPoint> latest_client_metric;
  std::vector<ActiveClientPhaseRow> active_client_phases;
  std::vector<observability::PrefixProgress> prefixes;
  uint64_t graph_generation = 0;

  // The whole update as one compact JSON object (every text escaped, invalid UTF-8 replaced).
  std::string to_json() const;
};

// One published update and its JSON text, made on first use by whichever session sends it
// first and shared by the others.
class PublishedUpdate {
 public:
  explicit PublishedUpdate(DashboardUpdate u) : update_(std::move(u)) {}
  const DashboardUpdate& update() const noexcept { return update_; }
  const std::string& json() const {
    std::call_once(once_, [this] { json_ = update_.to_json(); });
    return json_;
  }

 private:
  DashboardUpdate update_;
  mutable std::once_flag once_;
  mutable std::string json_;
};

}  // namespace molvex::dashboard
