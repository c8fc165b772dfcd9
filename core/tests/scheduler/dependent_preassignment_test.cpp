// Placing dependents on a worker ahead of their last input, and a worker dropping a
// replica: the gates, the choice among candidates, the chain depth, and what a dropped
// replica re-routes.
#include "fixture.hpp"
#include "core/scheduler/test_access.hpp"

namespace molvex::scheduler::testing {
namespace {

using ::testing::ElementsAre;

// Drives the scheduler with small task graphs and checks which dependents enter Processing on a
// worker while an input is still being computed. The helpers build one shape, a task a with n
// dependents, start it in a single batch and count how many dependents got ahead. Later tests
// build their graphs by hand to look at priority, chain length and release lists. The last two
// call process_speculative_release directly and then pass the recommendations it filled in through
// transitions, because the drop and its consequences are separate steps.
class Speculation : public SchedulerTest {
 protected:
  // a and then its dependents, each with inputs `deps`, wanted by a client.
  void dependents_of_a(int n, std::vector<std::string> extra_inputs = {}, std::vector<std::string> a_inputs = {}) {
    // a goes in before its dependents because add_task links a dependency only if its record
    // already exists; names in a_inputs must have been added earlier for the same reason.
    add_task("a", a_inputs);
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> deps{"a"};
      deps.insert(deps.end(), extra_inputs.begin(), extra_inputs.end());
      add_task(fmt::format("b{}", i), deps, Priority{10 + i, 0});
      want("c", fmt::format("b{}", i));
    }
  }
  // Wakes every b: a is placed, and speculation runs after its assignment.
  void start(int n) {
    Recommendations recs;
    for (int i = 0; i < n; ++i) recs.insert(TaskKey(fmt::format("b{}", i)), S::Processing);
    machine_steps(*st).transitions(std::move(recs));
    ASSERT_FALSE(st->stopped()) << *st->fatal_error();
    ASSERT_EQ(task("a").state, S::Processing);
  }
  int placed_ahead(int n) {
    int placed = 0;
    // a is still running when the tests call this, so a b in Processing was placed before its
    // input exists.
    for (int i = 0; i < n; ++i) placed += task(fmt::format("b{}", i)).state == S::Processing;
    return placed;
  }
};

TEST_F(Speculation, DependentOfTheAssignedTaskIsPlacedAheadOfIt) {
  add_worker("w");
  dependents_of_a(1);
  start(1);
  TaskState& b = task("b0");
  EXPECT_EQ(b.state, S::Processing);
  EXPECT_EQ(b.processing_on, std::optional<WorkerAddress>(TaskKey("w")));
  EXPECT_TRUE(b.waiting_on.contains(TaskKey("a")));
  EXPECT_EQ(worker("w").processing_unrunnable, 1u);
  EXPECT_EQ(*st->model().total_tasks_seen, 2u);
  // a finishes: b becomes runnable where it already is; nothing is sent again.
  Outboxes out = finish("a", 10);
  EXPECT_TRUE(out.workers.empty());
  EXPECT_EQ(worker("w").processing_unrunnable, 0u);
  EXPECT_TRUE(b.waiting_on.empty());
}

TEST_F(Speculation, GatesThatStopIt) {
  struct Case {
    const char* name;
    uint64_t depth;
    int dependents;
    bool second_idle_worker;
    std::optional<uint64_t> memory_limit;
    int placed;
  };
  // With four dependents one of them is placed, not all four, and a fifth shuts speculation off.
  // The two memory rows hold the same 600 bytes: that is 0.06 % of 1'000'000 but 60 % of 1'000,
  // which counts as past the threshold.
  const Case cases[] = {
      {"on", 8, 1, false, std::nullopt, 1},
      {"depth 0", 0, 1, false, std::nullopt, 0},
      {"four dependents", 8, 4, false, std::nullopt, 1},
      {"five dependents", 8, 5, false, std::nullopt, 0},
      {"another worker is idle", 8, 1, true, std::nullopt, 0},
      {"memory below the spill threshold", 8, 1, false, 1'000'000, 1},
      {"memory past the spill threshold", 8, 1, false, 1'000, 0},
  };
  for (const auto& c : cases) {
    make();
    writable_model(*st).speculate_depth = c.depth;
    add_worker("w").memory_limit = c.memory_limit;
    if (c.second_idle_worker) add_worker("v");
    add_task("m");
    hold("m", {"w"}, 600);  // a's input, held on w: 600 bytes against the threshold
    want("c", "m");
    dependents_of_a(c.dependents, {}, {"m"});
    start(c.dependents);
    // a must land on w in every row; otherwise a count of 0 could come from a different placement
    // rather than from the gate under test.
    EXPECT_EQ(task("a").processing_on, std::optional<WorkerAddress>(TaskKey("w"))) << c.name;
    EXPECT_EQ(placed_ahead(c.dependents), c.placed) << c.name;
  }
}

TEST_F(Speculation, OtherInputsMustBeOnTheWorkerAlready) {
  // With x on w, a is the one input b0 still lacks there, so b0 is placed; with x on v it would
  // need a transfer as well and stays behind.
  for (const char* holder : {"w", "v"}) {
    make();
    add_worker("w");
    add_worker("v", 0);  // never idle, never chosen
    add_task("x");
    hold("x", {holder}, 10);
    want("c", "x");
    dependents_of_a(1, {"x"});
    start(1);
    EXPECT_EQ(placed_ahead(1), std::string_view(holder) == "w" ? 1 : 0) << holder;
  }
}

TEST_F(Speculation, SmallestPriorityFirstAndTasksWithoutOneLast) {
  add_worker("w");
  add_task("a");
  add_task("p31", {"a"}, Priority{3, 1});
  add_task("p30", {"a"}, Priority{3, 0});
  add_task("none", {"a"});
  for (auto k : {"p31", "p30", "none"}) want("c", k);
  Recommendations recs;
  // p31 is recommended ahead of p30, so picking p30 shows that the priority decides and not the
  // order of the batch: (3, 0) comes before (3, 1).
  for (auto k : {"p31", "p30", "none"}) recs.insert(TaskKey(k), S::Processing);
  machine_steps(*st).transitions(std::move(recs));
  EXPECT_EQ(task("p30").state, S::Processing);
  EXPECT_EQ(task("p31").state, S::Waiting);
  EXPECT_EQ(task("none").state, S::Waiting);

  // Without priorities at all, the one without sorts after any with one.
  make();
  add_worker("w");
  add_task("a");
  add_task("none", {"a"});
  // One below the largest int64_t, so about as late as a priority can be; the task without one
  // must still lose to it, although it is added and recommended first.
  add_task("late", {"a"}, Priority{std::numeric_limits<int64_t>::max() - 1, 0});
  for (auto k : {"none", "late"}) want("c", k);
  recs = Recommendations();
  for (auto k : {"none", "late"}) recs.insert(TaskKey(k), S::Processing);
  machine_steps(*st).transitions(std::move(recs));
  EXPECT_EQ(task("late").state, S::Processing);
  EXPECT_EQ(task("none").state, S::Waiting);
}

TEST_F(Speculation, ChainStopsAtTheDepth) {
  add_worker("w");
  add_task("t0");
  for (int i = 1; i < 12; ++i) add_task(fmt::format("t{}", i), {fmt::format("t{}", i - 1)});
  want("c", "t11");
  Outboxes out = run({{"t11", S::Processing}});
  // t0 runs; t1..t8 are placed behind it; t9 and later wait.
  EXPECT_EQ(out.workers.find(std::string_view("w"))->size(), 9u);
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(task(fmt::format("t{}", i)).state, S::Processing) << i;
  for (int i = 9; i < 12; ++i) EXPECT_EQ(task(fmt::format("t{}", i)).state, S::Waiting) << i;
  EXPECT_EQ(worker("w").processing_unrunnable, 8u);
}

TEST_F(Speculation, ReleaseListHoldsInputsOnlyThisTaskStillNeeds) {
  add_worker("w");
  add_task("a");
  add_task("b");
  hold("a", {"w"}, 10);
  hold("b", {"w"}, 10);
  add_task("t", {"a", "b"});
  want("c", "t");
  // b has a client of its own and must outlive t; a is needed by t alone, so a is the single entry
  // in the release list.
  want("c", "b");
  Outboxes out = run({{"t", S::Waiting}});
  EXPECT_THAT(lines(out.workers), ElementsAre("w: ComputeTask t release [a]"));
}

TEST_F(Speculation, DroppingTheLastReplicaComputesItAgain) {
  add_worker("w");
  add_task("x");
  want("c", "x");
  hold("x", {"w"}, 10);
  Recommendations recs;
  Outboxes out;
  LogCapture logs;
  // Called outside a batch: on return x is already Released and its bytes are off w, but computing
  // it again is just a recommendation in recs until transitions runs.
  machine_steps(*st).process_speculative_release(TaskKey("x"), TaskKey("w"), recs, out.clients, out.workers);
  EXPECT_EQ(logs.count("Task x speculatively released its last replica, will recompute"), 1u);
  EXPECT_EQ(task("x").state, S::Released);
  EXPECT_EQ(worker("w").held_bytes, 0);
  EXPECT_EQ(events_of<ev::DataFreed>().size(), 1u);
  Outboxes more = machine_steps(*st).transitions(std::move(recs));
  EXPECT_FALSE(st->stopped()) << *st->fatal_error();
  EXPECT_EQ(task("x").state, S::Processing);
  EXPECT_THAT(lines(more.workers), ElementsAre("w: ComputeTask x"));
}

TEST_F(Speculation, DroppingOneOfSeveralReplicasReroutesWhatItServed) {
  add_worker("w");
  add_worker("h");
  add_worker("z");
  add_task("x");
  add_task("d", {"x"});
  want("c", "d");
  hold("x", {"w", "h"}, 10);
  // Pins d to w. h holds x as well, so without this d could be placed there and would not depend
  // on the replica that w drops.
  task("d").worker_restrictions = std::make_unique<std::vector<WorkerAddress>>(1, TaskKey("w"));
  run({{"d", S::Waiting}});
  ASSERT_EQ(task("d").processing_on, std::optional<WorkerAddress>(TaskKey("w")));
  // A client waits for x from w; w also serves an order of x to z.
  task("x").desires_result.insert(TaskKey("c"));
  task("x").pending_data_requests.insert(TaskKey("c"), TaskKey("w"));
  WorkerOutbox ignored;
  // Leaves a pending transfer of x from w to z in the model. The message goes to a throwaway
  // outbox so that the lists checked below hold just the rerouted orders.
  machine_steps(*st).issue_or_defer_send(TaskKey("w"), TaskKey("x"), 10, TaskKey("z"), std::nullopt, ignored);

  Recommendations recs;
  Outboxes out;
  machine_steps(*st).process_speculative_release(TaskKey("x"), TaskKey("w"), recs, out.clients, out.workers);
  EXPECT_THAT(lines(out.workers), ElementsAre("h: SendData [x] -> z", "h: GetData [x] for c"));
  ASSERT_TRUE(task("x").pending_data_requests.get(TaskKey("c")));
  EXPECT_EQ(*task("x").pending_data_requests.get(TaskKey("c")), TaskKey("h"));
  EXPECT_EQ(recs.get("d"), std::optional<S>(S::Released));
  // The transfer is keyed by task and destination, so a new source changes from_worker in the same
  // entry, and z's pending count stays at 1 instead of counting the order twice.
  EXPECT_EQ(st->model().pending_transfers.find(TransferKey{TaskKey("x"), TaskKey("z")})->second.from_worker, TaskKey("h"));
  EXPECT_EQ(worker("z").pending_count, 1u);
  // d goes back and is placed on w again, its input now ordered from h.
  Outboxes more = machine_steps(*st).transitions(std::move(recs));
  EXPECT_FALSE(st->stopped()) << *st->fatal_error();
  EXPECT_THAT(lines(more.workers), ElementsAre("w: CancelCompute d", "w: ComputeTask d", "h: SendData [x] -> w"));
}

}  // namespace
}  // namespace molvex::scheduler::testing
