/*
 * Feeds RunSummary made-up counters and clock readings and compares the text it returns. The
 * constructor takes the starting counters and time; later passes get running totals, so rates and
 * shares come from differences, while fields such as finished print the total. A pass with nothing
 * to report returns no block, so the tests assert the optional before reading it. Times are plain
 * nanosecond counts, not a real clock.
 */
#include "scheduler/summary/run_summary.hpp"

#include <gtest/gtest.h>

namespace molvex::summary {
namespace {

constexpr uint64_t kSec = 1'000'000'000;

// The lines carry their own newlines, so plain joining gives the block as printed.
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l;
  return s;
}

TEST(RunSummary, GoldenBlockFromCounters) {
  // Non-zero starting totals tell differences from totals: 1100 - 100 over 5 s gives 200/s, while
  // finished still prints 1100.
  SummaryCounters start;
  start.tasks_completed = 100;
  start.exec_ns = 1 * kSec;
  start.busy_ns = 1 * kSec;
  RunSummary summary(start, 1000 * kSec);

  SummaryCounters c = start;
  c.tasks_completed = 1100;           // 1000 in 5 s: 200/s
  c.transfer_failures = 1;
  c.exec_ns = 1 * kSec + 8 * kSec;    // 8 s over 5 s × 4 threads: 40 %
  c.worker_threads = 4;
  c.workers = 2;
  c.paused = 1;
  c.mem_used = 1'500'000'000;
  c.mem_limit = 4'000'000'000;        // 38 % (37.5 ties to even)
  // Scheduler times are shares of the 5 s alone, not multiplied by workers or threads: 2.5 s is 50
  // %.
  c.busy_ns = 1 * kSec + 2'500'000'000;  // 50.0 %
  c.sender_busy_ns = 250'000'000;        // 5.0 %
  c.finished_ns = 1'200'000'000;
  c.graph_ns = 2'000'000;
  c.transitions_ns = 900'000'000;
  c.dashboard_update_ns = 4'500'000;     // 4.5 ms: 4 (ties to even)
  c.waiting = 7;
  c.processing = 8;
  c.memory = 9;
  c.tasks_failed = 3;
  // Write and fsync time are added: 0.4 s out of 5 s × 2 workers is 4 %, and 120 MB in 60 writes
  // gives 2 MB chunks.
  c.spill_bytes = 120'000'000;
  c.spill_count = 60;
  c.disk_write_ns = 300'000'000;
  c.spill_fsync_ns = 100'000'000;
  c.bytes_sent = 50'000'000;
  c.send_ns = 1 * kSec;
  c.send_count = 100;
  c.pending_transfers = 3;
  c.pending_transfer_bytes = 1'200'000;

  auto block = summary.pass(c, 1005 * kSec, "tcp://127.0.0.1:8786");
  ASSERT_TRUE(block);
  EXPECT_EQ(joined(*block),
            "=== Molvex Summary [tcp://127.0.0.1:8786] @ 5s ===\n"
            "  cluster: workers=2 memory=1.5GB/4.0GB (38%)\n"
            "  time:    exec=40% disk-read=0% disk-write=4%\n"
            "  sched:   busy=50.0% sender=5.0% (finished=1200ms graph=2ms transitions=900ms place=0ms "
            "metrics=0ms heartbeat=0ms telemetry=0ms release=0ms query=0ms observe=0ms other=0ms queue=0ms "
            "dash=4ms)\n"
            "  tasks:   200/s waiting=7 processing=8 memory=9 finished=1100\n"
            "  network: 50MB  10%  10MB/s  500KB msgs  in-flight=3 (1MB)  failed=1\n"
            "  disk:    120MB\u2193  4%\u2193  24MB/s\u2193  2MB\u2193 chunks\n"
            "  paused:  1/2 workers (38% memory)\n"
            "  errors:  3 tasks failed\n");
}

TEST(RunSummary, SilentUntilATaskCompletesAndCoversTheWholeQuietTime) {
  SummaryCounters c;
  RunSummary summary(c, 0);
  EXPECT_FALSE(summary.pass(c, 5 * kSec, "a"));
  EXPECT_FALSE(summary.pass(c, 10 * kSec, "a"));
  c.tasks_completed = 20;
  auto block = summary.pass(c, 20 * kSec, "a");
  ASSERT_TRUE(block);
  // 20 tasks over the 20 s since the start (the silent passes printed no block).
  EXPECT_EQ(joined(*block),
            "=== Molvex Summary [a] @ 20s ===\n"
            "  tasks:   1/s waiting=0 processing=0 memory=0 finished=20\n");
  // Nothing changed since that block.
  EXPECT_FALSE(summary.pass(c, 25 * kSec, "a"));
  // A failure alone prints a block; differences start from the last block.
  c.transfer_failures = 2;
  block = summary.pass(c, 30 * kSec, "a");
  ASSERT_TRUE(block);
  EXPECT_EQ(joined(*block),
            "=== Molvex Summary [a] @ 30s ===\n"
            "  tasks:   0/s waiting=0 processing=0 memory=0 finished=20\n"
            "  network: 0B  0B/s  failed=2\n");
}

// The pass lies 50 s before the start, where a plain unsigned subtraction would wrap to a huge
// elapsed time.
TEST(RunSummary, BackwardsClockGivesZeroElapsedNotNegative) {
  SummaryCounters c;
  RunSummary summary(c, 100 * kSec);
  c.tasks_completed = 1;
  auto block = summary.pass(c, 50 * kSec, "unknown");
  ASSERT_TRUE(block);
  // One task in no time at all: the rate saturates rather than dividing into garbage.
  EXPECT_EQ((*block)[0], "=== Molvex Summary [unknown] @ 0s ===\n");
  EXPECT_EQ((*block)[1], "  tasks:   18446744073709551615/s waiting=0 processing=0 memory=0 finished=1\n");
}

}  // namespace
}  // namespace molvex::summary
