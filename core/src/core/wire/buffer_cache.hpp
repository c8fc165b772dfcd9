// Large byte buffers: each is a mapping of its own, and a few recently freed ones stay
// mapped for the next buffer of about their size. A fresh mapping costs the kernel a
// cleared page per 4 KiB touched, which for a value of hundreds of MiB outweighs copying
// it; a cached region's pages are already there. The cache is process-wide and bounded by
// a count of regions and by bytes, and what it holds is resident memory that belongs to
// no value, so it is handed back whenever the process trims its memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace molvex::wire {

// Buffers of at least this many bytes get a mapping of their own; smaller ones come from
// the C++ heap.
inline constexpr size_t kLargeBufferFrom = size_t{1} << 20;

struct BufferCacheLimits {
  size_t regions = 4;
  size_t bytes = size_t{512} << 20;
};

struct BufferCacheFigures {
  size_t regions = 0;    // cached now
  size_t bytes = 0;      // cached now
  uint64_t reused = 0;   // allocations served from the cache, ever
  uint64_t mapped = 0;   // allocations that mapped fresh memory, ever
};

// At least `n` bytes of page-aligned, writable memory, whose contents are unspecified (a
// cached region holds whatever its last owner left). Throws std::bad_alloc.
void* allocate_large_buffer(size_t n);
// Gives back what allocate_large_buffer(n) returned, with the same `n`. Nothing may use
// the memory afterwards: it may be handed out again at once.
void free_large_buffer(void* p, size_t n) noexcept;

// Whether a large buffer of `n` bytes freed now would stay in the cache; one that would not
// is unmapped as it is freed.
bool large_buffer_would_be_kept(size_t n) noexcept;
// Gives the whole pages within [p, p + n) back to the system at once; they read as zeros
// afterwards. For bytes of a buffer its owner will never read again and frees soon (a
// value already written to a socket): its resident memory shrinks as it is written, not
// only when it is freed.
void discard_pages(const void* p, size_t n) noexcept;

// Unmaps every cached region; returns the bytes unmapped.
size_t release_cached_buffers() noexcept;
// Unmaps the regions freed more than `age` before `now` (steady clock); returns the bytes
// unmapped. Processes without a worker's memory trimming (a client, a scheduler) call it
// from a periodic loop, so that a burst of large values does not leave its pages resident.
size_t release_cached_buffers_older_than(std::chrono::steady_clock::time_point now,
                                         std::chrono::steady_clock::duration age) noexcept;
// How long a freed region may wait in the cache of a process that trims by age.
inline constexpr std::chrono::seconds kCachedBufferAge{2};
// The clock that stamps freed regions; tests put a manual one in its place (null restores
// the steady clock).
using BufferCacheClock = std::chrono::steady_clock::time_point (*)();
void set_buffer_cache_clock(BufferCacheClock clock) noexcept;
BufferCacheFigures buffer_cache_figures() noexcept;
BufferCacheLimits buffer_cache_limits() noexcept;
// Replaces the limits, unmapping what no longer fits.
void set_buffer_cache_limits(BufferCacheLimits limits);
// Lowers the byte limit to `bytes` if it is above it (several workers of one process
// share the cache: the smallest budget wins).
void cap_buffer_cache_bytes(size_t bytes);

// The allocator of owned byte strings: buffers from kLargeBufferFrom bytes up through the
// cache above, and growing or resizing never zero-fills (a resize leaves the new bytes
// unwritten; ask for a value, e.g. resize(n, 0), to have them set).
template <class T>
struct ByteAllocator {
  using value_type = T;

  ByteAllocator() noexcept = default;
  template <class U>
  ByteAllocator(const ByteAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n >= kLargeBufferFrom / sizeof(T)) return static_cast<T*>(allocate_large_buffer(n * sizeof(T)));
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n >= kLargeBufferFrom / sizeof(T)) return free_large_buffer(p, n * sizeof(T));
    ::operator delete(p);
  }

  // Default-initialisation: nothing is written.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(static_cast<Args&&>(args)...);
  }

  friend bool operator==(const ByteAllocator&, const ByteAllocator&) noexcept { return true; }
};

}  // namespace molvex::wire

// The members of the owned byte vector are made once, in byte_vector.cpp, and every other
// file calls those: with an allocator of its own, an unoptimised build (the sanitizer build's)
// constructs and destroys a buffer a call per byte, and only that one file is optimised there.
extern template class std::vector<uint8_t, molvex::wire::ByteAllocator<uint8_t>>;
