// Placement cost estimates; see placement_objective.hpp.
#include "core/scheduler/placement_objective.hpp"

#include <algorithm>
#include <cmath>

namespace molvex::scheduler {

namespace {
constexpr double kDefaultBandwidth = 2e8;         // bytes per second
constexpr double kMinMeasuredBytes = 10'000'000;  // below this, a measured rate is noise
// This is 2^63, as the largest int64_t has no exact double. Hence to_i64 compares with >=: a
// double equal to it would already overflow the cast.
constexpr double kI64Max = 9.2233720368547758e18;

int64_t max0(int64_t v) { return v > 0 ? v : 0; }
// Clamps instead of wrapping, so a huge reported counter cannot turn negative.
int64_t capped(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                         : static_cast<int64_t>(v);
}
// Truncated towards zero, saturating; not-a-number gives `nan`.
int64_t to_i64(double x, int64_t nan) {
  // Tested first because both range checks are false for not-a-number, which would then reach the
  // cast.
  if (std::isnan(x)) return nan;
  if (x >= kI64Max) return std::numeric_limits<int64_t>::max();
  if (x <= -kI64Max) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}
}  // namespace

// Never falls below the default, so callers can divide by the result.
double network_bandwidth(const SchedWorkerState& w) {
  const auto& h = w.heartbeat;
  if (static_cast<double>(h.bytes_received) >= kMinMeasuredBytes && h.recv_bandwidth >= kDefaultBandwidth)
    return h.recv_bandwidth;
  return kDefaultBandwidth;
}

// Time spent in fsync counts as writing. 40 MB spilled in 0.1 s gives 4e8 bytes per second. Unlike
// the network rate, a measured value below the default is used as it is.
double disk_write_bandwidth(const SchedWorkerState& w) {
  const auto& h = w.heartbeat;
  const double ns = static_cast<double>(h.spill_write_ns) + static_cast<double>(h.spill_fsync_ns);
  if (ns != 0.0 && static_cast<double>(h.cumulative_spill_bytes) >= kMinMeasuredBytes)
    return static_cast<double>(h.cumulative_spill_bytes) / (ns / 1e9);
  return kDefaultBandwidth;
}

// The zero check on the time keeps the division finite; until enough has been read back, the
// default applies.
double disk_read_bandwidth(const SchedWorkerState& w) {
  const auto& h = w.heartbeat;
  if (static_cast<double>(h.unspill_bytes) >= kMinMeasuredBytes && h.unspill_read_ns != 0)
    return static_cast<double>(h.unspill_bytes) / (static_cast<double>(h.unspill_read_ns) / 1e9);
  return kDefaultBandwidth;
}

double spill_threshold(const SchedWorkerState& w, double spill_fraction) {
  return static_cast<double>(w.memory_limit.value_or(0)) * spill_fraction;
}

// A worker without a memory limit is never over, even though its threshold computes to 0. Holding
// exactly the threshold is not over it either.
bool over_spill_threshold(const SchedWorkerState& w, double spill_fraction) {
  return w.memory_limit.value_or(0) > 0 && spill_threshold(w, spill_fraction) < static_cast<double>(w.held_bytes);
}

// Counts that may have drifted below zero are taken as zero, so they cannot hide bytes that are
// really held.
int64_t tracked_bytes(const SchedWorkerState& w) {
  int64_t t = sat_add_i64(max0(w.pending_in), max0(w.outbound_bytes));
  t = sat_add_i64(t, w.held_bytes);
  return sat_add_i64(t, max0(w.expected_bytes));
}

// Takes the larger of the reported and the tracked figure, as the heartbeat can lag behind the
// bookkeeping, then adds what the process uses beyond its managed memory. Managed 4 GB, tracked 5
// GB and process 6 GB give 5 + (6 - 4) = 7 GB.
int64_t projected_memory(const SchedWorkerState& w) {
  const int64_t managed = capped(w.heartbeat.managed_memory_bytes);
  const int64_t process = capped(w.heartbeat.memory_bytes);
  return sat_add_i64(std::max(managed, tracked_bytes(w)), max0(process - managed));
}

// Spreads the cost of moving a widely used input over its dependents. Up to 5 dependents give 1, 6
// give 6, 7 give 7, and 8 or more give 8.
double share_divisor(const TaskState& dep) {
  const size_t n = dep.dependents.size();
  return n >= 6 ? static_cast<double>(std::min<size_t>(n, 8)) : 1.0;
}

// Mean size of the prefix's outputs now in memory, in whole bytes: 1000 bytes over 3 tasks give
// 333. Zero means nothing is known yet.
int64_t expected_output_bytes(const SchedulerState& st, const TaskState& ts) {
  if (ts.prefix_id >= st.model().prefixes.size()) return 0;
  const PrefixState& p = st.model().prefixes[ts.prefix_id];
  const uint32_t in_memory = p.state_counts[static_cast<size_t>(S::Memory)];
  return in_memory == 0 ? 0 : p.bytes_in_memory / static_cast<int64_t>(in_memory);
}

namespace {
// Freed once the task has run: its only dependent is the task, and no client wants it.
bool freed_by_task(const TaskState& dep) { return dep.dependents.size() == 1 && dep.who_wants.empty(); }
}  // namespace

// The rows point into the task table, so they hold only while its entries stay in place. A
// dependency without an entry gets no row.
void build_dependency_rows(const SchedulerState& st, const TaskState& ts, DependencyRows& out) {
  out.clear();
  for (const auto& d : ts.dependencies) {
    auto it = st.model().tasks.find(d);
    if (it == st.model().tasks.end()) continue;
    const TaskState& dep = it->second;
    if (freed_by_task(dep)) out.freed_bytes = sat_add_i64(out.freed_bytes, dep.nbytes);
    DependencyRow row;
    row.dep = &dep;
    row.nbytes = dep.nbytes;
    // An empty input still gets a row: decide_worker reads its holders from there, and
    // worker_objective checks it for a pending transfer.
    if (dep.nbytes >= 1) {
      row.divisor = share_divisor(dep);
      bool any = false, all_over = true;
      double best = 0.0;
      for (const auto& h : dep.who_has) {
        const SchedWorkerState* hw = st.model().workers.find(h);
        if (!hw) continue;
        any = true;
        // One registered holder that is not over its threshold is enough to treat the input as
        // served from memory, so the disk rate is dropped and the search stops.
        if (!over_spill_threshold(*hw, st.model().settings.spill_fraction)) {
          all_over = false;
          break;
        }
        best = std::max(best, disk_read_bandwidth(*hw));
      }
      if (any && all_over && best > 0.0) row.disk_bandwidth = best;
    }
    out.rows.push_back(row);
  }
}

// The new build number outdates the stamps, so old per-worker sums need no wiping; at() resets
// each one when it is first touched.
void PlacementAggregate::clear(const SchedulerState& st) {
  total_bytes = 0;
  total_share_bytes = 0.0;
  total_disk_time = 0.0;
  freed_bytes = 0;
  holders.clear();
  st_ = &st;
  ++build_;
  if (by_position_.size() < st.model().workers.size()) {
    by_position_.resize(st.model().workers.size());
    stamp_.resize(st.model().workers.size(), 0);
  }
}

// Null means the worker has no part in the inputs of this build. The stamp check keeps sums of an
// earlier build from being read.
const PlacementAggregate::Holder* PlacementAggregate::find(const WorkerAddress& address) const {
  if (!st_ || holders.empty()) return nullptr;
  const size_t pos = st_->model().workers.index_of(address);
  return pos < stamp_.size() && stamp_[pos] == build_ ? &by_position_[pos] : nullptr;
}

// The first touch in a build also lists the position in `holders`, which decide_worker uses as
// candidates.
PlacementAggregate::Holder& PlacementAggregate::at(uint32_t position) {
  Holder& h = by_position_[position];
  if (stamp_[position] != build_) {
    stamp_[position] = build_;
    h = Holder{};
    holders.push_back(position);
  }
  return h;
}

// Sums the inputs once, along with each worker's own part. Costing a worker is then one lookup and
// a subtraction instead of a walk over a wide task's dependencies.
void build_aggregate(const SchedulerState& st, const TaskState& ts, PlacementAggregate& out) {
  out.clear(st);
  const size_t n_workers = st.model().workers.size();
  for (const auto& d : ts.dependencies) {
    auto it = st.model().tasks.find(d);
    if (it == st.model().tasks.end()) continue;
    const TaskState& dep = it->second;
    if (freed_by_task(dep)) out.freed_bytes = sat_add_i64(out.freed_bytes, dep.nbytes);
    if (dep.nbytes < 1) continue;
    out.total_bytes = sat_add_i64(out.total_bytes, dep.nbytes);
    const double share = static_cast<double>(dep.nbytes) / share_divisor(dep);
    // Positions of the registered holders, then of the worker computing it when that one
    // does not hold it: only registered workers are ever candidates.
    std::vector<uint32_t>& positions = out.input_positions;
    positions.clear();
    bool in_memory = false;
    double disk = 0.0;
    for (const auto& h : dep.who_has) {
      const size_t pos = st.model().workers.index_of(h);
      if (pos >= n_workers) continue;
      positions.push_back(static_cast<uint32_t>(pos));
      const SchedWorkerState& hw = st.model().workers.at(pos).second;
      if (over_spill_threshold(hw, st.model().settings.spill_fraction))
        disk = std::max(disk, disk_read_bandwidth(hw));
      else
        in_memory = true;
    }
    // Splits `positions`: entries before this index hold the value, and one after it is still
    // computing it.
    const size_t holders = positions.size();
    // Skipped when the computing worker is already a holder, or its bytes would be counted twice.
    if (dep.processing_on && !dep.who_has.contains(*dep.processing_on)) {
      const size_t pos = st.model().workers.index_of(*dep.processing_on);
      if (pos < n_workers) positions.push_back(static_cast<uint32_t>(pos));
    }
    for (uint32_t pos : positions) {
      PlacementAggregate::Holder& held = out.at(pos);
      held.held_bytes = sat_add_i64(held.held_bytes, dep.nbytes);
    }
    // Also taken when no registered worker holds the input, as `disk` is then still 0 and could
    // not be divided by.
    if (in_memory || disk <= 0.0) {
      out.total_share_bytes += share;
      for (uint32_t pos : positions) out.at(pos).share_bytes += share;
    } else {
      // Read back from disk: only the holders have it.
      const double t = share / disk;
      out.total_disk_time += t;
      for (size_t i = 0; i < holders; ++i) out.at(positions[i]).disk_time += t;
    }
  }
}

// Adds up what `w` would have to fetch. Inputs it holds, is computing or is already being sent
// cost no new transfer, but the last kind sets `pending` so that the queue is still charged.
PlacementCost worker_objective(const SchedulerState& st, const SchedWorkerState& w, const DependencyRows& rows,
                               int64_t expected, int64_t freed) {
  int64_t bytes = 0;
  double seconds = 0.0;
  bool pending = false;
  const double net = network_bandwidth(w);
  for (const auto& row : rows.rows) {
    const TaskState& dep = *row.dep;
    if (!w.has_what.empty() && w.has_what.contains(dep.key)) continue;
    if (dep.processing_on && *dep.processing_on == w.address) continue;
    if (!st.model().pending_transfers.empty() && st.model().pending_transfers.contains(TransferKey{dep.key, w.address})) {
      pending = true;
      continue;
    }
    if (row.nbytes <= 0) continue;
    double bw = net;
    // The slower of network and disk sets the pace of the fetch.
    if (row.disk_bandwidth && *row.disk_bandwidth < bw) bw = *row.disk_bandwidth;
    bytes = sat_add_i64(bytes, row.nbytes);
    // Only the time is shared out, not the bytes: 400 MB at 2e8 bytes per second takes 2 s, and 8
    // dependents make that 0.25 s, yet all 400 MB count as arriving.
    seconds += static_cast<double>(row.nbytes) / bw / row.divisor;
  }
  return objective_tail(w, st.model().settings.spill_fraction, bytes, pending, expected, freed, seconds);
}

PlacementCost worker_objective_aggregate(const SchedulerState& st, const SchedWorkerState& w,
                                         const PlacementAggregate& agg, int64_t expected) {
  const PlacementAggregate::Holder* h = agg.find(w.address);
  const PlacementAggregate::Holder none;
  // A worker with no part in the inputs has nothing subtracted and pays for the full totals.
  if (!h) h = &none;
  const int64_t bytes = sat_sub_i64(agg.total_bytes, h->held_bytes);
  const double seconds = sat_sub(agg.total_disk_time, h->disk_time) +
                         sat_sub(agg.total_share_bytes, h->share_bytes) / network_bandwidth(w);
  return objective_tail(w, st.model().settings.spill_fraction, bytes, false, expected, agg.freed_bytes, seconds);
}

PlacementCost objective_tail(const SchedWorkerState& w, double fraction, int64_t bytes, bool pending,
                             int64_t expected, int64_t freed, double seconds) {
  // Can be negative, when running the task frees more than it brings in.
  const int64_t new_bytes = sat_sub_i64(sat_add_i64(bytes, expected), freed);
  double penalty = 0.0;
  const uint64_t limit = w.memory_limit.value_or(0);
  if (limit > 0) {
    const int64_t threshold = to_i64(spill_threshold(w, fraction), 0);
    const int64_t projected = projected_memory(w);
    const int64_t after = sat_sub_i64(sat_add_i64(projected, new_bytes), threshold);
    const int64_t now = sat_sub_i64(projected, threshold);
    const int64_t added = after - now;
    if (added > 0) {
      const double l = static_cast<double>(limit);
      const double over = std::max(0.0, static_cast<double>(projected) - l * fraction);
      // The factor starts at 1 and grows with the overshoot, up to 10. With a limit of 10 GB, a
      // fraction of 0.6 and 8 GB projected, it is 1 + 3 * 2 / 10 = 1.6.
      penalty = static_cast<double>(added) / disk_write_bandwidth(w) * std::min(10.0, 1.0 + 3.0 * over / l);
    }
  }
  const double net = network_bandwidth(w);
  const double queue = static_cast<double>(max0(sat_add_i64(max0(w.pending_in), w.outbound_bytes))) / net;
  // With bytes to fetch, the task waits for its own transfers behind those queued at the worker.
  // With only pending ones it waits for the queue alone, and with neither it pays nothing.
  const double transfer = bytes != 0 ? seconds + queue : (pending ? queue : 0.0);
  // Needs at least one thread, which decide_worker checks beforehand. The sum is in seconds and is
  // returned in whole microseconds, so 0.25 s becomes 250000.
  const double total = penalty + w.occupancy / static_cast<double>(w.nthreads) + transfer;
  // A worker without threads, or figures that make no sense, must never look cheapest.
  return {to_i64(total * 1e6, std::numeric_limits<int64_t>::max()), w.held_bytes};
}

}  // namespace molvex::scheduler
