// "/workers" and "/workers/{address}": the scheduler's view of its workers, and the
// per-worker row that "/progress" reuses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scheduler/observability/request.hpp"
#include "core/scheduler/state.hpp"

namespace molvex::observability {

using scheduler::SchedulerState;
using scheduler::SchedWorkerState;

// Beyond this many keys in a worker's two sets, per-prefix breakdowns and full sorts are
// skipped: a report must not cost time in proportion to one huge worker.
inline constexpr size_t kBreakdownLimit = 50000;

struct PrefixCounts {
  uint64_t processing = 0;
  uint64_t memory = 0;
};

struct WorkerProgress {
  std::string address;
  double cpu_percent = 0.0;
  uint64_t memory_bytes = 0;
  uint64_t managed_memory_bytes = 0;
  uint64_t data_count = 0;
  uint64_t processing = 0;
  uint64_t in_memory = 0;
  double occupancy = 0.0;
  int64_t bytes_produced = 0;
  int64_t bytes_received = 0;
  int64_t bytes_sent = 0;
  uint64_t tasks_with_data = 0;
  uint64_t spilled_count = 0;
  uint64_t spilled_bytes = 0;
  uint64_t spill_count = 0;
  uint64_t spill_write_ns = 0;
  uint64_t unspill_count = 0;
  uint64_t unspill_bytes = 0;
  uint64_t unspill_read_ns = 0;
  uint64_t ready_count = 0;
  uint64_t executing_count = 0;
  uint64_t waiting_on_disk_count = 0;
  uint64_t waiting_count = 0;
  bool paused = false;
  bool active_io = false;
  uint64_t inbound_in_flight_bytes = 0;
  uint64_t transfer_send_serialized_bytes = 0;
  uint64_t transfer_send_compressed_bytes = 0;
  uint64_t spill_serialized_bytes = 0;
  uint64_t spill_compressed_bytes = 0;
  uint64_t unspill_current_compressed_bytes = 0;
  uint64_t unspill_decompressed_bytes = 0;
  uint64_t transient_memory_bytes = 0;
  uint64_t allocator_arena_bytes = 0;
  uint64_t allocator_allocated_bytes = 0;
  uint64_t allocator_free_bytes = 0;
  uint64_t allocator_mmap_bytes = 0;
  uint64_t allocator_releasable_top_bytes = 0;
  std::optional<uint64_t> memory_limit;
  // Member order of the JSON object is not defined.
  std::vector<std::pair<std::string, PrefixCounts>> prefixes;
  bool prefixes_truncated = false;

  // Adds every numeric field of `row` (not the address, flags, memory limit or prefixes).
  void add_numbers(const WorkerProgress& row);
  void write_json(JsonWriter& w) const;
};

WorkerProgress worker_progress(const SchedWorkerState& worker);

struct WorkerListReport final : Report {
  uint64_t timestamp_ms = 0;
  std::vector<std::string> idle;
  std::vector<WorkerProgress> workers;
  void write_json(JsonWriter& w) const override;
};

struct WorkerTaskRow {
  std::string key;
  std::string_view state;
  int64_t nbytes = 0;
  uint64_t n_dependencies = 0;
  uint64_t n_dependents = 0;
  double duration_avg = -1.0;
  void write_json(JsonWriter& w) const;
};

// One task of a list labelled `label` ("Processing", "Memory", "Erred"), which stands in
// for the state when the key has left the task table.
WorkerTaskRow worker_task_row(const SchedulerState& state, std::string_view key, std::string_view label);

struct WorkerDetailReport final : Report {
  uint64_t timestamp_ms = 0;
  WorkerProgress worker;
  uint64_t processing_total = 0;
  uint64_t in_memory_total = 0;
  uint64_t erred_total = 0;
  std::vector<WorkerTaskRow> processing, in_memory, erred;
  void write_json(JsonWriter& w) const override;
};

std::unique_ptr<WorkerListReport> compute_workers(const SchedulerState& state);
// Null when `address` names no registered worker.
std::unique_ptr<WorkerDetailReport> compute_worker_detail(const SchedulerState& state, std::string_view address,
                                                          uint64_t limit);

}  // namespace molvex::observability
