/*
 * Checks the metric tables: exact counting across threads, timers, the sender clock, member order
 * and memory layout, and the totals for the whole process. Tables made by the `new_*` functions
 * take part in the process-wide sum and reset, even after they are destroyed. That state is shared
 * between the tests, so a test of process totals has to reset before it counts.
 */
#include "core/metrics/process_metrics.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace molvex {
namespace {

// Collects the readings in the order `visit` reports them, which the member order test relies on.
// That test passes temporaries, so a reading must not point into its record.
std::vector<MetricReading> readings(const auto& record) {
  std::vector<MetricReading> out;
  record.visit([&](const MetricReading& r) { out.push_back(r); });
  return out;
}

// Both threads add to one counter with no lock, and a single lost update would leave the total
// below 2,000,000. The joins come before the load, so all additions are finished by then.
TEST(Metrics, TwoThreadsAddExactly) {
  auto table = new_scheduler_metrics();
  auto work = [&] {
    for (int i = 0; i < 1'000'000; ++i) table->tasks_completed.add(1);
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(table->tasks_completed.load(), 2'000'000u);
}

// `add` with one argument counts one event, and the second argument gives another number: 500 +
// 250 = 750 ns over 1 + 3 = 4 events.
TEST(Metrics, TimersAddTotalAndCount) {
  WorkerCounters worker;
  worker.task_execute.add(500);
  worker.task_execute.add(250, 3);
  EXPECT_EQ(worker.task_execute.total_ns.load(), 750u);
  EXPECT_EQ(worker.task_execute.count.load(), 4u);
  PythonMetrics client;
  {
    // The timer records when it is destroyed, so the inner block has to end before the check. Only
    // the count is compared, as the elapsed time differs from run to run.
    ScopedMetricTimer t(client.submit_total);
  }
  EXPECT_EQ(client.submit_total.count.load(), 1u);
}

TEST(Metrics, ResetZeroesEverythingButTheLiveSenderClock) {
  auto sched = new_scheduler_metrics();
  auto worker = new_worker_metrics();
  auto client = new_python_metrics();
  sched->transition_total.add(10, 2);
  sched->workers.set(4);
  sched->mark_progress(1000);
  worker->tasks_failed.add();
  client->submits.add();
  sched->sender_clock_enter(100);  // a sender is writing across the reset
  reset_process_metrics();
  for (const auto& rec : {readings(*sched), readings(*worker), readings(*client)})
    for (const auto& r : rec) {
      // Readings of kind Word are passed over here; the depth of the running sender clock, which
      // must stay 1, is checked by name below.
      if (r.kind == MetricKind::Word) continue;
      EXPECT_EQ(r.value, 0u) << r.name;
      EXPECT_EQ(r.count, 0u) << r.name;
    }
  EXPECT_EQ(sched->sender_clock_depth.load(), 1u);
  sched->sender_clock_exit(400);
  EXPECT_EQ(sched->sender_clock_depth.load(), 0u);
  // 400 - 100 = 300: the start time from before the reset is kept along with the depth. Had the
  // depth been cleared, the exit would find no sender and add nothing.
  EXPECT_EQ(sched->sender_busy.total_ns.load(), 300u);
  // first_progress_ns is set again by the next progress.
  sched->mark_progress(2000);
  // A second mark moves only the last progress time; the first stays at 2000.
  sched->mark_progress(3000);
  EXPECT_EQ(sched->first_progress_ns.load(), 2000u);
  EXPECT_EQ(sched->last_progress_ns.load(), 3000u);
}

// Each node counts in its own table; the process's figures are every table's, and those of
// a node that has gone stay in them until a reset.
TEST(Metrics, TheProcessSumsLiveRetiredAndUnattachedTables) {
  // Clears what earlier tests in the same process left in the totals.
  reset_process_metrics();
  auto first = new_scheduler_metrics();
  auto second = new_scheduler_metrics();
  first->tasks_completed.add(3);
  first->busy.add(100, 2);
  second->tasks_completed.add(4);
  second->workers.set(7);
  EXPECT_EQ(first->tasks_completed.load(), 3u);
  EXPECT_EQ(second->tasks_completed.load(), 4u);
  unattached_scheduler_metrics().tasks_completed.add(10);

  // Sums into a new table on each call, so one result never adds to the one before.
  auto sum = [] {
    auto into = std::make_unique<SchedulerMetrics>();
    sum_process_metrics(*into);
    return into;
  };
  auto all = sum();
  // 3 + 4 from the two tables and 10 from the unattached one.
  EXPECT_EQ(all->tasks_completed.load(), 17u);
  EXPECT_EQ(all->busy.total_ns.load(), 100u);
  EXPECT_EQ(all->busy.count.load(), 2u);
  EXPECT_EQ(all->workers.load(), 0u);  // a gauge has no sum

  first.reset();  // the node has gone: its figures stay in the process's
  second->tasks_completed.add(1);
  // 17 + 1: the 3 counted by the destroyed table are still included.
  EXPECT_EQ(sum()->tasks_completed.load(), 18u);

  // Must clear live, retired and unattached figures alike; any of them left over would show in the
  // next sum.
  reset_process_metrics();
  EXPECT_EQ(sum()->tasks_completed.load(), 0u);
  EXPECT_EQ(second->tasks_completed.load(), 0u);
  second.reset();
  EXPECT_EQ(sum()->tasks_completed.load(), 0u);

  auto worker = new_worker_metrics();
  auto client = new_python_metrics();
  worker->tasks_executed.add(2);
  client->submits.add(5);
  WorkerCounters w;
  PythonMetrics p;
  sum_process_metrics(w);
  sum_process_metrics(p);
  EXPECT_EQ(w.tasks_executed.load(), 2u);
  EXPECT_EQ(p.submits.load(), 5u);
  // Leaves no counts behind for tests that run later.
  reset_process_metrics();
}

TEST(Metrics, SenderClockSaturatesAndCountsOverlapOnce) {
  SchedulerMetrics m;
  m.sender_clock_exit(50);  // no sender: stays at 0, adds nothing
  EXPECT_EQ(m.sender_clock_depth.load(), 0u);
  // The clock starts at 100 when the depth leaves 0. The exit at 200 only lowers the depth from 2
  // to 1; the one at 300 brings it to 0 and adds 300 - 100 = 200 ns as one period.
  m.sender_clock_enter(100);
  m.sender_clock_enter(150);
  m.sender_clock_exit(200);
  m.sender_clock_exit(300);  // the period 100..300 counted once
  EXPECT_EQ(m.sender_busy.total_ns.load(), 200u);
  EXPECT_EQ(m.sender_busy.count.load(), 1u);
  EXPECT_EQ(m.sender_clock_depth.load(), 0u);
}

TEST(Metrics, MembersInTheirReportedOrder) {
  auto s = readings(SchedulerMetrics{});
  // Guards the index `size() - 3` below, which would wrap on a shorter list.
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s.front().name, "transition_total");
  EXPECT_EQ(s.front().kind, MetricKind::Timer);
  EXPECT_EQ(s[s.size() - 3].name, "first_progress_ns");
  // 56 readings in all. Adding or removing a member means updating this sum.
  EXPECT_EQ(s.size(), 18u + 10u + 15u + 1u + 8u + 2u + 2u);
  std::set<std::string_view> names;
  // `insert` reports false for a name already in the set, so a duplicate fails and is printed.
  for (const auto& r : s) EXPECT_TRUE(names.insert(r.name).second) << r.name;
  auto w = readings(WorkerCounters{});
  EXPECT_EQ(w.size(), 16u);
  EXPECT_EQ(w.back().name, "wire_batches_recv_from_scheduler");
  auto p = readings(PythonMetrics{});
  EXPECT_EQ(p.size(), 7u);
  EXPECT_EQ(p[4].name, "submits");
}

// Counters written by different threads slow each other down when they share a cache line. The
// addresses are taken from tables made by the `new_*` functions, so the allocation has to honour
// the alignment as well.
TEST(Metrics, HotMembersSitOnTheirOwnCacheLines) {
  auto addr = [](const void* p) { return reinterpret_cast<uintptr_t>(p); };
  auto sched = new_scheduler_metrics();
  auto worker = new_worker_metrics();
  EXPECT_EQ(addr(&sched->tasks_completed) % kMetricLine, 0u);
  EXPECT_GE(addr(&sched->tasks_completed) - addr(&sched->tasks_submitted), kMetricLine);
  EXPECT_EQ(addr(&worker->task_execute) % kMetricLine, 0u);
}

TEST(Metrics, DetailedTimersOffByDefault) {
  // Any setting of the variable skips the test, even an empty one, since only its presence is
  // looked at.
  if (std::getenv("MOLVEX_DETAILED_METRICS")) GTEST_SKIP() << "set in the environment";
  EXPECT_FALSE(detailed_timers_enabled());
}

}  // namespace
}  // namespace molvex
