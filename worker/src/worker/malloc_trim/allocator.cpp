#include "worker/malloc_trim/allocator.hpp"

#include <malloc.h>

#include <mutex>

namespace molvex::worker {

void ensure_allocator_initialised() {
  // glibc sets its allocator up lazily, on the first malloc or allocator query, without a lock.
  // Normally that first malloc happens long before any thread starts; under a sanitizer that
  // replaces malloc it never happens, and two heartbeats querying at once raced the set-up and
  // walked half-built bins.
  static std::once_flag once;
  std::call_once(once, [] { (void)::mallinfo2(); });
}

AllocatorFigures read_allocator() {
  ensure_allocator_initialised();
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

uint64_t resident_excess(const MemoryReadings& r) {
  const auto& a = r.allocator;
  uint64_t live = a.arena > a.fordblks ? a.arena - a.fordblks : 0;
  uint64_t accounted = live > UINT64_MAX - a.hblkhd ? UINT64_MAX : live + a.hblkhd;
  return r.rss_bytes > accounted ? r.rss_bytes - accounted : 0;
}

}  // namespace molvex::worker
