// Transfer orders whose lease outlived the transfer time-out fail as a TransferFailed from
// their destination would, so that their data is fetched from another holder or recomputed.
#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/scheduler/state.hpp"

namespace molvex::scheduler {

std::string lease_timeout_reason(uint64_t timeout_ns) {
  return fmt::format("transfer timed out after {:.3f}s without DataReceived or TransferFailed",
                     std::chrono::duration<double>(std::chrono::nanoseconds(timeout_ns)).count());
}

Outboxes SchedulerState::expire_transfer_leases(std::optional<uint64_t> timeout_ns, uint64_t scan_interval_ns) {
  Outboxes out;
  const uint64_t now = clock.span_ns();
  const uint64_t since = now > last_lease_sweep_ns ? now - last_lease_sweep_ns : 0;
  if (last_lease_sweep_ns != 0 && since < scan_interval_ns) return out;
  last_lease_sweep_ns = now;
  if (!timeout_ns || transfer_leases.empty()) return out;
  const uint64_t limit = *timeout_ns;

  // (source, destination) -> keys, in the order first met.
  std::vector<std::pair<std::pair<WorkerAddress, WorkerAddress>, std::vector<TaskKey>>> groups;
  std::vector<TransferKey> orphans;
  for (const auto& [pair, started] : transfer_leases) {
    const uint64_t age = now > started ? now - started : 0;
    if (age < limit) continue;
    auto pending = pending_transfers.find(pair);
    if (pending == pending_transfers.end()) {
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
  for (const auto& pair : orphans) transfer_leases.erase(pair);
  if (groups.empty()) return out;
  const std::string reason = lease_timeout_reason(limit);
  for (auto& [route, keys] : groups) {
    Outboxes r = handle_transfer_failed(keys, route.first, route.second, reason);
    out.clients.merge(std::move(r.clients));
    out.workers.merge(std::move(r.workers));
  }
  return out;
}

}  // namespace molvex::scheduler
