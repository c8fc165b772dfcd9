/*
 * Hands out a bounded number of places to lookers and counts the cores that bound is derived from;
 * the process-wide limit is computed once, on first use.
 */
#include "async/asyncutil/look_first.hpp"

#include <sched.h>

#include <algorithm>

#include "async/asyncutil/cpu_quota.hpp"

namespace molvex::async {

// Compared before subtracting, since an unsigned 0 - 1 would wrap: 1 core gives 0 places, 8 give
// 3.
LookLimit::LookLimit(size_t cores, std::chrono::nanoseconds stalled)
    : places_(cores / 2 > 1 ? cores / 2 - 1 : 0), stalled_(stalled) {}

LookLimit& LookLimit::process() {
  static LookLimit limit(usable_cores());
  return limit;
}

LookLimit::Place LookLimit::take() {
  size_t n = taken_.load(std::memory_order_relaxed);
  while (n < places_) {
    // A failed exchange reloads `n`, so the loop tests the bound against the current count.
    if (taken_.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      begun_.fetch_add(1, std::memory_order_relaxed);
      return Place(this);
    }
  }
  return Place();
}

size_t usable_cores() {
  size_t cores = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<size_t>(std::max(CPU_COUNT(&set), 0));
  if (cores == 0) cores = std::thread::hardware_concurrency();
  if (cores == 0) cores = 1;
  if (auto limit = cgroup_cpu_limit()) cores = std::min(cores, *limit);
  return cores;
}

}  // namespace molvex::async
