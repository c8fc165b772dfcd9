/*
 * Sweeps the table of transfer leases and reports overdue ones to the scheduler state as failed. A
 * sweep is throttled by a time kept in that state, sorts what it finds into orphans and groups by
 * route, and only then changes anything. Each group becomes one handle_transfer_failed call, and
 * the resulting messages are merged into the outboxes returned to the caller.
 */
#include "service/leases.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/aggregate_metrics_seam.hpp"

namespace molvex::service {

std::optional<config::Duration> transfer_timeout() {
  const config::Duration d = config::transfer_timeout();
  // Negative values are switched off along with 0, which matters because the sweep casts the count
  // to unsigned, where a negative one would become a huge limit.
  if (d <= config::Duration::zero()) return std::nullopt;
  return d;
}

std::string lease_timeout_reason(config::Duration timeout) {
  return fmt::format("transfer timed out after {:.3f}s without DataReceived or TransferFailed",
                     std::chrono::duration<double>(timeout).count());
}

scheduler::Outboxes expire_pending_transfer_leases(scheduler::SchedulerState& st,
                                                   std::optional<config::Duration> timeout) {
  scheduler::Outboxes out;
  const uint64_t now = st.clock.span_ns();
  const uint64_t since = now > st.last_lease_sweep_ns ? now - st.last_lease_sweep_ns : 0;
  // A last sweep of 0 means none has run yet, so the first call goes straight on.
  if (st.last_lease_sweep_ns != 0 && since < kLeaseScanIntervalNs) return out;
  // Noted even when expiry is off or there are no leases, so those calls use up the interval too.
  st.last_lease_sweep_ns = now;
  if (!timeout || st.transfer_leases.empty()) return out;
  const auto limit = static_cast<uint64_t>(timeout->count());

  // (source, destination) -> keys, in the order first met.
  std::vector<std::pair<std::pair<WorkerAddress, WorkerAddress>, std::vector<TaskKey>>> groups;
  std::vector<scheduler::TransferKey> orphans;
  for (const auto& [pair, started] : st.transfer_leases) {
    const uint64_t age = now > started ? now - started : 0;
    // A lease whose age equals the limit is already overdue.
    if (age < limit) continue;
    auto pending = st.pending_transfers.find(pair);
    if (pending == st.pending_transfers.end()) {
      // Nothing is waiting on this lease any more: keeping it would only have every later
      // scan find it again.
      orphans.push_back(pair);
      continue;
    }
    // The lease's key holds the task and the destination; the source comes from the pending entry.
    std::pair<WorkerAddress, WorkerAddress> route{pending->second.from_worker, pair.second};
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == route; });
    if (g == groups.end()) g = groups.insert(groups.end(), {std::move(route), {}});
    g->second.push_back(pair.first);
  }
  // Done after the loop, because erasing while iterating could invalidate the loop's iterator. The
  // failure handler is also called only once the scan is over.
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

void update_aggregate_metrics(const scheduler::SchedulerState& st) {
  update_aggregate_metrics_seam(const_cast<scheduler::SchedulerState&>(st));
}

}  // namespace molvex::service
