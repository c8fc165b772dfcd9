// Worker-to-worker transfers whose lease outlived the transfer time-out are failed, so that
// their data is fetched from another holder or recomputed. Runs after every inbound chunk
// and on every tick, at most one scan per 100 ms.
#pragma once

#include <cstdint>
#include <optional>

#include "config/config.hpp"
#include "scheduler/state.hpp"

namespace molvex::service {

inline constexpr uint64_t kLeaseScanIntervalNs = 100'000'000;

// The transfer time-out of the settings; none (expiry off) when set to 0.
std::optional<config::Duration> transfer_timeout();

// Fails the overdue transfers; `timeout` none switches expiry off.
scheduler::Outboxes expire_pending_transfer_leases(scheduler::SchedulerState& st,
                                                   std::optional<config::Duration> timeout);
inline scheduler::Outboxes expire_pending_transfer_leases(scheduler::SchedulerState& st) {
  return expire_pending_transfer_leases(st, transfer_timeout());
}

// "transfer timed out after 1.500s without DataReceived or TransferFailed"
std::string lease_timeout_reason(config::Duration timeout);

// The cluster-wide gauges, recomputed from the workers, the pending transfers and the prefixes.
void update_aggregate_metrics(const scheduler::SchedulerState& st);

}  // namespace molvex::service
