#include "worker/malloc_trim/bodies.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.hpp"

namespace molvex::worker {
namespace {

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
  EXPECT_EQ(resident_excess(readings(100, 50, 80, 10, std::nullopt)), 90u);  // arena - free below 0
  EXPECT_EQ(resident_excess(readings(100, 500, 0, 10, std::nullopt)), 0u);
  EXPECT_EQ(resident_excess(readings(100, UINT64_MAX, 0, 10, std::nullopt)), 0u);
}

std::vector<std::pair<int, int>> g_calls;
int record_option(int option, int value) {
  g_calls.emplace_back(option, value);
  return 1;
}

TEST(TrimBodies, ThresholdFromTheEnvironment) {
  struct Case {
    std::optional<const char*> ours, glibc;
    std::optional<int> expected;  // none: no call
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 65536},
      {"OFF", "1000", std::nullopt},
      {"disable", std::nullopt, std::nullopt},
      {"-5", std::nullopt, 65536},
      {"abc", std::nullopt, 65536},
      {"", std::nullopt, 65536},
      {"3000000000", std::nullopt, 65536},
      {"+4096", "9", 4096},
      {std::nullopt, "2048", 2048},
      {std::nullopt, "-5", std::nullopt},
      {std::nullopt, "off", std::nullopt},
  };
  for (const auto& c : cases) {
    c.ours ? setenv("MOLVEX_MALLOC_TRIM_THRESHOLD_BYTES", *c.ours, 1) : unsetenv("MOLVEX_MALLOC_TRIM_THRESHOLD_BYTES");
    c.glibc ? setenv("MALLOC_TRIM_THRESHOLD_", *c.glibc, 1) : unsetenv("MALLOC_TRIM_THRESHOLD_");
    config::reset_for_tests();
    g_calls.clear();
    configure_malloc_trim_threshold(&record_option);
    std::vector<std::pair<int, int>> expected;
    if (c.expected) expected.emplace_back(M_TRIM_THRESHOLD, *c.expected);
    EXPECT_EQ(g_calls, expected) << c.ours.value_or("(unset)") << " / " << c.glibc.value_or("(unset)");
  }
  unsetenv("MOLVEX_MALLOC_TRIM_THRESHOLD_BYTES");
  unsetenv("MALLOC_TRIM_THRESHOLD_");
  config::reset_for_tests();
}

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
  set_python_gc_hook(nullptr);
  collect_python_gc_and_log(0);
  EXPECT_EQ(g_gc_runs, 1);
}

// The first allocator queries of a process may come from several heartbeats at once; under a
// sanitizer that replaces malloc they used to race the C library's lazy set-up and crash.
TEST(TrimBodies, FirstQueriesFromManyThreadsAtOnce) {
  constexpr int kThreads = 16;
  std::atomic<int> waiting{kThreads};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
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
