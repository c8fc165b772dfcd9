// Scenarios through the transition engine, validation on after every batch: a graph runs
// to memory and is released and forgotten; data is freed from every holder; running tasks
// are cancelled; wanted data that is lost is computed again.
#include "fixture.hpp"
#include "core/scheduler/handlers.hpp"
#include "core/scheduler/test_access.hpp"

namespace molvex::scheduler::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Release : public SchedulerTest {};

TEST_F(Release, ChainRunsToMemoryThenIsReleasedAndForgotten) {
  writable_model(*st).speculate_depth = 0;  // b waits in Waiting, not placed ahead on w1
  add_worker("w1");
  add_task("a");
  add_task("b", {"a"});
  want("c1", "b");

  // b waits on a; a is made Waiting and then assigned.
  Outboxes out = run({{"b", S::Processing}});
  EXPECT_THAT(lines(out.workers), ElementsAre("w1: ComputeTask a"));
  EXPECT_EQ(task("b").state, S::Waiting);
  EXPECT_EQ(task("a").state, S::Processing);

  // a finishes: b becomes runnable and is assigned; a is kept for b.
  out = finish("a", 10);
  EXPECT_THAT(lines(out.workers), ElementsAre("w1: ComputeTask b release [a]"));
  EXPECT_THAT(lines(out.clients), IsEmpty());

  // b finishes: the client hears, a is freed on its worker but its record stays (b refers to it).
  out = finish("b", 20);
  EXPECT_THAT(lines(out.clients), ElementsAre("c1: KeyInMemory b"));
  EXPECT_THAT(lines(out.workers), ElementsAre("w1: FreeKeys [a]"));
  EXPECT_EQ(task("a").state, S::Released);
  EXPECT_EQ(worker("w1").held_bytes, 20);

  // The client lets go of b: b is freed and both records are forgotten.
  unwant("c1", "b");
  out = run({{"b", S::Released}});
  EXPECT_THAT(lines(out.workers), ElementsAre("w1: FreeKeys [b]"));
  EXPECT_TRUE(st->model().tasks.empty());
  EXPECT_EQ(st->model().n_tasks->load(), 0u);
  EXPECT_EQ(worker("w1").held_bytes, 0);
  EXPECT_TRUE(worker("w1").has_what.empty());
  const auto& counts = st->model().prefixes[st->model().prefix_ids.find(std::string_view("a"))->second].state_counts;
  EXPECT_EQ(counts[static_cast<size_t>(S::Forgotten)], 1u);
  EXPECT_EQ(counts[static_cast<size_t>(S::Released)], 0u);
  EXPECT_EQ(*st->model().total_tasks_seen, 2u);
}

TEST_F(Release, KeysReleasedTogetherReachEachHolderAsOneList) {
  for (auto w : {"w1", "w2"}) add_worker(w);
  add_task("x");
  add_task("y");
  add_task("z");
  hold("x", {"w1"}, 10);
  hold("y", {"w1", "w2"}, 10);
  hold("z", {"w1"}, 10);
  Outboxes out = run({{"x", S::Released}, {"y", S::Released}, {"z", S::Released}});
  EXPECT_THAT(lines(out.workers), ::testing::UnorderedElementsAre("w1: FreeKeys [x, y, z]", "w2: FreeKeys [y]"));
  EXPECT_EQ(events_of<ev::DataFreed>().size(), 4u);
  EXPECT_TRUE(worker("w1").has_what.empty());
  EXPECT_TRUE(worker("w2").has_what.empty());
}

TEST_F(Release, DataHeldByThreeWorkersIsFreedFromEachAndItsTransferDropped) {
  for (auto w : {"w1", "w2", "w3", "w4"}) add_worker(w);
  add_task("x");
  hold("x", {"w1", "w2", "w3"}, 100);
  WorkerOutbox sends;
  machine_steps(*st).issue_or_defer_send(TaskKey("w1"), TaskKey("x"), 100, TaskKey("w4"), std::nullopt, sends);
  ASSERT_EQ(worker("w4").pending_in, 100);

  Outboxes out = run({{"x", S::Released}});
  std::vector<std::string> got = lines(out.workers);
  EXPECT_THAT(got, ::testing::UnorderedElementsAre("w1: FreeKeys [x]", "w2: FreeKeys [x]", "w3: FreeKeys [x]"));
  EXPECT_EQ(events_of<ev::DataFreed>().size(), 3u);
  EXPECT_TRUE(st->model().pending_transfers.empty());
  EXPECT_TRUE(st->model().transfer_leases.empty());
  EXPECT_EQ(worker("w4").pending_in, 0);
  EXPECT_EQ(worker("w4").pending_count, 0u);
  EXPECT_EQ(st->model().total_pending_bytes, 0);
  for (auto w : {"w1", "w2", "w3"}) EXPECT_EQ(worker(w).held_bytes, 0) << w;
  EXPECT_FALSE(has_task("x"));  // nothing refers to it any more
}

TEST_F(Release, WantedDataThatIsLostRunsAgainAndItsWaitingDependentWaitsAgain) {
  add_worker("w1");
  add_task("a");
  add_task("b", {"a"});
  want("c1", "a");
  hold("a", {"w1"}, 8);
  // b may only run on a worker that is not there, so it stays Waiting with a in memory.
  task("b").worker_restrictions = std::make_unique<std::vector<WorkerAddress>>(1, TaskKey("gone"));
  run({{"b", S::Waiting}});
  ASSERT_EQ(task("b").state, S::Waiting);
  ASSERT_TRUE(task("b").waiting_on.empty());

  Outboxes out = run({{"a", S::Released}});
  EXPECT_THAT(lines(out.workers), ElementsAre("w1: FreeKeys [a]", "w1: ComputeTask a"));
  EXPECT_EQ(task("a").state, S::Processing);
  EXPECT_TRUE(task("b").waiting_on.contains(std::string_view("a")));
}

TEST_F(Release, RunningTaskIsCancelledWithTheDependentPlacedAheadOfIt) {
  writable_model(*st).speculate_depth = 0;  // the placement ahead is made by hand below
  add_worker("w1");
  add_task("a");
  add_task("b", {"a"});
  want("c1", "b");
  run({{"a", S::Processing}});
  ASSERT_EQ(task("a").state, S::Processing);
  // b placed on w1 ahead of its input, as speculative placement leaves it.
  TaskState& b = task("b");
  machine_steps(*st).set_task_state(b.key, S::Processing);
  b.processing_on = TaskKey("w1");
  b.waiting_on.insert(TaskKey("a"));
  task("a").waiters.insert(b.key);
  machine_steps(*st).add_processing(worker("w1"), b.key);
  worker("w1").processing_unrunnable = 1;

  Outboxes out = run({{"a", S::Released}});
  EXPECT_THAT(lines(out.workers), ElementsAre("w1: CancelCompute a", "w1: CancelCompute b", "w1: ComputeTask a"));
  EXPECT_EQ(task("a").state, S::Processing);
  EXPECT_EQ(task("b").state, S::Waiting);
  EXPECT_THAT(std::vector<TaskKey>(task("b").waiting_on.begin(), task("b").waiting_on.end()),
              ElementsAre(TaskKey("a")));
  EXPECT_EQ(worker("w1").processing_unrunnable, 0u);
  EXPECT_EQ(worker("w1").processing.size(), 1u);
}

TEST_F(Release, QueuedTaskLeavesBothQueuesWhateverItsTarget) {
  struct Case {
    S target;
    S end_state;
    std::vector<std::string> workers, clients;
  };
  const Case cases[] = {
      {S::Released, S::Released, {}, {}},
      {S::Erred, S::Erred, {}, {"c1: TaskErred q "}},
      {S::Processing, S::Processing, {"w1: ComputeTask q"}, {}},
  };
  for (const auto& c : cases) {
    make();
    add_worker("w1");
    add_task("q");
    want("c1", "q");
    machine_steps(*st).set_task_state(TaskKey("q"), S::Queued);
    machine_steps(*st).push_queued(TaskKey("q"), Priority{3, 0});
    Outboxes out = run({{"q", c.target}});
    SCOPED_TRACE(std::string(to_string(c.target)));
    EXPECT_EQ(task("q").state, c.end_state);
    EXPECT_TRUE(st->model().queued.empty());
    EXPECT_TRUE(st->model().prefix_queues.empty());
    EXPECT_EQ(lines(out.workers), c.workers);
    EXPECT_EQ(lines(out.clients), c.clients);
  }
}

// Three tasks charged at the default 0.1 s each and taken off again leave 2.8e-17 in a plain
// sum of doubles: a worker with nothing processing, and a cluster with no worker processing,
// must read exactly 0 (the dashboard shows "Idle" only then).
TEST_F(Release, OccupancyIsExactlyZeroOnceNothingIsProcessing) {
  add_worker("w1", 3);
  add_worker("w2", 1);
  for (auto k : {"a", "b", "c"}) {
    add_task(k);
    want("c1", k);
    task(k).worker_restrictions = std::make_unique<std::vector<WorkerAddress>>(1, WorkerAddress("w1"));
  }
  add_task("d");
  want("c1", "d");
  task("d").worker_restrictions = std::make_unique<std::vector<WorkerAddress>>(1, WorkerAddress("w2"));
  run({{"a", S::Processing}, {"b", S::Processing}, {"c", S::Processing}, {"d", S::Processing}});
  ASSERT_EQ(worker("w1").processing.size(), 3u);
  ASSERT_EQ(worker("w2").processing.size(), 1u);
  for (auto k : {"a", "b", "c"}) finish(k, 1);
  EXPECT_EQ(worker("w1").occupancy, 0.0);
  EXPECT_EQ(st->model().total_occupancy, worker("w2").occupancy);
  finish("d", 1);
  EXPECT_EQ(worker("w2").occupancy, 0.0);
  EXPECT_EQ(st->model().total_occupancy, 0.0);
}

// A worker's queue emptying while others are busy must not walk the cluster (a finish per
// few tasks on a large cluster); the total stays exact once at most one worker is busy, also
// when the other busy worker leaves.
TEST_F(Release, EmptyingOneBusyWorkerAmongManyVisitsNoWorkers) {
  constexpr int kWorkers = 64;
  auto name = [](int i) { return fmt::format("w{:02}", i); };
  Recommendations recs;
  for (int i = 0; i < kWorkers; ++i) {
    add_worker(name(i));
    const std::string key = fmt::format("t{:02}", i);
    add_task(key);
    want("c1", key);
    task(key).worker_restrictions = std::make_unique<std::vector<WorkerAddress>>(1, WorkerAddress(name(i)));
    recs.insert(TaskKey(key), S::Processing);
  }
  machine_steps(*st).transitions(std::move(recs));
  ASSERT_EQ(st->model().busy_workers, static_cast<uint64_t>(kWorkers));

  const uint64_t visited = st->model().workers_visited;
  for (int i = 0; i < kWorkers - 2; ++i) finish(fmt::format("t{:02}", i), 1);
  EXPECT_EQ(st->model().workers_visited, visited);
  EXPECT_EQ(st->model().busy_workers, 2u);

  remove_worker(*st, TaskKey(name(kWorkers - 2)));
  EXPECT_FALSE(st->stopped()) << *st->fatal_error();
  EXPECT_EQ(st->model().busy_workers, 1u);
  EXPECT_EQ(st->model().total_occupancy, worker(name(kWorkers - 1)).occupancy);
  finish(fmt::format("t{:02}", kWorkers - 1), 1);
  EXPECT_EQ(st->model().busy_workers, 0u);
  EXPECT_EQ(st->model().total_occupancy, 0.0);
}

TEST_F(Release, DecreasesStopAtZero) {
  add_worker("w1");
  add_task("a");
  want("c1", "a");
  run({{"a", S::Processing}});
  // Estimates larger than what was charged: the sums must not go negative.
  task("a").duration_estimate = 5.0;
  task("a").nbytes_estimate = 1 << 20;
  finish("a", 4);
  EXPECT_EQ(worker("w1").occupancy, 0.0);
  EXPECT_EQ(st->model().total_occupancy, 0.0);
  EXPECT_EQ(worker("w1").expected_bytes, 0);
  // A held-bytes figure already below the value's size stops at 0 when the value goes.
  worker("w1").held_bytes = 1;
  unwant("c1", "a");
  run({{"a", S::Released}});
  EXPECT_EQ(worker("w1").held_bytes, 0);
}

TEST_F(Release, InFlightTransferCancelledBeyondItsCountersStopsAtZero) {
  add_worker("w1");
  add_worker("w2");
  WorkerOutbox sends;
  machine_steps(*st).issue_or_defer_send(TaskKey("w1"), TaskKey("k"), 500, TaskKey("w2"), std::nullopt, sends);
  writable_model(*st).pending_transfers.find(TransferKey{TaskKey("k"), TaskKey("w2")})->second.sends = 3;
  machine_steps(*st).drop_pending_transfer(TaskKey("k"), TaskKey("w2"), sends);
  EXPECT_EQ(worker("w2").pending_in, 0);
  EXPECT_EQ(worker("w2").pending_count, 0u);
  EXPECT_EQ(st->model().total_pending_bytes, 0);
}

}  // namespace
}  // namespace molvex::scheduler::testing
