/*
 * Runs the blocking memory-returning work and reports its effect. Both the trim and the collection
 * take readings, time the action, take readings again and hand the two sets to a function that
 * only formats the line. The one piece of shared state is the collection hook, an atomic pointer
 * that may be installed from a different thread than the one that calls it.
 */
#include "worker/malloc_trim/bodies.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "core/logs/log.hpp"
#include "core/wire/buffer_cache.hpp"

namespace molvex::worker {

namespace {

std::atomic<PythonGcHook> g_gc_hook{nullptr};

// Decimal megabytes, not MiB: 1500000 bytes prints as 1.5.
double mb(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// " name=<before>-><after>MB"
void pair(std::string& out, const char* name, uint64_t before, uint64_t after) {
  fmt::format_to(std::back_inserter(out), " {}={:.1f}->{:.1f}MB", name, mb(before), mb(after));
}

// Without a cgroup reading the figure is 0, so the log shows 0.0MB for both a missing cgroup and a
// true zero.
uint64_t cg_nonreclaim(const MemoryReadings& r) { return r.cgroup ? r.cgroup->nonreclaimable_bytes : 0; }
uint64_t cg_current(const MemoryReadings& r) { return r.cgroup ? r.cgroup->current_bytes : 0; }

void common_tail(std::string& out, const MemoryReadings& b, const MemoryReadings& a) {
  pair(out, "cgroup_nonreclaim", cg_nonreclaim(b), cg_nonreclaim(a));
  pair(out, "cgroup_current", cg_current(b), cg_current(a));
  pair(out, "arena_free", b.allocator.fordblks, a.allocator.fordblks);
  pair(out, "arena", b.allocator.arena, a.allocator.arena);
  pair(out, "mmap", b.allocator.hblkhd, a.allocator.hblkhd);
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

void configure_malloc_trim_threshold(std::optional<int32_t> threshold, int (*set_option)(int, int)) {
  if (!threshold) return;
  ensure_allocator_initialised();
  // mallopt returns 1 on success and 0 on error. The result is only logged, so a refused threshold
  // does not stop the caller.
  int rc = set_option ? set_option(M_TRIM_THRESHOLD, *threshold) : ::mallopt(M_TRIM_THRESHOLD, *threshold);
  MOLVEX_INFO("memory", "configured malloc trim threshold={} rc={}", *threshold, rc);
}

std::string trim_log_line(TrimReason reason, int rc, double elapsed_ms, uint64_t managed_bytes,
                          const MemoryReadings& before, const MemoryReadings& after) {
  std::string out = fmt::format("malloc_trim_on_{} rc={} elapsed_ms={:.1f} managed={:.1f}MB", to_string(reason), rc,
                                elapsed_ms, mb(managed_bytes));
  pair(out, "rss", before.rss_bytes, after.rss_bytes);
  // Resident bytes the allocator does not account for; a fall here shows that free memory really
  // left the process, even when the arena size stays the same.
  pair(out, "rss_excess", resident_excess(before), resident_excess(after));
  common_tail(out, before, after);
  return out;
}

std::string gc_log_line(uint64_t collected, double elapsed_ms, uint64_t managed_bytes, const MemoryReadings& before,
                        const MemoryReadings& after) {
  std::string out = fmt::format("python_gc_on_pressure collected={} elapsed_ms={:.1f} managed={:.1f}MB", collected,
                                elapsed_ms, mb(managed_bytes));
  pair(out, "rss", before.rss_bytes, after.rss_bytes);
  common_tail(out, before, after);
  return out;
}

void trim_and_log(uint64_t managed_bytes, TrimReason reason) {
  MemoryReadings before = take_memory_readings();  // sets the allocator up before malloc_trim
  // The clock starts after the first readings and stops before the second, so elapsed time covers
  // the buffer release and the trim but not the probes.
  auto t0 = std::chrono::steady_clock::now();
  // Large freed buffers kept mapped for reuse go back with the C library's free memory.
  wire::release_cached_buffers();
  // Runs after the cached buffers are released, so whatever that release gives back to the heap
  // can be trimmed in the same call. The result is 1 when memory went back to the system and 0
  // when none could.
  int rc = ::malloc_trim(0);
  double elapsed = ms_since(t0);
  MemoryReadings after = take_memory_readings();
  MOLVEX_INFO("memory", "{}", trim_log_line(reason, rc, elapsed, managed_bytes, before, after));
}

// The release store pairs with the acquire load in collect_python_gc_and_log, so what the
// installing thread wrote before this call is visible to the thread that runs the hook.
void set_python_gc_hook(PythonGcHook hook) { g_gc_hook.store(hook, std::memory_order_release); }

void collect_python_gc_and_log(uint64_t managed_bytes) {
  MemoryReadings before = take_memory_readings();  // sets the allocator up before malloc_trim
  auto t0 = std::chrono::steady_clock::now();
  PythonGcHook hook = g_gc_hook.load(std::memory_order_acquire);
  // With no hook installed the outcome carries an error text instead of a count, and takes the
  // same warning path as a failed collection.
  PythonGcOutcome outcome = hook ? hook() : PythonGcOutcome{std::nullopt, "no Python interpreter in this process"};
  double elapsed = ms_since(t0);
  MemoryReadings after = take_memory_readings();
  // Tests for the presence of a count, not its value: a collection that freed 0 objects is still a
  // success.
  if (!outcome.collected) {
    MOLVEX_WARN("memory", "python_gc_on_pressure failed: {}", outcome.error);
    return;
  }
  MOLVEX_INFO("memory", "{}", gc_log_line(*outcome.collected, elapsed, managed_bytes, before, after));
}

}  // namespace molvex::worker
