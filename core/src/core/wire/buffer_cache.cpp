/*
 * Serves large buffers straight from mmap and keeps recently freed ones in a process-wide list for
 * reuse. An allocation first looks for a cached region of a close size and maps fresh memory
 * otherwise; a free appends its region with a timestamp and pushes out the oldest until both
 * limits hold. Sizes are rounded to whole pages the same way on both sides, so a region's size can
 * be recomputed from the caller's n. One mutex guards the list, and regions leaving it are
 * unmapped only after the lock is released, so slow munmap calls hold up no other thread.
 */
#include "core/wire/buffer_cache.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

namespace molvex::wire {

namespace {

struct Region {
  void* p;
  size_t size;
  std::chrono::steady_clock::time_point freed{};
};

size_t page_size() {
  static const size_t n = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return n;
}

// With 4096-byte pages, 5000 becomes 8192 while 4096 stays as it is.
size_t round_to_pages(size_t n) {
  const size_t page = page_size();
  return (n + page - 1) / page * page;
}

void unmap(const Region& r) noexcept { ::munmap(r.p, r.size); }

// Guarded by `mu` throughout. `bytes` must equal the summed sizes of `regions`, so whoever adds or
// removes a region adjusts it under the same lock.
struct Cache {
  std::mutex mu;
  BufferCacheLimits limits;
  // Most recently freed last.
  std::vector<Region> regions;
  size_t bytes = 0;
  uint64_t reused = 0;
  uint64_t mapped = 0;

  // Moves the oldest regions that no longer fit into `out`.
  void evict_over_limits(std::vector<Region>& out) {
    size_t n = 0;
    // Both limits must hold. With limits of 4 regions and 512 MiB, five regions of 200 MiB lose
    // three: the first for the count, two more for the bytes, leaving 400 MiB.
    while (regions.size() - n > limits.regions || bytes > limits.bytes) {
      bytes -= regions[n].size;
      out.push_back(regions[n++]);
    }
    regions.erase(regions.begin(), regions.begin() + static_cast<ptrdiff_t>(n));
  }
};

std::atomic<BufferCacheClock> freed_clock{&std::chrono::steady_clock::now};

Cache& cache() {
  static Cache* c = new Cache();  // outlives buffers freed during static destruction
  return *c;
}

}  // namespace

void* allocate_large_buffer(size_t n) {
  const size_t want = round_to_pages(std::max<size_t>(n, 1));
  auto& c = cache();
  std::optional<Region> hit;
  {
    std::lock_guard lock(c.mu);
    // The smallest region that holds `want` without being much larger; the newest of equals.
    size_t best = c.regions.size();
    for (size_t i = c.regions.size(); i-- > 0;) {
      const size_t s = c.regions[i].size;
      // Accepts at most a quarter of excess: a request for 8 MiB takes a region of 8 to 10 MiB.
      // Scanning from the back with a strict comparison below lets the newest win a tie.
      if (s < want || s - want > want / 4) continue;
      if (best == c.regions.size() || s < c.regions[best].size) best = i;
    }
    if (best != c.regions.size()) {
      hit = c.regions[best];
      // Erased in place rather than swapped with the last one, since eviction relies on the order
      // of the list.
      c.regions.erase(c.regions.begin() + static_cast<ptrdiff_t>(best));
      c.bytes -= hit->size;
      ++c.reused;
    } else {
      ++c.mapped;
    }
  }
  // The region has left the list, so this thread alone holds it and can trim it without the lock.
  if (hit) {
    // The buffer's mapping is exactly what it asked for, so freeing it gives back what it held.
    if (hit->size > want) ::munmap(static_cast<uint8_t*>(hit->p) + want, hit->size - want);
    return hit->p;
  }
  void* p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void free_large_buffer(void* p, size_t n) noexcept {
  if (p == nullptr) return;
  const Region r{p, round_to_pages(std::max<size_t>(n, 1)), freed_clock.load(std::memory_order_relaxed)()};
  auto& c = cache();
  std::vector<Region> out;
  bool cached = false;
  try {
    std::lock_guard lock(c.mu);
    if (r.size <= c.limits.bytes && c.limits.regions > 0) {
      // Room for every region is reserved before the list changes, so eviction cannot throw
      // halfway. A failed allocation here or in the push_back leaves the cache as it was, with
      // `cached` still false.
      out.reserve(c.regions.size() + 1);
      c.regions.push_back(r);
      c.bytes += r.size;
      cached = true;
      c.evict_over_limits(out);  // never this region: it is the newest and fits alone
    }
  } catch (const std::bad_alloc&) {
    // No room to note it down: unmapped below.
  }
  if (!cached) unmap(r);
  for (const auto& e : out) unmap(e);
}

bool large_buffer_would_be_kept(size_t n) noexcept {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  // The same test as in free_large_buffer; keep the two in step. The answer holds only until the
  // limits change.
  return round_to_pages(std::max<size_t>(n, 1)) <= c.limits.bytes && c.limits.regions > 0;
}

void discard_pages(const void* p, size_t n) noexcept {
  const size_t page = page_size();
  // The start rounds up and the end down, so bytes sharing a page with a neighbour survive. With
  // 4096-byte pages, address 1000 and n = 10000 give 4096 to 8192: one page.
  const auto from = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
  const auto to = (reinterpret_cast<uintptr_t>(p) + n) / page * page;
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

size_t release_cached_buffers() noexcept {
  auto& c = cache();
  std::vector<Region> out;
  {
    std::lock_guard lock(c.mu);
    // A swap allocates nothing, so this cannot fail for lack of memory.
    out.swap(c.regions);
    c.bytes = 0;
  }
  size_t released = 0;
  for (const auto& e : out) {
    released += e.size;
    unmap(e);
  }
  return released;
}

size_t release_cached_buffers_older_than(std::chrono::steady_clock::time_point now,
                                         std::chrono::steady_clock::duration age) noexcept {
  auto& c = cache();
  std::vector<Region> out;
  try {
    std::lock_guard lock(c.mu);
    // Oldest first: the regions freed before the cut are a prefix.
    size_t n = 0;
    while (n < c.regions.size() && now - c.regions[n].freed > age) ++n;
    // Copied out before the erase: if this allocation fails, the list and its byte count are still
    // intact.
    out.assign(c.regions.begin(), c.regions.begin() + static_cast<ptrdiff_t>(n));
    c.regions.erase(c.regions.begin(), c.regions.begin() + static_cast<ptrdiff_t>(n));
    for (const auto& e : out) c.bytes -= e.size;
  } catch (const std::bad_alloc&) {
    return 0;  // tried again on the next call
  }
  size_t released = 0;
  for (const auto& e : out) {
    released += e.size;
    unmap(e);
  }
  return released;
}

void set_buffer_cache_clock(BufferCacheClock clock) noexcept {
  freed_clock.store(clock ? clock : &std::chrono::steady_clock::now, std::memory_order_relaxed);
}

BufferCacheFigures buffer_cache_figures() noexcept {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  return {c.regions.size(), c.bytes, c.reused, c.mapped};
}

BufferCacheLimits buffer_cache_limits() noexcept {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  return c.limits;
}

void set_buffer_cache_limits(BufferCacheLimits limits) {
  auto& c = cache();
  std::vector<Region> out;
  {
    std::lock_guard lock(c.mu);
    c.limits = limits;
    c.evict_over_limits(out);
  }
  for (const auto& e : out) unmap(e);
}

void cap_buffer_cache_bytes(size_t bytes) {
  auto limits = buffer_cache_limits();
  if (bytes >= limits.bytes) return;
  limits.bytes = bytes;
  set_buffer_cache_limits(limits);
}

}  // namespace molvex::wire
