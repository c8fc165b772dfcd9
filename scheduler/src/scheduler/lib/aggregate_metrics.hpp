// The cluster-wide gauges of the scheduler's metrics, recomputed from the worker records, the
// pending transfers and the per-prefix task counts after every heartbeat and when the
// cluster goes idle. The console summary, the metrics span and the stall detector read them
// from their own threads without a lock.
#pragma once

#include "core/scheduler/state.hpp"

namespace molvex::service {

// Overwrites every gauge; nothing carries over from one call to the next.
void update_aggregate_metrics(const scheduler::SchedulerState& st);

}  // namespace molvex::service
