/*
 * Leaves the state untouched; the cast only silences an unused-parameter warning.
 */
#include "lib/aggregate_metrics_seam.hpp"

namespace molvex::service {

void update_aggregate_metrics_seam(scheduler::SchedulerState& st) { (void)st; }

}  // namespace molvex::service
