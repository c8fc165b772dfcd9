/*
 * Sends held transfers, expires transfer leases and, when enabled and due, publishes a diagnostic
 * snapshot of the scheduler. One call does this in that order and returns the messages of the
 * first two steps merged. The tick counters are shared by the whole process and are only read
 * here, for the liveness line of the snapshot.
 */
#include "scheduler/service/leases.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/logs/capture.hpp"
#include "core/scheduler/reports.hpp"
#include "comm/server/inbound_counters.hpp"
#include "scheduler/summary/stall.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::service {

TickCounters& tick_counters() {
  static TickCounters c;
  return c;
}

std::string liveness_line(const TickCounters& c, uint64_t now) {
  return fmt::format(
      "scheduler_liveness: tick_tasks_started={} tick_tasks_ended={} ticks={} tick_weak_exits={} last_tick_age={}\n",
      c.tasks_started.load(), c.tasks_ended.load(), c.ticks.load(), c.weak_exits.load(),
      comm::counter_age(c.last_tick_ns.load(), now));
}

// Scheduler-wide tables are checked first, then the workers one by one until the first with
// something pending. Any entry in the task table counts, whatever its state.
bool work_outstanding(const scheduler::SchedulerState& st) {
  const auto& m = st.model();
  if (!m.tasks.empty() || !m.queued.empty() || !m.pending_transfers.empty() || m.total_pending_bytes > 0) return true;
  return std::any_of(m.workers.begin(), m.workers.end(), [](const auto& entry) {
    const auto& w = entry.second;
    return !w.processing.empty() || w.pending_in > 0 || w.pending_count != 0 || !w.outbound.empty();
  });
}

std::string stall_snapshot_text(const scheduler::SchedulerState& st) {
  return scheduler::stall_snapshot(st) + liveness_line(tick_counters(), now_ns()) + comm::scheduler_inbound_line();
}

namespace {

void maybe_publish_stall_snapshot(const scheduler::SchedulerState& st) {
  if (!summary::stall_enabled()) return;
  // The claim comes before the text is built, so a refused call skips that work.
  if (!summary::claim_stall_publication(logs::wall_clock_ns())) return;
  const bool active = work_outstanding(st);
  std::string text = stall_snapshot_text(st);
  summary::publish_stall_snapshot(summary::StallSnapshot{std::move(text), logs::wall_clock_ns(), active});
}

}  // namespace

std::string lease_timeout_reason(std::chrono::nanoseconds timeout) {
  // A negative timeout becomes 0; the cast alone would make it a huge one.
  return scheduler::lease_timeout_reason(static_cast<uint64_t>(std::max<int64_t>(timeout.count(), 0)));
}

scheduler::Outboxes expire_pending_transfer_leases(scheduler::SchedulerState& st,
                                                   std::optional<std::chrono::nanoseconds> timeout) {
  scheduler::Outboxes out = st.send_held_transfers();
  // Stays empty when the caller gives no timeout, which leaves the choice to
  // expire_transfer_leases.
  std::optional<uint64_t> timeout_ns;
  if (timeout) timeout_ns = static_cast<uint64_t>(timeout->count());
  scheduler::Outboxes expired = st.expire_transfer_leases(timeout_ns, kLeaseScanIntervalNs);
  out.clients.merge(std::move(expired.clients));
  out.workers.merge(std::move(expired.workers));
  // Placed last so that the snapshot shows the state after both steps.
  maybe_publish_stall_snapshot(st);
  return out;
}

}  // namespace molvex::service
