// Seam: the scheduler-wide metric gauges recomputed after every heartbeat. The tick's area
// owns the real computation and replaces the body in aggregate_metrics_seam.cpp.
#pragma once

#include "scheduler/state.hpp"

namespace molvex::service {

void update_aggregate_metrics_seam(scheduler::SchedulerState& st);

}  // namespace molvex::service
