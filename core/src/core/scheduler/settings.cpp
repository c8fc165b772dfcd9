/*
 * Fills a struct of typed settings from the configuration table, turning some zeros into empty
 * optionals. Reading and warning are separate steps that share no state. from_config logs nothing
 * itself, and warn_rejected looks up the raw texts again and changes no setting.
 */
#include "core/scheduler/settings.hpp"

#include "core/config/config.hpp"
#include "core/logs/log.hpp"
#include "core/metrics/metrics.hpp"
#include "core/types/debug_text.hpp"

namespace molvex::scheduler {

namespace {

// Zero switches a time-out off.
std::optional<std::chrono::nanoseconds> unless_zero(config::Duration d) {
  // A negative duration counts as off too, so a time-out returned here is above zero.
  if (d <= config::Duration::zero()) return std::nullopt;
  return d;
}

}  // namespace

SchedulerSettings SchedulerSettings::from_config() {
  // Numeric and bool members have no initialisers, so each stays indeterminate until assigned
  // below.
  SchedulerSettings s;
  s.event_log_capacity = config::event_log_capacity();
  s.speculate_depth = config::speculate_depth();
  s.speculate_dependent_limit = config::speculate_dependent_limit();
  const uint64_t credit = config::transfer_credit_count();
  // 0 becomes none, meaning no limit, while 5 stays 5.
  s.transfer_credit_count = credit == 0 ? std::nullopt : std::optional<uint64_t>(credit);
  s.rootish_multiplier = config::rootish_multiplier();
  s.rootish_min_multiplier = config::rootish_min_multiplier();
  s.rootish_unknown_multiplier = config::rootish_unknown_multiplier();
  s.rootish_target_backlog_secs = config::rootish_target_backlog_secs();
  s.rootish_gate_fraction = config::rootish_gate_fraction();
  s.senddata_max_keys = config::senddata_max_keys();
  s.senddata_max_bytes = config::senddata_max_bytes();
  s.spill_fraction = config::spill_fraction();
  s.detailed_timers = detailed_timers_enabled();
  s.transfer_timeout = unless_zero(config::transfer_timeout());
  s.worker_send_timeout = unless_zero(config::worker_send_timeout());
  s.core = config::scheduler_core();
  // Zero is kept as zero here, unlike the two time-outs above.
  s.dashboard_header_timeout = config::http_header_timeout();
  s.dashboard_max_sessions = config::dashboard_max_connections();
  return s;
}

void SchedulerSettings::warn_rejected() {
  // The 8 is message text only and must follow the table's default by hand.
  if (auto raw = config::raw("MOLVEX_SPECULATE_DEPTH"); raw.rejected)
    MOLVEX_WARN("molvex_core::scheduler::state", "MOLVEX_SPECULATE_DEPTH={} is not a valid usize; using default {}",
                debug_quoted(raw.text), 8);
  // The 0 printed here reads as no limit.
  if (auto raw = config::raw("MOLVEX_TRANSFER_CREDIT_COUNT"); raw.rejected)
    MOLVEX_WARN("molvex_core::scheduler::state",
                "MOLVEX_TRANSFER_CREDIT_COUNT={} is not a valid usize; using default {}", debug_quoted(raw.text), 0);
}

}  // namespace molvex::scheduler
