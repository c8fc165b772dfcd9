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

bool work_outstanding(const scheduler::SchedulerState& st) {
  if (!st.tasks.empty() || !st.queued.empty() || !st.pending_transfers.empty() || st.total_pending_bytes > 0)
    return true;
  return std::any_of(st.workers.begin(), st.workers.end(), [](const auto& entry) {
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
  if (!summary::claim_stall_publication(logs::wall_clock_ns())) return;
  const bool active = work_outstanding(st);
  std::string text = stall_snapshot_text(st);
  summary::publish_stall_snapshot(summary::StallSnapshot{std::move(text), logs::wall_clock_ns(), active});
}

}  // namespace

std::optional<config::Duration> transfer_timeout() {
  const config::Duration d = config::transfer_timeout();
  if (d <= config::Duration::zero()) return std::nullopt;
  return d;
}

std::string lease_timeout_reason(config::Duration timeout) {
  return fmt::format("transfer timed out after {:.3f}s without DataReceived or TransferFailed",
                     std::chrono::duration<double>(timeout).count());
}

namespace {

scheduler::Outboxes expire_overdue(scheduler::SchedulerState& st, std::optional<config::Duration> timeout) {
  scheduler::Outboxes out;
  const uint64_t now = st.clock.span_ns();
  const uint64_t since = now > st.last_lease_sweep_ns ? now - st.last_lease_sweep_ns : 0;
  if (st.last_lease_sweep_ns != 0 && since < kLeaseScanIntervalNs) return out;
  st.last_lease_sweep_ns = now;
  if (!timeout || st.transfer_leases.empty()) return out;
  const auto limit = static_cast<uint64_t>(timeout->count());

  // (source, destination) -> keys, in the order first met.
  std::vector<std::pair<std::pair<WorkerAddress, WorkerAddress>, std::vector<TaskKey>>> groups;
  std::vector<scheduler::TransferKey> orphans;
  for (const auto& [pair, started] : st.transfer_leases) {
    const uint64_t age = now > started ? now - started : 0;
    if (age < limit) continue;
    auto pending = st.pending_transfers.find(pair);
    if (pending == st.pending_transfers.end()) {
      // Nothing is waiting on this lease any more: keeping it would only have every later
      // scan find it again.
      orphans.push_back(pair);
      continue;
    }
    std::pair<WorkerAddress, WorkerAddress> route{pending->second.from_worker, pair.second};
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == route; });
    if (g == groups.end()) g = groups.insert(groups.end(), {std::move(route), {}});
    g->second.push_back(pair.first);
  }
  for (const auto& pair : orphans) st.transfer_leases.erase(pair);
  if (groups.empty()) return out;
  const std::string reason = lease_timeout_reason(*timeout);
  for (auto& [route, keys] : groups) {
    scheduler::Outboxes r = st.handle_transfer_failed(keys, route.first, route.second, reason);
    out.clients.merge(std::move(r.clients));
    out.workers.merge(std::move(r.workers));
  }
  return out;
}

}  // namespace

scheduler::Outboxes expire_pending_transfer_leases(scheduler::SchedulerState& st,
                                                   std::optional<config::Duration> timeout) {
  scheduler::Outboxes out = st.send_held_transfers();
  scheduler::Outboxes expired = expire_overdue(st, timeout);
  out.clients.merge(std::move(expired.clients));
  out.workers.merge(std::move(expired.workers));
  maybe_publish_stall_snapshot(st);
  return out;
}

}  // namespace molvex::service
