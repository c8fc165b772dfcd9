// The disk policy's choices, the pause rule and the memory bookkeeping, each on a
// small state built for the case.
#include "core/config/config.hpp"
#include "fixture.hpp"

namespace molvex::worker::testing {
namespace {

TEST_F(WorkerTest, FreshStateStartsEmptyWithTheConfiguredFractions) {
  WorkerStateProbe fresh(TaskKey("w"), 4);
  EXPECT_TRUE(fresh.tasks.empty() && fresh.data.empty() && fresh.spilled.empty() && fresh.ready.empty());
  EXPECT_FALSE(fresh.paused);
  EXPECT_EQ(fresh.pause_fraction, 0.8);
  EXPECT_EQ(fresh.resume_fraction, 0.78);
  EXPECT_EQ(fresh.receive_to_disk_fraction, 0.75);
  EXPECT_EQ(fresh.spill_fraction, config::spill_fraction());
  EXPECT_EQ(fresh.spill_target_fraction, config::spill_target_fraction());
}

struct PressureCase {
  std::optional<uint64_t> limit;
  uint64_t managed, process;
  bool spills;
};

TEST_F(WorkerTest, SpillTriggerComparesStrictlyAndGatesTheLowerTriggerOnProcessMemory) {
  const PressureCase cases[] = {
      {1000, 500, 500, false},  // exactly the spill fraction, process below the gate
      {1000, 501, 0, true},
      {1000, 450, 650, true},   // lower trigger: process above 0.6, managed above 0.4
      {1000, 450, 600, false},  // process exactly at the gate
      {1000, 350, 900, false},  // managed below the lower trigger
      {0, 900, 900, false},     // a zero limit is no limit
      {std::nullopt, 900, 900, false},
  };
  for (const auto& c : cases) {
    st->memory_limit = c.limit;
    st->managed_bytes = c.managed;
    st->process_memory_bytes = c.process;
    EXPECT_EQ(st->spill_pressure(), c.spills) << c.managed << "/" << c.process;
  }
}

struct PauseCase {
  std::optional<uint64_t> limit, cgroup_max;
  uint64_t managed, process, nonreclaim;
  bool was_paused, paused_after;
};

TEST_F(WorkerTest, PauseRuleHasHysteresisAndTakesTheTightestLimit) {
  const PauseCase cases[] = {
      {1000, {}, 800, 0, 0, false, false},   // exactly 0.8 does not pause
      {1000, {}, 801, 0, 0, false, true},
      {1000, {}, 100, 900, 0, false, true},  // the larger of managed and process, not the sum
      {1000, {}, 0, 780, 0, true, true},     // exactly 0.78 stays paused
      {1000, {}, 0, 779, 0, true, false},
      {1000, 1000, 500, 0, 850, false, true},  // the cgroup ratio is the larger
      {0, 1000, 900, 900, 100, false, false},  // zero memory limit: only the cgroup counts
      {{}, {}, 5000, 5000, 5000, true, true},  // no limit at all: nothing changes
      {{}, {}, 5000, 5000, 5000, false, false},
  };
  for (const auto& c : cases) {
    make();
    st->memory_limit = c.limit;
    st->cgroup_memory_max = c.cgroup_max;
    st->managed_bytes = c.managed;
    st->process_memory_bytes = c.process;
    st->cgroup_nonreclaimable_bytes = c.nonreclaim;
    st->paused = c.was_paused;
    EXPECT_EQ(st->update_pause_state(), c.was_paused != c.paused_after) << c.managed << "/" << c.process;
    EXPECT_EQ(st->paused, c.paused_after) << c.managed << "/" << c.process;
  }
}

TEST_F(WorkerTest, PausesAreCountedAndALongPauseIsRecordedAsASpan) {
  st->memory_limit = 1000;
  for (uint64_t gap : {1'000'000u, 1'000'001u}) {
    fc->spans.clear();
    st->process_memory_bytes = 900;
    ASSERT_TRUE(st->update_pause_state());
    EXPECT_EQ(st->paused_since, fc->wall);
    fc->wall += gap;
    st->process_memory_bytes = 0;
    ASSERT_TRUE(st->update_pause_state());
    EXPECT_FALSE(st->paused_since.has_value());
    EXPECT_EQ(fc->spans.size(), gap > 1'000'000 ? 1u : 0u) << gap;
  }
  EXPECT_EQ(st->pause_count, 2u);
}

TEST_F(WorkerTest, IdleGapLongerThanOneMillisecondIsRecorded) {
  for (uint64_t gap : {1'000'000u, 1'000'001u}) {
    make();
    fc->spans.clear();
    st->maybe_start_executing();  // idle from now
    fc->wall += gap;
    feed(compute("a"));
    EXPECT_EQ(std::count(fc->spans.begin(), fc->spans.end(), "worker.idle"), gap > 1'000'000 ? 1 : 0) << gap;
  }
}

TEST_F(WorkerTest, CountersSaturateInsteadOfWrapping) {
  st->store_data(TaskKey("a"), bytes_value(), 100);
  st->managed_bytes = 10;  // out of step on purpose
  st->remove_data(TaskKey("a"));
  EXPECT_EQ(st->managed_bytes, 0u);
  EXPECT_EQ(saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
}

TEST_F(WorkerTest, StoringAgainReplacesTheCountedSize) {
  st->store_data(TaskKey("a"), bytes_value(), 100);
  st->store_data(TaskKey("a"), bytes_value(), 40);
  EXPECT_EQ(st->managed_bytes, 40u);
  st->store_data(TaskKey("b"), bytes_value(), -1);
  st->store_data(TaskKey("c"), bytes_value(), 0);
  EXPECT_EQ(st->managed_bytes, 40u);
  EXPECT_EQ(st->nbytes.at(TaskKey("b")), -1);
  check();
}

TEST_F(WorkerTest, UnhandledTransitionOnlySetsTheState) {
  feed(compute("b", {}, {"a"}));  // Waiting
  Instructions out;
  st->transition(TaskKey("b"), WorkerTaskState::Executing, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(st->tasks.at(TaskKey("b")).state, WorkerTaskState::Executing);
  EXPECT_TRUE(st->waiting.count(TaskKey("b")));
  EXPECT_FALSE(st->executing.count(TaskKey("b")));
}

TEST_F(WorkerTest, InputWhoseFreeWaitsBehindASpillCountsAsMissing) {
  st->memory_limit = 10000;
  feed(received({{"a", 6000}}));
  ASSERT_EQ(describe_all(st->maybe_do_io()).size(), 1u);
  feed(event::FreeKeys{keys({"a"})});
  ASSERT_TRUE(st->data.count(TaskKey("a")));
  feed(compute("b", {}, {"a"}));
  EXPECT_EQ(st->tasks.at(TaskKey("b")).state, WorkerTaskState::Waiting);
}

// ---- which value goes to disk

class SpillChoice : public WorkerTest {
 protected:
  void SetUp() override {
    make(1);
    st->memory_limit = 100000;
  }
  void hold(const char* key, int64_t size) { st->store_data(TaskKey(key), bytes_value(), size); }
};

TEST_F(SpillChoice, NoWaitingDependentBeatsAnyDependentThenEarliestUseThenSize) {
  hold("late", 5000);
  hold("early", 5000);
  hold("free", 2000);
  hold("big_free", 3000);
  feed(compute("x"));                                   // takes the only slot
  feed(compute("t1", {1, 0}, {"early"}));               // ready, but the slot is taken
  feed(compute("t9", {9, 0}, {"late"}));
  EXPECT_EQ(st->spill_candidate(), TaskKey("big_free"));
  st->spilling.insert(TaskKey("big_free"));
  EXPECT_EQ(st->spill_candidate(), TaskKey("free"));
  st->spilling.insert(TaskKey("free"));
  // Of two values with a next use, the one whose dependent runs first goes.
  EXPECT_EQ(st->spill_candidate(), TaskKey("early"));
}

TEST_F(SpillChoice, SmallValuesNeverSpill) {
  hold("a", 1023);
  EXPECT_EQ(st->spill_candidate(), std::nullopt);
  hold("b", 1024);
  EXPECT_EQ(st->spill_candidate(), TaskKey("b"));
}

TEST_F(SpillChoice, ValuesInUseOrPromisedAreProtected) {
  // Paused with one task running: one slot is free but stays unused, so the next ready
  // task is the one that would take it.
  make(2, /*with_spill_dir=*/false);
  st->memory_limit = 30000;
  for (const char* k : {"exec_in", "ready_in", "client", "release", "disk_wait", "idle_value"}) hold(k, 5000);
  ASSERT_TRUE(st->paused);
  feed(compute("run", {0, 0}, {"exec_in"}, {"release"}));
  feed(compute("next", {1, 0}, {"ready_in"}));
  ASSERT_EQ(st->tasks.at(TaskKey("next")).state, WorkerTaskState::Ready);
  // A task that needs a spilled value and one in memory waits on disk; the one in memory stays.
  st->spilled.emplace(TaskKey("gone"), SpilledEntry{"/spill/g", 5000});
  st->nbytes[TaskKey("gone")] = 5000;
  st->current_spilled_bytes += 5000;
  feed(compute("w", {2, 0}, {"gone", "disk_wait"}));
  st->pending_sends[TaskKey("client")].push_back(TaskKey("c"));
  EXPECT_EQ(st->spill_candidate(), TaskKey("idle_value"));
  st->spilling.insert(TaskKey("idle_value"));
  EXPECT_EQ(st->spill_candidate(), std::nullopt);
}

TEST_F(SpillChoice, AtMostFourSpillsInFlight) {
  st->memory_limit = 10000;
  for (const char* k : {"a", "b", "c", "d", "e", "f"}) hold(k, 2000);
  EXPECT_EQ(st->maybe_do_io().size(), 4u);
  EXPECT_EQ(st->spilling.size(), 4u);
  EXPECT_TRUE(st->maybe_do_io().empty());
  feed(event::SpillFailed{*st->spilling.begin(), "x"});  // one slot free again
  EXPECT_EQ(st->spilling.size(), 4u);
}

TEST_F(SpillChoice, NoSpillDirectoryMeansNoDiskWorkAtAll) {
  make(1, /*with_spill_dir=*/false);
  st->memory_limit = 1000;
  hold("a", 4000);
  st->spilled.emplace(TaskKey("b"), SpilledEntry{"/elsewhere/b", 10});
  st->nbytes[TaskKey("b")] = 10;
  st->current_spilled_bytes = 10;
  feed(compute("t", {}, {"b"}));
  EXPECT_EQ(st->tasks.at(TaskKey("t")).state, WorkerTaskState::WaitingOnDisk);
  EXPECT_TRUE(st->maybe_do_io().empty());
}

// ---- reading values back

class Unspill : public WorkerTest {
 protected:
  void on_disk(const char* key, int64_t size) {
    st->spilled.emplace(TaskKey(key), SpilledEntry{std::string("/spill/") + key, size});
    st->nbytes[TaskKey(key)] = size;
    st->current_spilled_bytes += static_cast<uint64_t>(size);
  }
};

TEST_F(Unspill, IdleWorkerReadsBackOneValueEvenPastThePauseLine) {
  st->memory_limit = 1000;
  on_disk("a", 900);
  on_disk("b", 900);
  V got = feed(compute("t", {}, {"a", "b"}));
  ASSERT_EQ(got.size(), 1u);  // the first read-back is made; the second would pass 0.8
  EXPECT_EQ(got[0].rfind("Unspill(", 0), 0u);
  EXPECT_EQ(st->unspilling.size(), 1u);
}

TEST_F(Unspill, BusyWorkerLeavesValuesOnDisk) {
  st->memory_limit = 100000;
  on_disk("a", 10);
  feed(compute("x"));                // busy: the only slot
  feed(compute("t", {}, {"a"}));     // waits on disk
  feed(compute("y"));                // and a ready task to follow
  EXPECT_TRUE(st->maybe_do_io().empty());
}

TEST_F(Unspill, AtMostEightReadBacksInFlight) {
  st->memory_limit = 1'000'000;
  std::vector<const char*> ks = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  for (const char* k : ks) on_disk(k, 10);
  feed(compute("t", {}, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}));
  EXPECT_EQ(st->unspilling.size(), 8u);
  EXPECT_TRUE(st->maybe_do_io().empty());
}

}  // namespace
}  // namespace molvex::worker::testing

namespace molvex::worker::testing {
namespace {

// A task found at dispatch to need a value on disk waits for it, and its slot goes to
// the next ready task in the same fill instead of staying idle until some later event.
TEST_F(WorkerTest, SlotOfATaskParkedAtDispatchGoesToTheNextReadyTask) {
  feed(compute("x"));
  feed(received({{"a", 8}}));
  feed(compute("b", {}, {"a"}));
  feed(compute("c"));
  // The value leaves memory for disk behind the queue's back.
  st->data.erase(TaskKey("a"));
  st->managed_bytes -= 8;
  st->spilled.emplace(TaskKey("a"), SpilledEntry{"/spill/a", 8});
  st->current_spilled_bytes += 8;
  EXPECT_EQ(feed(finished("x", 0)), (V{"TaskFinished(x nbytes=8 released=[])", "Execute(c deps=[] id=1)"}));
  EXPECT_EQ(st->tasks.at(TaskKey("b")).state, WorkerTaskState::WaitingOnDisk);
  EXPECT_TRUE(st->tasks.at(TaskKey("b")).waiting_for_disk.count(TaskKey("a")));
}

}  // namespace
}  // namespace molvex::worker::testing
