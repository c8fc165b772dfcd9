// The one way for tests and benchmarks past the scheduler machine's door: writing the model
// directly and running single steps of the machine, for fixtures that need a state no event
// sequence reaches cheaply and for tests of those steps. Product code never links the
// target that carries this header.
#pragma once

#include <utility>

#include "core/scheduler/state.hpp"
#include "core/scheduler/test_access.hpp"

namespace molvex::scheduler {

struct SchedulerTestAccess {
  static SchedulerModel& model(SchedulerState& st) noexcept { return st; }

  explicit SchedulerTestAccess(SchedulerState& st) noexcept : st_(st) {}

#define MOLVEX_SCHEDULER_STEP(name)                           \
  template <class... A>                                       \
  decltype(auto) name(A&&... a) {                             \
    return st_.name(std::forward<A>(a)...);                   \
  }
  MOLVEX_SCHEDULER_STEP(transitions)
  MOLVEX_SCHEDULER_STEP(set_task_state)
  MOLVEX_SCHEDULER_STEP(count_in_state)
  MOLVEX_SCHEDULER_STEP(get_or_create_prefix)
  MOLVEX_SCHEDULER_STEP(refresh_idle)
  MOLVEX_SCHEDULER_STEP(add_processing)
  MOLVEX_SCHEDULER_STEP(erase_processing)
  MOLVEX_SCHEDULER_STEP(update_rootish_slots)
  MOLVEX_SCHEDULER_STEP(push_queued)
  MOLVEX_SCHEDULER_STEP(discard_queued)
  MOLVEX_SCHEDULER_STEP(pull_for_worker)
  MOLVEX_SCHEDULER_STEP(maybe_release_queued)
  MOLVEX_SCHEDULER_STEP(decide_worker)
  MOLVEX_SCHEDULER_STEP(forget_task)
  MOLVEX_SCHEDULER_STEP(issue_or_defer_send)
  MOLVEX_SCHEDULER_STEP(drop_pending_transfer)
  MOLVEX_SCHEDULER_STEP(process_speculative_release)
#undef MOLVEX_SCHEDULER_STEP

 private:
  SchedulerState& st_;
};

inline SchedulerModel& writable_model(SchedulerState& st) noexcept { return SchedulerTestAccess::model(st); }
// The machine's single steps: machine_steps(st).transitions(recs), ...
inline SchedulerTestAccess machine_steps(SchedulerState& st) noexcept { return SchedulerTestAccess(st); }

}  // namespace molvex::scheduler
