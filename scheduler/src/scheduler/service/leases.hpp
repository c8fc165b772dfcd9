// Worker-to-worker transfers whose lease outlived the transfer time-out are failed, so that
// their data is fetched from another holder or recomputed; retries of failed transfers
// whose back-off has passed are sent. Runs after every inbound chunk
// and on every tick, at most one scan per 100 ms. The same step publishes the stall
// detector's snapshot (at most once per 5 s per process, only when the detector is on).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/scheduler/state.hpp"

namespace molvex::service {

inline constexpr uint64_t kLeaseScanIntervalNs = 100'000'000;

// Fails the overdue transfers; `timeout` none switches expiry off.
scheduler::Outboxes expire_pending_transfer_leases(scheduler::SchedulerState& st,
                                                   std::optional<std::chrono::nanoseconds> timeout);
inline scheduler::Outboxes expire_pending_transfer_leases(scheduler::SchedulerState& st) {
  return expire_pending_transfer_leases(st, st.model().settings.transfer_timeout);
}

// "transfer timed out after 1.500s without DataReceived or TransferFailed"
std::string lease_timeout_reason(std::chrono::nanoseconds timeout);

// Process-wide liveness of the scheduler ticks, shared by every scheduler of the process.
struct TickCounters {
  std::atomic<uint64_t> tasks_started{0};
  std::atomic<uint64_t> tasks_ended{0};
  std::atomic<uint64_t> ticks{0};
  std::atomic<uint64_t> weak_exits{0};
  std::atomic<uint64_t> last_tick_ns{0};  // now_ns of the latest tick; 0 before the first
};
TickCounters& tick_counters();

// "scheduler_liveness: tick_tasks_started=N ... last_tick_age=A\n" at `now_ns`.
std::string liveness_line(const TickCounters& counters, uint64_t now_ns);

// Whether the scheduler still has work it should be making progress on: tasks, queued roots,
// pending transfers, or a worker with tasks, incoming transfers or deferred transfer orders.
bool work_outstanding(const scheduler::SchedulerState& st);

// The stall snapshot's text: the state's diagnosis, the tick liveness line, the inbound line.
std::string stall_snapshot_text(const scheduler::SchedulerState& st);

}  // namespace molvex::service
