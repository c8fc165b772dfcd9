/*
 * Resets the scheduler, worker and Python metrics together and tells whether detailed timers are
 * on.
 */
#include "metrics/metrics.hpp"

#include "config/config.hpp"

namespace molvex {

void reset_metrics() noexcept {
  SCHEDULER_METRICS.reset();
  WORKER_METRICS.reset();
  PYTHON_METRICS.reset();
}

bool detailed_timers_enabled() noexcept {
  // Read on the first call; later changes to the setting are not seen.
  static const bool enabled = config::detailed_metrics();
  return enabled;
}

}  // namespace molvex
