/*
 * Takes a one-page summary of the scheduler and writes it as a flat JSON object. compute_cluster
 * walks the tasks once to count them by state, reads the other figures from container sizes,
 * running totals and metric counters, and returns a report that no longer depends on the state.
 * write_json then only formats those stored numbers. The timestamp helper is also used by the
 * backlog reports, so their times are on the same clock.
 */
#include "scheduler/observability/cluster.hpp"

#include <chrono>

#include "core/metrics/metrics.hpp"

namespace molvex::observability {

// Wall-clock time since the Unix epoch. A clock set before 1970 gives 0 instead of wrapping to a
// huge unsigned number.
uint64_t report_timestamp_ms() noexcept {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::unique_ptr<ClusterReport> compute_cluster(const SchedulerState& s) {
  auto r = std::make_unique<ClusterReport>();
  r->timestamp_ms = report_timestamp_ms();
  r->tasks_total = s.model().tasks.size();
  for (const auto& kv : s.model().tasks) {
    switch (kv.second.state) {
      case SchedulerTaskState::Released: ++r->tasks_released; break;
      case SchedulerTaskState::Waiting: ++r->tasks_waiting; break;
      case SchedulerTaskState::Processing: ++r->tasks_processing; break;
      case SchedulerTaskState::Memory: ++r->tasks_memory; break;
      case SchedulerTaskState::Erred: ++r->tasks_erred; break;
      // A task in any other state still counts in tasks_total, so the per-state counts can add up
      // to less.
      default: break;
    }
  }
  // The size of the global queue, counted apart from the per-state figures above.
  r->tasks_queued = s.model().queued.size();
  r->workers_total = s.model().workers.size();
  r->workers_idle = s.model().idle.size();
  r->clients_total = s.model().clients.size();
  r->total_threads = s.model().total_threads;
  r->total_occupancy = s.model().total_occupancy;
  r->pending_transfers = s.model().pending_transfers.size();
  // Summed as unsigned because signed overflow is undefined, while unsigned arithmetic wraps;
  // negative sizes still add up correctly after the cast back.
  uint64_t bytes = 0;  // two's-complement sum
  // A transfer counts once per send and at least once: 100 bytes with 3 sends add 300, with 0
  // sends 100.
  for (const auto& [k, p] : s.model().pending_transfers)
    bytes += static_cast<uint64_t>(p.nbytes) * (p.sends > 1 ? p.sends : 1);
  r->pending_transfer_bytes = static_cast<int64_t>(bytes);
  // Each counter is loaded separately, so counters that advance meanwhile may reflect slightly
  // different moments.
  r->transfer_failures = s.model().metrics->transfer_failures.load();
  r->event_log_total = s.model().event_log_total;
  r->tasks_submitted = s.model().metrics->tasks_submitted.load();
  r->tasks_completed = s.model().metrics->tasks_completed.load();
  r->tasks_failed = s.model().metrics->erred.load();
  return r;
}

void ClusterReport::write_json(JsonWriter& w) const {
  w.begin_object()
      .field_u64("timestamp_ms", timestamp_ms)
      .field_opt("molvex_version", molvex_version)
      .field_u64("tasks_total", tasks_total)
      .field_u64("tasks_released", tasks_released)
      .field_u64("tasks_waiting", tasks_waiting)
      .field_u64("tasks_processing", tasks_processing)
      .field_u64("tasks_memory", tasks_memory)
      .field_u64("tasks_erred", tasks_erred)
      .field_u64("tasks_queued", tasks_queued)
      .field_u64("workers_total", workers_total)
      .field_u64("workers_idle", workers_idle)
      .field_u64("clients_total", clients_total)
      .field_u64("total_threads", total_threads)
      .field_f64("total_occupancy", total_occupancy)
      .field_u64("pending_transfers", pending_transfers)
      .field_i64("pending_transfer_bytes", pending_transfer_bytes)
      .field_u64("transfer_failures", transfer_failures)
      .field_u64("event_log_total", event_log_total)
      .field_u64("tasks_submitted", tasks_submitted)
      .field_u64("tasks_completed", tasks_completed)
      .field_u64("tasks_failed", tasks_failed)
      .end_object();
}

}  // namespace molvex::observability
