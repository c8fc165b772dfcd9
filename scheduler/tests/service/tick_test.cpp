// Transfer-lease expiry, the aggregate gauges, the stall snapshot's parts, the completion
// summary, the log drain and the event-loop pinning.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "async/asyncutil/manual_clock.hpp"
#include "scheduler/lib/aggregate_metrics.hpp"
#include "lib/arms_fixture.hpp"
#include "core/logs/log.hpp"
#include "core/metrics/metrics.hpp"
#include "core/scheduler/test_access.hpp"
#include "scheduler/service/completion_summary.hpp"
#include "scheduler/service/cpu_pin.hpp"
#include "scheduler/service/leases.hpp"
#include "scheduler/service/log_drain.hpp"

namespace molvex::service {
namespace {

using testing::lines;
using testing::spec;

// Checks the scheduler's periodic and supporting work in isolation, by calling each function on a
// prepared state instead of running a service. The lease and gauge tests build their state through
// the shared fixture and then write times, heartbeats or transfers straight into the model. Time
// is set by hand: a wall value for leases, a manual clock for the log drain, plain arguments for
// the liveness line. The pinning tests replace the affinity calls with a fake and read the
// captured log lines, and they share one recorded CPU set that lasts for the whole process.
constexpr uint64_t kMs = 1'000'000;

class Leases : public testing::ArmsTest {
 protected:
  // a lives on w1; b, pinned to w2, needs it: one transfer w1 -> w2 leased at `wall`.
  void SetUp() override {
    ArmsTest::SetUp();
    add_worker("w1");
    add_worker("w2");
    add_client("c");
    submit("c", {spec("a", {}, std::vector<std::string>{"w1"})}, {TaskKey("a")});
    finish("w1", "a");
    auto out = submit("c", {spec("b", {"a"}, std::vector<std::string>{"w2"})}, {TaskKey("b")});
    ASSERT_EQ(lines(out.workers), (std::vector<std::string>{"w2: ComputeTask b", "w1: SendData [a] -> w2"}));
    // Taken after the submit that created the lease, so the offsets given to expire_at are ages of
    // that lease.
    start = wall;
  }
  // The messages of one expiry call `at` nanoseconds after the lease started.
  std::vector<std::string> expire_at(uint64_t at, std::optional<std::chrono::nanoseconds> timeout) {
    // Set from the start and not added to the previous time, so offsets in successive calls do not
    // pile up.
    wall = start + at;
    return lines(expire_pending_transfer_leases(*st, timeout).workers);
  }
  // How often the data of a was asked to be sent to w2, or 0 when no such transfer is pending. A
  // renewed lease shows up here as one more send.
  uint64_t sends() const {
    auto it = writable_model(*st).pending_transfers.find(scheduler::TransferKey{TaskKey("a"), TaskKey("w2")});
    return it == st->model().pending_transfers.end() ? 0 : it->second.sends;
  }
  uint64_t start = 0;
};

TEST_F(Leases, ExpireAtExactlyTheTimeOutAtMostOneScanPer100ms) {
  const std::chrono::nanoseconds timeout = std::chrono::seconds(2);
  const uint64_t limit = 2000 * kMs;
  // One nanosecond too young to expire, but the call does scan and stamps its time, which holds
  // back the next one.
  EXPECT_TRUE(expire_at(limit - 1, timeout).empty());
  // Overdue, but within 100 ms of the previous scan: not looked at yet.
  EXPECT_TRUE(expire_at(limit + 99 * kMs, timeout).empty());
  EXPECT_EQ(sends(), 1u);
  // The only holder is asked again; the renewed lease is young.
  EXPECT_EQ(expire_at(limit + 100 * kMs - 1, timeout), std::vector<std::string>{"w1: SendData [a] -> w2"});
  EXPECT_EQ(sends(), 2u);
  // The scan gap has passed, but the lease renewed by the previous call is only about 200 ms old
  // against a limit of 2000 ms.
  EXPECT_TRUE(expire_at(limit + 300 * kMs, timeout).empty());
}

// An age equal to the limit counts as expired, and no earlier scan holds the first one back.
TEST_F(Leases, LeaseOfExactlyTheTimeOutOnTheFirstScanIsExpired) {
  EXPECT_EQ(expire_at(1500 * kMs, std::chrono::milliseconds(1500)), std::vector<std::string>{"w1: SendData [a] -> w2"});
}

TEST_F(Leases, ZeroTimeOutNeverExpiresButStillStampsTheScan) {
  // The second time is one hour after the start, far beyond any limit used in these tests, and the
  // lease must still be left alone.
  for (uint64_t at : {200 * kMs, 3'600'000 * kMs}) {
    EXPECT_TRUE(expire_at(at, std::nullopt).empty());
    EXPECT_EQ(st->model().last_lease_sweep_ns, start + at);
  }
  EXPECT_EQ(sends(), 1u);
}

TEST_F(Leases, LeaseWithoutPendingTransferIsRemovedNotRescanned) {
  const scheduler::TransferKey orphan{TaskKey("gone"), TaskKey("w2")};
  // A lease whose key has no entry among the pending transfers, so there is nothing to send again.
  writable_model(*st).transfer_leases[orphan] = start;
  // The one message belongs to the fixture's real lease, which is also 500 ms old against a limit
  // of 100 ms. The orphan is erased without a message.
  EXPECT_TRUE(expire_at(500 * kMs, std::chrono::milliseconds(100)).size() == 1);
  EXPECT_FALSE(st->model().transfer_leases.contains(orphan));
}

TEST(LeaseReason, SecondsWithThreeDecimals) {
  EXPECT_EQ(lease_timeout_reason(std::chrono::seconds(120)),
            "transfer timed out after 120.000s without DataReceived or TransferFailed");
  EXPECT_EQ(lease_timeout_reason(std::chrono::milliseconds(1500)),
            "transfer timed out after 1.500s without DataReceived or TransferFailed");
}

// ---- the gauges

class Gauges : public testing::ArmsTest {};

TEST_F(Gauges, RecomputedWholeFromWorkersTransfersAndPrefixes) {
  add_worker("w1", 2);
  add_worker("w2", 3);
  add_client("c");
  submit("c", {spec("x-1"), spec("x-2"), spec("y-1", {"x-1"})}, {TaskKey("y-1")});
  // The scheduler chose the worker for x-1, so the test asks the task where it runs instead of
  // assuming one.
  finish(task("x-1")->processing_on->view(), "x-1");
  // These references point into the model's worker entries, so h2 must not be used once w2 is
  // disconnected below.
  auto& h1 = writable_model(*st).workers.find(TaskKey("w1"))->heartbeat;
  auto& h2 = writable_model(*st).workers.find(TaskKey("w2"))->heartbeat;
  h1.paused = true;
  h1.spill_count = 2;
  h2.spill_count = 5;
  h1.bytes_sent = 100;
  h2.bytes_received = 7;
  h1.memory_bytes = 10;
  h2.memory_bytes = 20;
  writable_model(*st).workers.find(TaskKey("w1"))->memory_limit = 1000;
  // A worker without a limit adds nothing to the sum, which therefore stays at the 1000 of w1.
  writable_model(*st).workers.find(TaskKey("w2"))->memory_limit.reset();
  // Transfer sizes: count 0 counts once, count 3 three times, a negative size not at all.
  auto& pt = writable_model(*st).pending_transfers;
  // The real transfers are kept aside so that the made-up ones can be taken out again before w2
  // disconnects.
  const auto saved = pt;
  // The three add max(size, 0) * max(sends, 1): 10 * 1 = 10, 10 * 3 = 30, and 0 for the size of
  // -5.
  pt[{TaskKey("p"), TaskKey("w1")}] = scheduler::PendingTransfer{TaskKey("p"), TaskKey("w2"), 10, 0};
  pt[{TaskKey("q"), TaskKey("w1")}] = scheduler::PendingTransfer{TaskKey("q"), TaskKey("w2"), 10, 3};
  pt[{TaskKey("r"), TaskKey("w1")}] = scheduler::PendingTransfer{TaskKey("r"), TaskKey("w2"), -5, 2};

  st->model().metrics->reset();
  update_aggregate_metrics(*st);
  const auto& m = *st->model().metrics;
  EXPECT_EQ(m.workers.load(), 2u);
  EXPECT_EQ(m.paused.load(), 1u);
  EXPECT_EQ(m.spill_count.load(), 7u);
  EXPECT_EQ(m.threads.load(), 5u);
  EXPECT_EQ(m.bytes_sent.load(), 100u);
  EXPECT_EQ(m.bytes_recv.load(), 7u);
  EXPECT_EQ(m.mem_used.load(), 30u);
  EXPECT_EQ(m.mem_limit.load(), 1000u);
  EXPECT_EQ(m.transfers_in_flight.load(), pt.size());
  uint64_t own = 0;
  // The submits may have started transfers of their own, so their share is worked out by the same
  // rule instead of being assumed to be zero.
  for (const auto& [k, t] : saved) own += static_cast<uint64_t>(std::max<int64_t>(t.nbytes, 0)) * std::max<uint64_t>(t.sends, 1);
  EXPECT_EQ(m.transfer_bytes_in_flight.load(), own + 10 + 30);
  // The per-prefix counts agree with the tasks' own states.
  uint64_t in[kSchedulerTaskStateCount] = {};
  // Counted from the tasks themselves, as an independent check on the gauges, which are derived
  // from the per-prefix counts.
  for (const auto& [k, t] : st->model().tasks) ++in[static_cast<size_t>(t.state)];
  EXPECT_EQ(m.memory.load(), in[static_cast<size_t>(testing::S::Memory)]);
  EXPECT_EQ(m.memory.load(), 1u);
  EXPECT_EQ(m.processing.load(), in[static_cast<size_t>(testing::S::Processing)]);
  EXPECT_EQ(m.waiting.load(), in[static_cast<size_t>(testing::S::Waiting)]);
  pt = saved;

  // Nothing carries over: a second call after a worker left replaces every gauge.
  disconnect("w2");
  update_aggregate_metrics(*st);
  // With w2 gone its share must vanish: threads fall from 5 to 2, spills from 7 to 2 and received
  // bytes from 7 to 0. Gauges that were added to instead of replaced would keep growing.
  EXPECT_EQ(m.workers.load(), 1u);
  EXPECT_EQ(m.threads.load(), 2u);
  EXPECT_EQ(m.spill_count.load(), 2u);
  EXPECT_EQ(m.bytes_recv.load(), 0u);
}

TEST_F(Gauges, InFlightBytesSaturate) {
  add_worker("w1");
  const auto saved = st->model().pending_transfers;
  // The largest int64 times 4 is 2^65 - 4, too big for 64 bits. Plain wrapping would give 2^64 -
  // 4, just 3 below the expected maximum, so the exact comparison tells the two apart.
  writable_model(*st).pending_transfers[{TaskKey("p"), TaskKey("w1")}] =
      scheduler::PendingTransfer{TaskKey("p"), TaskKey("w9"), std::numeric_limits<int64_t>::max(), 4};
  update_aggregate_metrics(*st);
  EXPECT_EQ(st->model().metrics->transfer_bytes_in_flight.load(), std::numeric_limits<uint64_t>::max());
  writable_model(*st).pending_transfers = saved;
}

// ---- the stall snapshot's parts

TEST_F(Gauges, WorkOutstandingAndSnapshotText) {
  EXPECT_FALSE(work_outstanding(*st));
  add_worker("w1");
  // A connected worker with no tasks is not outstanding work; the submitted task below is.
  EXPECT_FALSE(work_outstanding(*st));
  add_client("c");
  submit("c", {spec("a")}, {TaskKey("a")});
  EXPECT_TRUE(work_outstanding(*st));
  // The figures in the text vary, so only the line headings and the closing newline are checked.
  const std::string text = stall_snapshot_text(*st);
  EXPECT_NE(text.find("\nscheduler_liveness: tick_tasks_started="), std::string::npos);
  EXPECT_NE(text.find("\nscheduler_inbound: "), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n"));
}

TEST(Liveness, LineShowsCountersAndTheLastTickAge) {
  TickCounters c;
  // A last tick time of 0 means that no tick has run, and is shown as "never" instead of as an
  // age.
  EXPECT_EQ(liveness_line(c, 5),
            "scheduler_liveness: tick_tasks_started=0 tick_tasks_ended=0 ticks=0 tick_weak_exits=0 "
            "last_tick_age=never\n");
  c.tasks_started = 2;
  c.ticks = 7;
  c.weak_exits = 1;
  c.tasks_ended = 1;
  c.last_tick_ns = 1'000'000'000;
  // The age is the given time minus the last tick: 2.5 s - 1.0 s = 1.500s.
  EXPECT_EQ(liveness_line(c, 2'500'000'000),
            "scheduler_liveness: tick_tasks_started=2 tick_tasks_ended=1 ticks=7 tick_weak_exits=1 "
            "last_tick_age=1.500s\n");
}

// ---- the completion summary

TEST(CompletionSummary, Golden) {
  SchedulerMetrics m;
  m.workers.set(2);
  m.mem_used.set(500'000'000);
  m.mem_limit.set(2'000'000'000);
  m.memory.set(10);
  m.tasks_completed.add(12);
  m.erred.set(2);
  // Sizes use decimal units, so 500,000,000 bytes print as 500MB, and the share is 500MB of 2.0GB
  // = 25%. The finished count comes from tasks_completed, not from the memory gauge.
  EXPECT_EQ(completion_summary("tcp://127.0.0.1:8786", m, 10),
            "=== Molvex Complete [tcp://127.0.0.1:8786] ===\n"
            "  cluster: workers=2 memory=500MB/2.0GB (25%)\n"
            "  tasks:   memory=10 finished=12\n"
            "  errors:  2 tasks failed\n");
  SchedulerMetrics empty;
  // With every gauge at zero the cluster and errors lines are left out, while the tasks line
  // stays.
  EXPECT_EQ(completion_summary("", empty, 10),
            "=== Molvex Complete [unknown] ===\n"
            "  tasks:   memory=0 finished=0\n");
}

// ---- the log drain

LogEntry entry(std::string message, LogLevel level = LogLevel::Info) {
  return LogEntry{1, level, "molvex", std::move(message), LogSource::scheduler()};
}

TEST(LogDrain, MovesWaitingRecordsEachPeriodAndOutlivesItsSenders) {
  boost::asio::io_context io;
  // Time moves only through advance(), so the test can tell a record that waits for its period
  // from one that was lost.
  auto clock = std::make_shared<async::ManualClock>();
  auto state = std::make_shared<scheduler::SchedulerState>(scheduler::SchedulerClock::system(), 100);
  auto [tx, rx] = async::channel<LogEntry>(logs::kCaptureChannelCapacity);
  async::TaskHandle drain = start_log_drain(io.get_executor(), std::move(rx), state, clock);
  io.poll();  // the first period is due at once
  tx.send(entry("a"));
  tx.send(entry("b", LogLevel::Error));
  io.poll();
  EXPECT_EQ(state->model().log_buffer.total_pushed(), 0u);  // not before the next period
  clock->advance(kLogDrainPeriod);
  io.poll();
  EXPECT_EQ(state->model().log_buffer.total_pushed(), 2u);
  EXPECT_EQ(state->model().log_buffer.error_count(), 1u);

  tx = {};  // every sending side gone
  // Three more periods with the channel closed: the drain must keep running and must not push the
  // earlier records again.
  clock->advance(kLogDrainPeriod * 3);
  io.poll();
  EXPECT_FALSE(drain.finished());
  EXPECT_EQ(state->model().log_buffer.total_pushed(), 2u);
  // Cancelling is the way to end the drain, and it takes effect when the loop turns next.
  drain.cancel();
  io.poll();
  EXPECT_TRUE(drain.finished());
}

// ---- pinning the event loop

struct FakeCpus {
  explicit FakeCpus(std::optional<std::vector<unsigned>> a, bool r = false) : allowed(std::move(a)), refuse(r) {}
  std::optional<std::vector<unsigned>> allowed;
  bool refuse = false;
  std::vector<std::vector<unsigned>> set_calls;
  // Both functions keep a pointer to this object, so the fake must outlive the calls made through
  // them.
  AffinityCalls calls() {
    return {[this] { return allowed; },
            [this](const std::vector<unsigned>& cpus) {
              // Recorded before the answer is given, so a refused attempt is listed too.
              set_calls.push_back(cpus);
              return !refuse;
            }};
  }
};

class CapturedLines {
 public:
  CapturedLines() {
    auto [layer, rx] = logs::LogCaptureLayer::create(LogSource::scheduler());
    rx_ = std::move(rx);
    // The scope is the last member and so is destroyed first: capturing on this thread ends before
    // the receiver goes away.
    scope_.emplace(layer);
  }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    // Draining empties the channel, so each take() returns just the lines logged since the one
    // before.
    rx_.drain([&](LogEntry e) { out.push_back(e.message); });
    return out;
  }

 private:
  logs::LogReceiver rx_;
  std::optional<logs::ThreadCaptureScope> scope_;
};

TEST(PinEventLoop, ChosenCoreAndLogLine) {
  struct Case {
    std::vector<unsigned> allowed;
    std::optional<std::string> request;
    std::optional<unsigned> core;  // none: not pinned
    std::string line;
  };
  const std::vector<unsigned> four{0, 1, 2, 3};
  // A request is used when it is a plain number, with an optional plus sign, that names an allowed
  // core. Anything else falls back to the last allowed core. The number is a core id and not a
  // position: "0" with cores {4, 5} gives 5. Without a request, or with no allowed cores, nothing
  // is pinned or logged.
  const std::vector<Case> cases = {
      {four, "2", 2, "Pinned scheduler event loop to core 2 (of 4 cores)"},
      {four, "+2", 2, "Pinned scheduler event loop to core 2 (of 4 cores)"},
      {four, "7", 3, "Pinned scheduler event loop to core 3 (of 4 cores)"},
      {four, "abc", 3, "Pinned scheduler event loop to core 3 (of 4 cores)"},
      {four, "2x", 3, "Pinned scheduler event loop to core 3 (of 4 cores)"},
      {four, "+", 3, "Pinned scheduler event loop to core 3 (of 4 cores)"},
      {four, "-2", 3, "Pinned scheduler event loop to core 3 (of 4 cores)"},
      {four, "99999999999999999999999", 3, "Pinned scheduler event loop to core 3 (of 4 cores)"},
      {{4, 5}, "0", 5, "Pinned scheduler event loop to core 5 (of 2 cores)"},
      {four, std::nullopt, std::nullopt, ""},
      {{}, "1", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    CapturedLines logs;
    FakeCpus cpus(c.allowed);
    pin_event_loop_thread(c.request, cpus.calls());
    const std::string label = c.request.value_or("(unset)");
    if (c.core) {
      // Exactly one affinity call, holding the chosen core alone.
      EXPECT_EQ(cpus.set_calls, std::vector<std::vector<unsigned>>{{*c.core}}) << label;
      EXPECT_EQ(logs.take(), std::vector<std::string>{c.line}) << label;
    } else {
      EXPECT_TRUE(cpus.set_calls.empty()) << label;
      EXPECT_TRUE(logs.take().empty()) << label;
    }
  }
}

TEST(PinEventLoop, FailuresAreWarnedAndTheFirstRecordedSetIsKept) {
  CapturedLines logs;
  FakeCpus unreadable(std::nullopt);
  pin_event_loop_thread("1", unreadable.calls());
  EXPECT_EQ(logs.take(), std::vector<std::string>{"Could not enumerate CPU cores; scheduler left unpinned"});

  FakeCpus refusing(std::vector<unsigned>{6, 7}, true);
  pin_event_loop_thread("6", refusing.calls());
  EXPECT_EQ(logs.take(), std::vector<std::string>{"Could not pin scheduler event loop to core 6 (affinity unsupported?)"});
  const std::vector<unsigned> recorded = scheduler_full_affinity();
  // Checked only for not being empty: the first set recorded in the process is kept, so its
  // contents depend on whether another pinning test ran before this one.
  ASSERT_FALSE(recorded.empty());

  // A second scheduler pins itself but leaves the recorded set alone; threads started later
  // go back to that set.
  FakeCpus second(std::vector<unsigned>{0, 1});
  pin_event_loop_thread("0", second.calls());
  EXPECT_EQ(scheduler_full_affinity(), recorded);
  // This thread reports only core 0 as allowed, so the set applied to it can only have come from
  // the recorded one.
  FakeCpus pool_thread(std::vector<unsigned>{0});
  apply_full_affinity(pool_thread.calls());
  EXPECT_EQ(pool_thread.set_calls, std::vector<std::vector<unsigned>>{recorded});
}

}  // namespace
}  // namespace molvex::service
