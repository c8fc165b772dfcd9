// The one way for tests and benchmarks to write the scheduler model directly: fixtures that
// need a state no event sequence reaches cheaply (a worker's heartbeat figures, prefix
// counts, hand-made tasks). Product code never links the target that carries this header.
#pragma once

#include "scheduler/state.hpp"

namespace molvex::scheduler {

struct SchedulerTestAccess {
  static SchedulerModel& model(SchedulerState& st) noexcept { return st; }
};

inline SchedulerModel& writable_model(SchedulerState& st) noexcept { return SchedulerTestAccess::model(st); }

}  // namespace molvex::scheduler
