// The calls the message handlers make into root-task queuing and speculative placement,
// kept in one place.
#pragma once

#include "core/scheduler/state.hpp"

namespace molvex::scheduler {

// Offers every worker queued root tasks.
inline void maybe_release_queued_hook(SchedulerState& st, Recommendations& recs) { st.maybe_release_queued(recs); }

// Offers one worker queued root tasks; only worth calling while something is queued.
// `refill`: how many tasks the worker has just finished (see pull_for_worker).
inline void pull_for_worker_hook(SchedulerState& st, const WorkerAddress& worker, Recommendations& recs,
                                 uint64_t refill = 0) {
  if (!st.queued.empty()) st.pull_for_worker(worker, st.all_paused_for(worker), recs, refill);
}

// The worker dropped its replica of the key.
inline void speculative_release_hook(SchedulerState& st, const TaskKey& key, const WorkerAddress& worker,
                                     Recommendations& recs, ClientOutbox& clients, WorkerOutbox& workers) {
  st.process_speculative_release(key, worker, recs, clients, workers);
}

}  // namespace molvex::scheduler
