#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace molvex {
namespace {

std::vector<MetricReading> readings(const auto& record) {
  std::vector<MetricReading> out;
  record.visit([&](const MetricReading& r) { out.push_back(r); });
  return out;
}

TEST(Metrics, TwoThreadsAddExactly) {
  reset_metrics();
  auto work = [] {
    for (int i = 0; i < 1'000'000; ++i) SCHEDULER_METRICS.tasks_completed.add(1);
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(SCHEDULER_METRICS.tasks_completed.load(), 2'000'000u);
}

TEST(Metrics, TimersAddTotalAndCount) {
  reset_metrics();
  WORKER_METRICS.task_execute.add(500);
  WORKER_METRICS.task_execute.add(250, 3);
  EXPECT_EQ(WORKER_METRICS.task_execute.total_ns.load(), 750u);
  EXPECT_EQ(WORKER_METRICS.task_execute.count.load(), 4u);
  {
    ScopedMetricTimer t(PYTHON_METRICS.submit_total);
  }
  EXPECT_EQ(PYTHON_METRICS.submit_total.count.load(), 1u);
}

TEST(Metrics, ResetZeroesEverythingButTheLiveSenderClock) {
  SCHEDULER_METRICS.transition_total.add(10, 2);
  SCHEDULER_METRICS.workers.set(4);
  SCHEDULER_METRICS.mark_progress(1000);
  WORKER_METRICS.tasks_failed.add();
  PYTHON_METRICS.submits.add();
  SCHEDULER_METRICS.sender_clock_enter(100);  // a sender is writing across the reset
  reset_metrics();
  for (const auto& rec : {readings(SCHEDULER_METRICS), readings(WORKER_METRICS), readings(PYTHON_METRICS)})
    for (const auto& r : rec) {
      if (r.kind == MetricKind::Word) continue;
      EXPECT_EQ(r.value, 0u) << r.name;
      EXPECT_EQ(r.count, 0u) << r.name;
    }
  EXPECT_EQ(SCHEDULER_METRICS.sender_clock_depth.load(), 1u);
  SCHEDULER_METRICS.sender_clock_exit(400);
  EXPECT_EQ(SCHEDULER_METRICS.sender_clock_depth.load(), 0u);
  EXPECT_EQ(SCHEDULER_METRICS.sender_busy.total_ns.load(), 300u);
  // first_progress_ns is set again by the next progress.
  SCHEDULER_METRICS.mark_progress(2000);
  SCHEDULER_METRICS.mark_progress(3000);
  EXPECT_EQ(SCHEDULER_METRICS.first_progress_ns.load(), 2000u);
  EXPECT_EQ(SCHEDULER_METRICS.last_progress_ns.load(), 3000u);
}

TEST(Metrics, SenderClockSaturatesAndCountsOverlapOnce) {
  reset_metrics();
  auto& m = SCHEDULER_METRICS;
  m.sender_clock_exit(50);  // no sender: stays at 0, adds nothing
  EXPECT_EQ(m.sender_clock_depth.load(), 0u);
  m.sender_clock_enter(100);
  m.sender_clock_enter(150);
  m.sender_clock_exit(200);
  m.sender_clock_exit(300);  // the period 100..300 counted once
  EXPECT_EQ(m.sender_busy.total_ns.load(), 200u);
  EXPECT_EQ(m.sender_busy.count.load(), 1u);
  EXPECT_EQ(m.sender_clock_depth.load(), 0u);
}

TEST(Metrics, MembersInTheirReportedOrder) {
  auto s = readings(SCHEDULER_METRICS);
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s.front().name, "transition_total");
  EXPECT_EQ(s.front().kind, MetricKind::Timer);
  EXPECT_EQ(s[s.size() - 3].name, "first_progress_ns");
  EXPECT_EQ(s.size(), 18u + 10u + 15u + 1u + 8u + 2u + 2u);
  std::set<std::string_view> names;
  for (const auto& r : s) EXPECT_TRUE(names.insert(r.name).second) << r.name;
  auto w = readings(WORKER_METRICS);
  EXPECT_EQ(w.size(), 16u);
  EXPECT_EQ(w.back().name, "wire_batches_recv_from_scheduler");
  auto p = readings(PYTHON_METRICS);
  EXPECT_EQ(p.size(), 7u);
  EXPECT_EQ(p[4].name, "submits");
}

TEST(Metrics, HotMembersSitOnTheirOwnCacheLines) {
  auto addr = [](const void* p) { return reinterpret_cast<uintptr_t>(p); };
  EXPECT_EQ(addr(&SCHEDULER_METRICS.tasks_completed) % kMetricLine, 0u);
  EXPECT_GE(addr(&SCHEDULER_METRICS.tasks_completed) - addr(&SCHEDULER_METRICS.tasks_submitted), kMetricLine);
  EXPECT_EQ(addr(&WORKER_METRICS.task_execute) % kMetricLine, 0u);
}

TEST(Metrics, DetailedTimersOffByDefault) {
  if (std::getenv("MOLVEX_DETAILED_METRICS")) GTEST_SKIP() << "set in the environment";
  EXPECT_FALSE(detailed_timers_enabled());
}

}  // namespace
}  // namespace molvex
