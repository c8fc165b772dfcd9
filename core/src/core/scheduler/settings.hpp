// What a scheduler is configured with, as typed values: read from the configuration table
// once, where the scheduler is built, and held by the state machine from then on. Tests build
// a scheduler with the values they need instead of changing the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace molvex::scheduler {

struct SchedulerSettings {
  uint64_t event_log_capacity;
  // How far down a chain dependents are assigned ahead (0: not at all), and the number of
  // dependents from which a task's are no longer followed.
  uint64_t speculate_depth;
  uint64_t speculate_dependent_limit;
  std::optional<uint64_t> transfer_credit_count;  // none: no limit
  // Root tasks a worker may hold per thread, and the gate on its memory.
  double rootish_multiplier;
  double rootish_min_multiplier;
  double rootish_unknown_multiplier;
  double rootish_target_backlog_secs;
  double rootish_gate_fraction;
  // The bounds of one merged SendData order.
  uint64_t senddata_max_keys;
  uint64_t senddata_max_bytes;
  // The share of a worker's memory limit past which it spills.
  double spill_fraction;
  // Time each single transition of the hot pairs too.
  bool detailed_timers;
  // A worker-to-worker transfer lease outlives this and is failed; none: leases never expire.
  std::optional<std::chrono::nanoseconds> transfer_timeout;
  // A send to a worker taking longer removes the worker; none: sends wait as long as they take.
  std::optional<std::chrono::nanoseconds> worker_send_timeout;
  // The core the scheduler's loop thread is pinned to, as the user wrote it; none: not pinned.
  std::optional<std::string> core;
  // The dashboard's wait for a request's header, and the sessions it serves at once.
  std::chrono::nanoseconds dashboard_header_timeout;
  uint64_t dashboard_max_sessions;

  // Every value from the configuration table.
  static SchedulerSettings from_config();
  // Logs the values the table rejected for the speculation depth and the transfer credit
  // (the host does so once, where its log capture is in place).
  static void warn_rejected();
};

}  // namespace molvex::scheduler
