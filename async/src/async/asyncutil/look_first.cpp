#include "async/asyncutil/look_first.hpp"

#include <sched.h>

namespace molvex::async {

LookLimit::LookLimit(size_t cores) : places_(cores / 2 > 1 ? cores / 2 - 1 : 0) {}

LookLimit& LookLimit::process() {
  static LookLimit limit(usable_cores());
  return limit;
}

LookLimit::Place LookLimit::take() {
  size_t n = taken_.load(std::memory_order_relaxed);
  while (n < places_) {
    if (taken_.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      begun_.fetch_add(1, std::memory_order_relaxed);
      return Place(this);
    }
  }
  return Place();
}

size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

}  // namespace molvex::async
