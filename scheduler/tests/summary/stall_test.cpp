/*
 * Checks stall reports, the published stall snapshot and the metrics spans against hand-set times.
 * The detector gets the counters, the time of last progress and two callbacks for the clock and
 * the snapshot, and returns report lines or nothing. Its checks build on each other, since one
 * detector remembers when it last reported. The snapshot functions take no object, so what they
 * keep is shared beyond a single test.
 */
#include "scheduler/summary/stall.hpp"

#include <gtest/gtest.h>

#include "scheduler/summary/metrics_span.hpp"

namespace molvex::summary {
namespace {

constexpr uint64_t kSec = 1'000'000'000;

// The callbacks capture this and read the fields when called, so the fixture must outlive them,
// and a test moves time just by assigning now.
struct Fixture {
  uint64_t now = 0;
  std::optional<StallSnapshot> snap;
  std::function<uint64_t()> clock() {
    return [this] { return now; };
  }
  std::function<std::optional<StallSnapshot>()> snapshot() {
    return [this] { return snap; };
  }
};

TEST(StallDetector, SilentBeforeProgressAndWhenIdleOncePerTimeoutRearmedByProgress) {
  Fixture f;
  StallDetector d(30 * kSec);
  SummaryCounters c;
  c.waiting = 4;
  c.tasks_completed = 10;

  f.now = 1000 * kSec;
  // A progress time of 0 means none yet, so four waiting tasks at 1000 s raise no report.
  EXPECT_FALSE(d.check(c, 0, f.clock(), f.snapshot(), "a"));  // no progress yet

  uint64_t progress = 1000 * kSec;
  f.now = progress + 30 * kSec;
  EXPECT_FALSE(d.check(c, progress, f.clock(), f.snapshot(), "a"));  // not above the time-out

  f.now = progress + 35 * kSec;
  auto first = d.check(c, progress, f.clock(), f.snapshot(), "a");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0], "\n=== STALL DETECTED [a]: No progress for 35s ===\n");
  EXPECT_EQ((*first)[1], "  tasks: waiting=4 processing=0 memory=0 completed=10\n");
  EXPECT_EQ((*first)[2], "state: no scheduler snapshot has been published yet\n");
  EXPECT_EQ((*first)[3], "=== END STALL DUMP ===\n\n");

  // The three steps put the checks 5, 30 and 35 s after the first report; only the last exceeds
  // the 30 s time-out.
  f.now += 5 * kSec;
  EXPECT_FALSE(d.check(c, progress, f.clock(), f.snapshot(), "a"));  // within a time-out of the report
  f.now += 25 * kSec;
  EXPECT_FALSE(d.check(c, progress, f.clock(), f.snapshot(), "a"));  // exactly one time-out: not above
  f.now += 5 * kSec;
  EXPECT_TRUE(d.check(c, progress, f.clock(), f.snapshot(), "a"));   // repeated once per time-out

  // Progress re-arms: the next stall reports as soon as it passes the time-out.
  progress = f.now;
  f.now += 5 * kSec;
  EXPECT_FALSE(d.check(c, progress, f.clock(), f.snapshot(), "a"));
  f.now = progress + 31 * kSec;
  EXPECT_TRUE(d.check(c, progress, f.clock(), f.snapshot(), "a"));

  // A snapshot saying there is no work: idle, not stalled, and the last report is kept.
  f.snap = StallSnapshot{"nothing\n", f.now, false};
  // That makes 131 s without progress, and the counters still show four waiting tasks; the
  // snapshot's false flag is what keeps the detector silent.
  f.now += 100 * kSec;
  EXPECT_FALSE(d.check(c, progress, f.clock(), f.snapshot(), "a"));
}

TEST(StallDetector, ReportWithWorkersAndSnapshot) {
  Fixture f;
  StallDetector d(10 * kSec);
  SummaryCounters c;
  c.workers = 2;
  c.paused = 1;
  c.mem_used = 3'000'000;
  // The half second shows how each time is printed: 20.5 s since progress appears as 20s, but the
  // snapshot age, 100.5 - 98, as 2.500s.
  f.now = 100 * kSec + 500'000'000;
  f.snap = StallSnapshot{"queue: 3\nworkers: 2\n", 98 * kSec, true};
  auto r = d.check(c, 80 * kSec, f.clock(), f.snapshot(), "tcp://h:1");
  ASSERT_TRUE(r);
  std::string all;
  for (auto& l : *r) all += l;
  EXPECT_EQ(all,
            "\n=== STALL DETECTED [tcp://h:1]: No progress for 20s ===\n"
            "  workers: 2 (1 paused) memory=3MB\n"
            "  tasks: waiting=0 processing=0 memory=0 completed=0\n"
            "snapshot_age=2.500s\n"
            "queue: 3\nworkers: 2\n"
            "=== END STALL DUMP ===\n\n");
}

TEST(StallSnapshotCell, PublishAndClaim) {
  publish_stall_snapshot({"x", 5, true});
  auto s = last_stall_snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "x");
  // One publication per 5 s across callers.
  EXPECT_TRUE(claim_stall_publication(1000 * kSec));
  // Refused 4 s after the granted claim; at exactly 5 s the next one is granted, unlike the stall
  // time-out, which must be exceeded.
  EXPECT_FALSE(claim_stall_publication(1004 * kSec));
  EXPECT_TRUE(claim_stall_publication(1005 * kSec));
}

TEST(MetricsSpan, ConsecutiveSpansShareBoundariesAndNothingWhileOff) {
  MetricsSpanEmitter e(100);
  SummaryCounters c;
  c.tasks_completed = 42;
  c.workers = 0;
  c.disk_write_ns = 7;
  c.spill_fsync_ns = 1000;
  // A step while off returns nothing and leaves the start at 100, so the next span has no gap
  // before it.
  EXPECT_FALSE(e.step(false, 200, c));
  auto a = e.step(true, 300, c);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->start_ns, 100u);  // covers the time recording was off
  EXPECT_EQ(a->end_ns, 300u);
  auto b = e.step(true, 400, c);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->start_ns, a->end_ns);
  EXPECT_GT(b->span_id, a->span_id);
  EXPECT_EQ(b->name, "scheduler.metrics");
  EXPECT_EQ(b->count, 42u);
  // Zero values are emitted too, so the positions checked below stay fixed.
  ASSERT_EQ(b->keys.size(), 29u);
  EXPECT_EQ(b->keys[0].view(), "waiting=0");
  EXPECT_EQ(b->keys[3].view(), "completed=42");
  EXPECT_EQ(b->keys[4].view(), "workers=0");
  EXPECT_EQ(b->keys[12].view(), "disk_write_ns=7");  // without the fsync time
  EXPECT_EQ(b->keys[28].view(), "scheduler_dashboard_update_ns=0");
  EXPECT_TRUE(b->metadata.empty());
}

}  // namespace
}  // namespace molvex::summary
