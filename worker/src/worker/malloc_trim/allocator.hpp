// The C library allocator's own figures, and the memory readings the trim and collection
// bodies log before and after they act.
#pragma once

#include <cstdint>
#include <optional>

#include "worker/cgroup/cgroup.hpp"

namespace molvex::worker {

// Fields of glibc's mallinfo2 (main arena view; other threads' arenas may be missing).
struct AllocatorFigures {
  uint64_t arena = 0;     // bytes obtained with sbrk
  uint64_t hblks = 0;     // mmapped regions
  uint64_t hblkhd = 0;    // mmapped bytes
  uint64_t uordblks = 0;  // allocated bytes
  uint64_t fordblks = 0;  // free bytes in the arenas
  uint64_t keepcost = 0;  // releasable top bytes

  friend bool operator==(const AllocatorFigures&, const AllocatorFigures&) = default;
};

// Sets up the C library allocator once, before any of our calls that query or tune it.
void ensure_allocator_initialised();

AllocatorFigures read_allocator();

// One set of readings: cgroup, allocator, resident bytes.
struct MemoryReadings {
  std::optional<CgroupMemory> cgroup;
  AllocatorFigures allocator;
  uint64_t rss_bytes = 0;
};

MemoryReadings take_memory_readings(const ProbeRoots& roots = {});

// Resident bytes beyond what the allocator accounts for: rss - ((arena - free) + mmap),
// every step saturating.
uint64_t resident_excess(const MemoryReadings& r);

}  // namespace molvex::worker
