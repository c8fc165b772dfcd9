/*
 * Checks the text of the trim and collection log lines, the saturating excess figure, the setting
 * of the malloc threshold, the collection hook and many threads querying the allocator at once.
 * The log and arithmetic tests work on hand-made readings, so no real memory figure matters there.
 * The option and hook tests pass in plain functions that leave their traces in globals, because a
 * function pointer cannot carry state. A test that reads those globals therefore depends on what
 * ran before it in the same process.
 */
#include "worker/malloc_trim/bodies.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>


namespace molvex::worker {
namespace {

// Four integers of one type stand side by side, so swapped arguments would still compile. The
// order is resident, arena, free in arena, mapped.
MemoryReadings readings(uint64_t rss, uint64_t arena, uint64_t free, uint64_t mmap, std::optional<CgroupMemory> cg) {
  MemoryReadings r;
  r.rss_bytes = rss;
  r.allocator.arena = arena;
  r.allocator.fordblks = free;
  r.allocator.hblkhd = mmap;
  r.cgroup = cg;
  return r;
}

TEST(TrimBodies, TrimLineGivesEveryFigureInDecimalMegabytes) {
  auto before = readings(900'000'000, 500'000'000, 300'000'000, 100'000'000, CgroupMemory{{}, 2'000'000, 1'050'000});
  auto after = readings(600'000'000, 250'000'000, 50'000'000, 100'000'000, std::nullopt);
  // Excess is resident less arena in use and mapped bytes: 900 - ((500 - 300) + 100) = 600 before,
  // and 600 - ((250 - 50) + 100) = 300 after. A reading without cgroup figures prints 0.0.
  EXPECT_EQ(trim_log_line(TrimReason::Idle, 1, 12.345, 42'000'000, before, after),
            "malloc_trim_on_idle rc=1 elapsed_ms=12.3 managed=42.0MB rss=900.0->600.0MB "
            "rss_excess=600.0->300.0MB cgroup_nonreclaim=1.1->0.0MB cgroup_current=2.0->0.0MB "
            "arena_free=300.0->50.0MB arena=500.0->250.0MB mmap=100.0->100.0MB");
}

TEST(TrimBodies, GcLineHasNoExcessFigure) {
  auto r = readings(1'000'000, 0, 0, 0, std::nullopt);
  EXPECT_EQ(gc_log_line(7, 0.04, 0, r, r),
            "python_gc_on_pressure collected=7 elapsed_ms=0.0 managed=0.0MB rss=1.0->1.0MB "
            "cgroup_nonreclaim=0.0->0.0MB cgroup_current=0.0->0.0MB arena_free=0.0->0.0MB arena=0.0->0.0MB "
            "mmap=0.0->0.0MB");
}

TEST(TrimBodies, ResidentExcessSaturates) {
  // 50 - 80 stops at 0 instead of wrapping, so only the 10 mapped bytes are taken off: 100 - 10 =
  // 90.
  EXPECT_EQ(resident_excess(readings(100, 50, 80, 10, std::nullopt)), 90u);  // arena - free below 0
  EXPECT_EQ(resident_excess(readings(100, 500, 0, 10, std::nullopt)), 0u);
  // Here the sum must not wrap. UINT64_MAX + 10 would become 9 and give a false excess of 91.
  EXPECT_EQ(resident_excess(readings(100, UINT64_MAX, 0, 10, std::nullopt)), 0u);
}

std::vector<std::pair<int, int>> g_calls;
int record_option(int option, int value) {
  g_calls.emplace_back(option, value);
  return 1;
}

TEST(TrimBodies, ThresholdIsSetOnlyWhenThereIsOne) {
  const std::vector<std::optional<int32_t>> cases = {65536, 4096, std::nullopt};
  for (const auto& threshold : cases) {
    SCOPED_TRACE(threshold.value_or(-1));
    // The recorder appends to a global, so calls from the previous case would otherwise be
    // compared again.
    g_calls.clear();
    configure_malloc_trim_threshold(threshold, &record_option);
    std::vector<std::pair<int, int>> expected;
    if (threshold) expected.emplace_back(M_TRIM_THRESHOLD, *threshold);
    EXPECT_EQ(g_calls, expected);
  }
}

// No count together with an error text is how a hook reports failure.
PythonGcOutcome failing_gc() { return {std::nullopt, "boom"}; }
int g_gc_runs = 0;
PythonGcOutcome counting_gc() {
  ++g_gc_runs;
  return {3, ""};
}

TEST(TrimBodies, CollectionGoesThroughTheInstalledHook) {
  set_python_gc_hook(&counting_gc);
  collect_python_gc_and_log(0);
  EXPECT_EQ(g_gc_runs, 1);
  set_python_gc_hook(&failing_gc);
  collect_python_gc_and_log(0);  // logs the failure and nothing else
  // With no hook installed the call must do nothing, so the count stays at 1. This also leaves no
  // hook behind for later tests.
  set_python_gc_hook(nullptr);
  collect_python_gc_and_log(0);
  EXPECT_EQ(g_gc_runs, 1);
}

// The first allocator queries of a process may come from several heartbeats at once; under a
// sanitizer that replaces malloc they used to race the C library's lazy set-up and crash.
TEST(TrimBodies, FirstQueriesFromManyThreadsAtOnce) {
  constexpr int kThreads = 16;
  // A starting gate: each thread lowers the count and spins until it reaches 0, so all 16 go on
  // together. Without it the first thread could finish the set-up before the others had started.
  std::atomic<int> waiting{kThreads};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it. The counters are
    // captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, i] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
      }
      if (i % 2 == 0) {
        (void)read_allocator();
      } else {
        trim_and_log(0, TrimReason::Pressure);
      }
      done.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), kThreads);
}

}  // namespace
}  // namespace molvex::worker
