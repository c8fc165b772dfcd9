/*
 * Caches the detailed-metrics setting in a function-local static, initialised on the first call.
 */
#include "core/metrics/metrics.hpp"

#include "core/config/config.hpp"

namespace molvex {

bool detailed_timers_enabled() noexcept {
  static const bool enabled = config::detailed_metrics();
  return enabled;
}

}  // namespace molvex
