// How many workers the cluster should have, for an outside scaler.
#include <algorithm>
#include <cmath>

#include "core/scheduler/reports.hpp"

namespace molvex::scheduler {

namespace {

// Turns the known work into a worker count. Queued and running tasks are weighted by the average
// duration of their prefix, the seconds become threads, and the threads become workers at the
// cluster's present ratio. Heavy memory use can raise the result, while a lower one is reached
// only by giving up idle workers whose capacity the held data can spare. The state is only read.
constexpr double kSecondsPerThread = 5.0;
constexpr double kUnknownDuration = 0.5;
constexpr double kMemoryPressure = 0.6;

// An id past the end, a negative average and NaN all give the fallback, since NaN fails `d >=
// 0.0`.
double prefix_duration(const SchedulerState& st, uint32_t prefix_id) {
  if (prefix_id >= st.model().prefixes.size()) return kUnknownDuration;
  const double d = st.model().prefixes[prefix_id].duration_avg;
  return d >= 0.0 ? d : kUnknownDuration;
}

// Converting an out-of-range double to an integer is undefined, so both ends are cut off first;
// the negated test also sends NaN to 0.
uint64_t to_count(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

uint64_t capacity_of(const SchedWorkerState& w) { return w.memory_limit ? *w.memory_limit : w.memory_total; }

}  // namespace

uint64_t adaptive_target(const SchedulerState& st) {
  uint64_t queued_tasks = 0;
  double queued_seconds = 0.0;
  for (uint32_t p = 0; p < st.model().prefixes.size(); ++p) {
    const auto& counts = st.model().prefixes[p].state_counts;
    const uint64_t q = uint64_t{counts[static_cast<size_t>(S::Queued)]} + counts[static_cast<size_t>(S::NoWorker)];
    queued_tasks += q;
    queued_seconds += static_cast<double>(q) * prefix_duration(st, p);
  }
  const uint64_t n_workers = st.model().workers.size();
  // Only an empty cluster counts these.
  if (n_workers == 0) {
    // Ready tasks that no worker could take are all in the ready index (checked one by one).
    for (const auto& k : st.model().ready_waiting) {
      auto it = st.model().tasks.find(k);
      if (it == st.model().tasks.end() || it->second.state != S::Waiting || !it->second.waiting_on.empty()) continue;
      ++queued_tasks;
      queued_seconds += prefix_duration(st, it->second.prefix_id);
    }
  }
  uint64_t running_tasks = 0;
  double running_seconds = 0.0;
  for (const auto& [address, w] : st.model().workers)
    for (const auto& k : w.processing) {
      auto it = st.model().tasks.find(k);
      // A task placed ahead of its inputs cannot run yet, so it adds no load.
      if (it == st.model().tasks.end() || !it->second.waiting_on.empty()) continue;
      ++running_tasks;
      running_seconds += prefix_duration(st, it->second.prefix_id);
    }
  // Thirty tasks of 0.5 s make 15 s, hence 3 threads. A single 60 s task would ask for 12, but the
  // minimum below holds it to 1.
  const uint64_t threads_wanted = to_count(std::ceil((queued_seconds + running_seconds) / kSecondsPerThread));
  const uint64_t t = std::min(queued_tasks + running_tasks, threads_wanted);

  uint64_t work_target;
  if (n_workers == 0)
    work_target = queued_tasks > 0 ? std::max<uint64_t>(t, 1) : t;
  else if (st.model().total_threads > 0)
    work_target = to_count(std::ceil(static_cast<double>(n_workers) * static_cast<double>(t) /
                                     static_cast<double>(st.model().total_threads)));
  else
    work_target = t;

  uint64_t memory_mark = 0;
  double capacity = 0.0, held = 0.0;
  for (const auto& [address, w] : st.model().workers) {
    capacity += static_cast<double>(capacity_of(w));
    held += static_cast<double>(w.held_bytes);
  }
  // Three workers of 100 bytes holding 200 exceed the mark of 180, so 6 are wanted.
  if (n_workers > 0 && capacity > 0.0 && held > 0.0 && held > kMemoryPressure * capacity) memory_mark = 2 * n_workers;

  const uint64_t wanted = std::max(work_target, memory_mark);
  if (wanted >= n_workers) return wanted;

  std::vector<const SchedWorkerState*> order;
  bool any_idle = false;
  for (const auto& [address, w] : st.model().workers) {
    order.push_back(&w);
    any_idle = any_idle || w.processing.empty();
  }
  if (!any_idle) return n_workers;
  // Busy workers come first, then the fullest, so the reverse walk below meets the emptiest idle
  // worker first.
  std::stable_sort(order.begin(), order.end(), [](const SchedWorkerState* a, const SchedWorkerState* b) {
    const bool abusy = !a->processing.empty(), bbusy = !b->processing.empty();
    if (abusy != bbusy) return abusy;
    return a->held_bytes > b->held_bytes;
  });
  double remaining = capacity;
  // What remains must hold twice the present data: with four idle workers of 100 and 90 held, 300
  // and 200 pass but 100 is under 180, so two are removable.
  const double keep = 2.0 * std::max(0.0, held);
  uint64_t removable = 0;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (!(*it)->processing.empty()) break;
    remaining = std::max(0.0, remaining - static_cast<double>(capacity_of(**it)));
    if (keep > remaining) break;
    ++removable;
  }
  return n_workers > removable ? n_workers - removable : 0;
}

}  // namespace molvex::scheduler
