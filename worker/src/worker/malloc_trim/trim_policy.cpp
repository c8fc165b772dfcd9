/*
 * Decides on each tick whether to collect and whether to trim, from the given figures and three
 * remembered times. Collection and trim are rate-limited separately, so one tick may ask for both.
 */
#include "worker/malloc_trim/trim_policy.hpp"

namespace molvex::worker {

std::string_view to_string(TrimReason r) noexcept { return r == TrimReason::Pressure ? "pressure" : "idle"; }

TrimDecision TrimPolicy::decide(const TrimInputs& in, Clock::time_point now) {
  TrimDecision d;
  // The first request is due at once, as there is no earlier time to measure from.
  auto due = [&](const std::optional<Clock::time_point>& last) { return !last || now - *last >= s_.interval; };

  if (in.pressure_or_paused && s_.gc_on_pressure && due(last_gc_)) {
    last_gc_ = now;
    d.collect_garbage = true;
  }

  bool quiet = in.idle && !in.busy_io && in.inbound_in_flight_bytes == 0;
  if (!quiet) {
    quiet_since_.reset();
  } else if (!quiet_since_) {
    quiet_since_ = now;
  }
  // Zero on the tick that starts the spell; one busy tick restarts the count.
  auto quiet_for = quiet && now > *quiet_since_ ? now - *quiet_since_ : Clock::duration::zero();

  std::optional<TrimReason> reason;
  // This pressure path skips the free-memory and excess thresholds that the automatic path below
  // must meet.
  if (s_.trim_on_spill && in.pressure_or_paused) {
    reason = TrimReason::Pressure;
  } else if (in.free_bytes >= s_.min_free_bytes && s_.trim_auto) {
    uint64_t accounted =
        in.allocated_bytes > UINT64_MAX - in.mmap_bytes ? UINT64_MAX : in.allocated_bytes + in.mmap_bytes;
    uint64_t excess = in.rss_bytes > accounted ? in.rss_bytes - accounted : 0;
    if (excess >= s_.min_rss_excess_bytes) {
      if (in.pressure_or_paused) {
        reason = TrimReason::Pressure;
      } else if (quiet && quiet_for >= s_.idle) {
        reason = TrimReason::Idle;
      }
    }
  }
  if (reason && due(last_trim_)) {
    last_trim_ = now;
    d.trim = reason;
  }
  return d;
}

}  // namespace molvex::worker
