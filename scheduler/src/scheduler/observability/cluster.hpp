// "/cluster": the headline counters of the live scheduler, one pass over the task table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "scheduler/observability/request.hpp"
#include "core/scheduler/state.hpp"

namespace molvex::observability {

using scheduler::SchedulerState;

struct ClusterReport final : Report {
  uint64_t timestamp_ms = 0;
  std::optional<std::string> molvex_version;  // filled on the HTTP side from the versions map
  uint64_t tasks_total = 0;
  uint64_t tasks_released = 0;
  uint64_t tasks_waiting = 0;
  uint64_t tasks_processing = 0;
  uint64_t tasks_memory = 0;
  uint64_t tasks_erred = 0;
  uint64_t tasks_queued = 0;
  uint64_t workers_total = 0;
  uint64_t workers_idle = 0;
  uint64_t clients_total = 0;
  uint64_t total_threads = 0;
  double total_occupancy = 0.0;
  uint64_t pending_transfers = 0;
  int64_t pending_transfer_bytes = 0;
  uint64_t transfer_failures = 0;
  uint64_t event_log_total = 0;
  uint64_t tasks_submitted = 0;
  uint64_t tasks_completed = 0;
  uint64_t tasks_failed = 0;

  void write_json(JsonWriter& w) const override;
};

std::unique_ptr<ClusterReport> compute_cluster(const SchedulerState& state);

// Wall-clock milliseconds since the Unix epoch (0 before it): every report's first key.
uint64_t report_timestamp_ms() noexcept;

}  // namespace molvex::observability
