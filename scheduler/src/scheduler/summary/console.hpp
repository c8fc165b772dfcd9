// Process-wide pieces shared by the console reports: the scheduler's address text, the
// counters they read, and line output to standard error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/metrics/metrics.hpp"

namespace molvex::summary {

// The listen address the console reports show; replaced by each scheduler of the process
// once its listeners are bound. "unknown" until the first one.
void set_scheduler_address(std::string address);
std::string scheduler_address();

// Writes `line` to standard error with one write call, so that lines of other threads
// never land inside it. Short writes and interruptions are retried.
void write_stderr_line(std::string_view line);

// Wall-clock nanoseconds since the Unix epoch, 0 before it.
uint64_t wall_now_ns() noexcept;
// Monotonic nanoseconds.
uint64_t monotonic_now_ns() noexcept;

// One reading of the scheduler counters the console reports use (of each timer its
// nanosecond total).
struct SummaryCounters {
  uint64_t tasks_completed = 0;
  uint64_t transfer_failures = 0;
  uint64_t busy_ns = 0;
  uint64_t sender_busy_ns = 0;
  uint64_t finished_ns = 0;
  uint64_t graph_ns = 0;
  uint64_t transitions_ns = 0;
  uint64_t place_ns = 0;
  uint64_t metrics_ns = 0;
  uint64_t heartbeat_ns = 0;
  uint64_t client_telemetry_ns = 0;
  uint64_t release_ns = 0;
  uint64_t query_ns = 0;
  uint64_t observability_ns = 0;
  uint64_t other_ns = 0;
  uint64_t queue_outbound_ns = 0;
  uint64_t dashboard_update_ns = 0;
  uint64_t workers = 0;
  uint64_t paused = 0;
  uint64_t mem_used = 0;
  uint64_t mem_limit = 0;
  uint64_t waiting = 0;
  uint64_t processing = 0;
  uint64_t memory = 0;
  uint64_t tasks_failed = 0;
  uint64_t exec_ns = 0;
  uint64_t worker_threads = 0;
  uint64_t disk_read_ns = 0;
  uint64_t disk_write_ns = 0;
  uint64_t spill_fsync_ns = 0;
  uint64_t spill_bytes = 0;
  uint64_t spill_count = 0;
  uint64_t unspill_bytes = 0;
  uint64_t unspill_count = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_recv = 0;
  uint64_t send_count = 0;
  uint64_t send_ns = 0;
  uint64_t pending_transfers = 0;
  uint64_t pending_transfer_bytes = 0;

  static SummaryCounters read(const SchedulerMetrics& m) noexcept;
};

// "memory=" with the used bytes, and the limit with the share when there is one.
std::string memory_text(uint64_t mem_used, uint64_t mem_limit);

}  // namespace molvex::summary
