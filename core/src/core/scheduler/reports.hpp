// Read-only reports built from the scheduler model: the stall diagnosis, one task's row, the
// per-prefix transfer totals, the cluster's memory, and how many workers it should have.
#pragma once

#include <cstdint>
#include <string>

#include "core/records/task_records.hpp"
#include "core/records/worker_metrics.hpp"
#include "core/scheduler/state.hpp"

namespace molvex::scheduler {

// Why work may not be progressing, as lines of text each ending in a line break; every table
// and sample list stops at 12 entries.
std::string stall_snapshot(const SchedulerState& st);
TaskStateInfo task_to_info(const TaskState& task);
// Per task prefix: the transfer figures of the workers that left plus those present.
KeyMap<TransferPrefixMetrics> transfer_prefix_totals(const SchedulerState& st);
// Workers wanted: enough threads to finish the queued and running work in about five seconds,
// twice the workers when held data passes 60% of their memory, and fewer only by idle
// workers whose memory is not needed to keep twice the held data.
uint64_t adaptive_target(const SchedulerState& st);
// The memory of every worker together. Workers on the in-process transport share the
// scheduler's process and so its machine: those without a limit each registered the whole
// machine, which is counted once for all of them (and covers their limited neighbours).
// Networked workers are summed as they registered.
uint64_t cluster_memory_total(const SchedulerState& st);

// Adds every counter of `m` into `into`.
void add_prefix_metrics(TransferPrefixMetrics& into, const TransferPrefixMetrics& m);
void add_prefix_metrics(SpillPrefixMetrics& into, const SpillPrefixMetrics& m);

}  // namespace molvex::scheduler
