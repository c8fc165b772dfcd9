// The estimated time before a ready task could finish its work on one worker: moving the
// inputs the worker lacks, waiting for transfers already headed to it, spilling what the
// placement would push past its spill threshold, and its backlog per thread. Pure reads.
//
// Two forms give the same kind of estimate: one row per input for narrow tasks, and totals
// built once per decision for wide ones, so that a candidate then costs a few lookups.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/scheduler/state.hpp"

namespace molvex::scheduler {

// (cost in microseconds, the worker's held bytes): lower is better, cost first. A cost that
// is not a number never reaches here: it is the largest cost.
struct PlacementCost {
  int64_t cost = 0;
  int64_t tie = 0;
  friend bool operator<(const PlacementCost& a, const PlacementCost& b) {
    return a.cost != b.cost ? a.cost < b.cost : a.tie < b.tie;
  }
  friend bool operator==(const PlacementCost&, const PlacementCost&) = default;
};

// ---- derived figures of one worker
double network_bandwidth(const SchedWorkerState& w);
double disk_write_bandwidth(const SchedWorkerState& w);
double disk_read_bandwidth(const SchedWorkerState& w);
// The bytes past which the worker spills, at the scheduler's spill fraction.
double spill_threshold(const SchedWorkerState& w, double spill_fraction);
bool over_spill_threshold(const SchedWorkerState& w, double spill_fraction);
int64_t tracked_bytes(const SchedWorkerState& w);
int64_t projected_memory(const SchedWorkerState& w);

// ---- per-task figures
// How many dependents share one transfer of an input.
double share_divisor(const TaskState& dep);
// The prefix's mean bytes per task in memory; 0 when none is.
int64_t expected_output_bytes(const SchedulerState& st, const TaskState& ts);

struct DependencyRow {
  std::optional<double> disk_bandwidth;  // the input can only be read back from disk
  const TaskState* dep = nullptr;
  int64_t nbytes = 0;
  double divisor = 1.0;
};

struct DependencyRows {
  std::vector<DependencyRow> rows;
  int64_t freed_bytes = 0;
  void clear() {
    rows.clear();
    freed_bytes = 0;
  }
};

// Totals over the inputs, and per registered worker what it holds or computes of them. The
// per-worker figures live at the worker's position in `workers`, so that building costs one
// position lookup per holder and a candidate one more, whatever the number of holders.
struct PlacementAggregate {
  struct Holder {
    int64_t held_bytes = 0;     // bytes of the inputs the worker holds or computes
    double share_bytes = 0.0;   // in-memory input bytes over their share divisors
    double disk_time = 0.0;     // read-back seconds of disk-only inputs
  };
  int64_t total_bytes = 0;
  double total_share_bytes = 0.0;
  double total_disk_time = 0.0;
  int64_t freed_bytes = 0;
  // Positions in `workers` with a figure, in the order first met.
  std::vector<uint32_t> holders;
  // Scratch of the build: the positions one input is held or computed at.
  std::vector<uint32_t> input_positions;

  void clear(const SchedulerState& st);
  // The worker's figures; none when it holds and computes none of the inputs.
  const Holder* find(const WorkerAddress& address) const;
  Holder& at(uint32_t position);

 private:
  const SchedulerState* st_ = nullptr;
  std::vector<Holder> by_position_;
  std::vector<uint64_t> stamp_;  // per position: the build that wrote its figures
  uint64_t build_ = 0;
};

// Refill `out` for the task (its storage is kept between decisions).
void build_dependency_rows(const SchedulerState& st, const TaskState& ts, DependencyRows& out);
void build_aggregate(const SchedulerState& st, const TaskState& ts, PlacementAggregate& out);

PlacementCost worker_objective(const SchedulerState& st, const SchedWorkerState& w, const DependencyRows& rows,
                               int64_t expected, int64_t freed);
PlacementCost worker_objective_aggregate(const SchedulerState& st, const SchedWorkerState& w,
                                         const PlacementAggregate& agg, int64_t expected);
PlacementCost objective_tail(const SchedWorkerState& w, double spill_fraction, int64_t bytes, bool pending,
                             int64_t expected, int64_t freed, double seconds);

}  // namespace molvex::scheduler
