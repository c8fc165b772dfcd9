/*
 * Gathers cgroup, glibc heap and resident-size figures, and estimates how many resident bytes the
 * allocator's live memory does not explain.
 */
#include "malloc_trim/allocator.hpp"

#include <malloc.h>

namespace molvex::worker {

AllocatorFigures read_allocator() {
  struct mallinfo2 mi = ::mallinfo2();
  return AllocatorFigures{mi.arena, mi.hblks, mi.hblkhd, mi.uordblks, mi.fordblks, mi.keepcost};
}

MemoryReadings take_memory_readings(const ProbeRoots& roots) {
  MemoryReadings r;
  r.cgroup = cgroup::read(roots);
  r.allocator = read_allocator();
  r.rss_bytes = sysmem::current_rss_bytes(roots);
  return r;
}

// Saturates instead of wrapping: arena 100, fordblks 30, hblkhd 50 and RSS 200 give 200 - (70 +
// 50) = 80.
uint64_t resident_excess(const MemoryReadings& r) {
  const auto& a = r.allocator;
  uint64_t live = a.arena > a.fordblks ? a.arena - a.fordblks : 0;
  uint64_t accounted = live > UINT64_MAX - a.hblkhd ? UINT64_MAX : live + a.hblkhd;
  return r.rss_bytes > accounted ? r.rss_bytes - accounted : 0;
}

}  // namespace molvex::worker
