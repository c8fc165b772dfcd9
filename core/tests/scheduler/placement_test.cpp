// Worker choice through the transition engine: the spread over idle workers, ties, the row
// and aggregate forms, pre-chosen workers, inputs that cannot be delivered or do not fit,
// early result requests, and workers that must never be chosen.
#include "fixture.hpp"
#include "core/scheduler/test_access.hpp"

namespace molvex::scheduler::testing {
namespace {

using ::testing::ElementsAre;

class Placement : public SchedulerTest {
 protected:
  // Replaces the task's whole restriction list rather than adding to it. The record must already
  // exist, and the call has to come before the run that places the task.
  void restrict(std::string_view key, std::vector<std::string> to) {
    task(key).worker_restrictions = std::make_unique<std::vector<WorkerAddress>>(to.begin(), to.end());
  }
  // The state check does not stop the test, so a task that was never placed reaches the return.
  // The "-" then stands in for the missing worker and shows up as a plain mismatch instead of a
  // read of an empty optional.
  WorkerAddress placed_on(std::string_view key) {
    EXPECT_EQ(task(key).state, S::Processing) << key;
    return task(key).processing_on.value_or(TaskKey("-"));
  }
};

TEST_F(Placement, TasksWithoutInputsRotateOverIdleWorkers) {
  for (auto w : {"w1", "w2", "w3"}) add_worker(w, 4);
  for (auto k : {"a", "b", "c", "d"}) add_task(k);
  const char* expected[] = {"w1", "w2", "w3", "w1"};
  const char* keys[] = {"a", "b", "c", "d"};
  for (int i = 0; i < 4; ++i) {
    // The sample starts one idle worker further on each time; of the workers with the
    // least backlog, the first in the sample wins.
    run({{keys[i], S::Processing}});
    EXPECT_EQ(placed_on(keys[i]), TaskKey(expected[i])) << keys[i];
  }
  // The counter advances once per placement and is not reduced to the number of workers: four
  // placements over three workers leave 4, and the fourth, starting at 3 mod 3 = 0, lands on w1
  // again.
  EXPECT_EQ(st->model().spread_counter, 4u);
  EXPECT_EQ(events_of<ev::Placed>()[0].reason, PlacementReason(NoDeps{}));
}

TEST_F(Placement, TiesGoToFewerHeldBytesThenToTheEarlierCandidate) {
  struct Case {
    int64_t held_w1;
    int64_t held_w2;
    const char* winner;
  };
  // With equal holdings the first candidate, w1, wins. With 100 bytes on w1, w2 wins although it
  // comes later, so held bytes are compared before position.
  const Case cases[] = {{0, 0, "w1"}, {100, 0, "w2"}, {0, 100, "w1"}};
  for (const auto& c : cases) {
    make();
    add_worker("w1");
    add_worker("w2");
    add_task("bw1");
    add_task("bw2");
    if (c.held_w1) hold("bw1", {"w1"}, c.held_w1);
    if (c.held_w2) hold("bw2", {"w2"}, c.held_w2);
    add_task("t");
    want("c", "t");
    // Naming both workers fixes the candidates to exactly these two.
    restrict("t", {"w1", "w2"});
    run({{"t", S::Processing}});
    EXPECT_EQ(placed_on("t"), TaskKey(c.winner)) << c.held_w1 << "/" << c.held_w2;
  }
}

// Six idle workers; the spread sample takes the first four. w1..w5 hold unrelated data, w6
// holds only the task's inputs. With rows every holder is a candidate; the aggregate lists
// only holders of inputs that have bytes.
TEST_F(Placement, WideTasksAreCostedFromTheAggregate) {
  struct Case {
    int deps;
    int64_t nbytes;
    const char* winner;
  };
  // At 32 inputs rows are used, so w6 is a candidate even for empty inputs and wins with 0 held
  // bytes against 100. At 33 the aggregate takes over: empty inputs no longer list w6, the sample
  // w1 to w4 ties at 100 bytes, and w1 comes first. Inputs of 1 MB bring w6 back as a holder.
  const Case cases[] = {{32, 0, "w6"}, {33, 0, "w1"}, {33, 1'000'000, "w6"}};
  for (const auto& c : cases) {
    make();
    for (auto w : {"w1", "w2", "w3", "w4", "w5", "w6"}) add_worker(w);
    add_task("blob");
    hold("blob", {"w1", "w2", "w3", "w4", "w5"}, 100);
    want("c", "blob");
    std::vector<std::string> deps;
    for (int i = 0; i < c.deps; ++i) {
      deps.push_back(fmt::format("in-{}", i));
      add_task(deps.back());
      hold(deps.back(), {"w6"}, c.nbytes);
    }
    add_task("t", deps);
    want("c", "t");
    // Recommending Waiting is enough: every input is already in memory, so the engine carries the
    // task on to Processing within the same run.
    run({{"t", S::Waiting}});
    EXPECT_EQ(placed_on("t"), TaskKey(c.winner)) << c.deps << " deps of " << c.nbytes;
  }
}

TEST_F(Placement, PreChosenWorkerIsUsedOnlyWhileItCanRunTheTask) {
  struct Case {
    const char* pulled_for;
    uint64_t nthreads;
    const char* winner;
  };
  // The fallback to w1 is reached in two ways: the chosen name belongs to no registered worker, or
  // the worker exists but has zero threads.
  const Case cases[] = {{"w2", 1, "w2"}, {"gone", 1, "w1"}, {"w2", 0, "w1"}};
  for (const auto& c : cases) {
    make();
    add_worker("w1");
    add_worker("w2", c.nthreads);
    add_task("t");
    want("c", "t");
    writable_model(*st).pulled_for.insert_or_assign(TaskKey("t"), TaskKey(c.pulled_for));
    run({{"t", S::Processing}});
    EXPECT_EQ(placed_on("t"), TaskKey(c.winner)) << c.pulled_for << " " << c.nthreads;
    // The entry is used up by the placement even when its worker was rejected, so it cannot steer
    // a later one.
    EXPECT_TRUE(st->model().pulled_for.empty());
  }
}

TEST_F(Placement, WorkerWithoutThreadsOrWithSenselessFiguresIsNeverChosen) {
  // w0 holds the input (the cheapest by far) but cannot run anything; w1's figures are not
  // numbers. w2 is the only sound choice.
  for (auto [w, n] : std::initializer_list<std::pair<const char*, uint64_t>>{{"w0", 0}, {"w1", 1}, {"w2", 1}})
    add_worker(w, n);
  // Every ordered comparison with NaN is false, so a cost built from it cannot be ranked against
  // the others.
  worker("w1").occupancy = std::nan("");
  add_task("x");
  hold("x", {"w0"}, 1'000'000'000);
  add_task("t", {"x"});
  want("c", "t");
  Outboxes out = run({{"t", S::Waiting}});
  EXPECT_EQ(placed_on("t"), TaskKey("w2"));
  // Having no threads rules w0 out for computing only; it still serves x to w2.
  EXPECT_THAT(lines(out.workers), ElementsAre("w2: ComputeTask t", "w0: SendData [x] -> w2"));
  worker("w1").occupancy = 0.0;
}

TEST_F(Placement, InputWithoutRecordHoldsTheTaskInWaiting) {
  add_worker("w1");
  add_task("t", {"ghost"});
  want("c", "t");
  // Setting the state directly makes the run attempt the step from Waiting to Processing while the
  // input is still missing.
  machine_steps(*st).set_task_state(TaskKey("t"), S::Waiting);
  LogCapture logs;
  Outboxes out = run({{"t", S::Processing}});
  EXPECT_TRUE(out.workers.empty());
  EXPECT_EQ(task("t").state, S::Waiting);
  EXPECT_TRUE(task("t").waiting_on.contains(TaskKey("ghost")));
  EXPECT_EQ(logs.count("refusing to place t on w1 with undeliverable deps [\"ghost\"]; holding in Waiting"), 1u);
}

TEST_F(Placement, TaskWhoseInputDoesNotFitIsQueued) {
  struct Case {
    const char* name;
    std::optional<uint64_t> credit;
    std::optional<uint64_t> memory_limit;
    int64_t in_flight;
    int64_t input;
    S end;
  };
  // First case: one send is in flight and the credit is 1, so no second one may start. Second: a
  // fifth of 1 GB is 200 MB, and 150 + 60 = 210 MB exceeds it. Third: 600 MB is over that share by
  // itself, yet goes ahead because nothing else is in flight.
  const Case cases[] = {
      {"credit used", 1, std::nullopt, 10, 10, S::Queued},
      {"past a fifth of the limit", std::nullopt, 1'000'000'000, 150'000'000, 60'000'000, S::Queued},
      {"nothing in flight", std::nullopt, 1'000'000'000, 0, 600'000'000, S::Processing},
  };
  for (const auto& c : cases) {
    make();
    writable_model(*st).transfer_credit_count = c.credit;
    add_worker("h");
    add_worker("w").memory_limit = c.memory_limit;
    add_task("x");
    hold("x", {"h"}, c.input);
    add_task("t", {"x"});
    want("c", "t");
    // Without this, h would be a candidate that already holds x, and no transfer would be needed.
    restrict("t", {"w"});
    WorkerOutbox sends;
    if (c.in_flight > 0) {
      add_task("y");
      hold("y", {"h"}, c.in_flight);
      want("c", "y");
      // Sending y through the engine's own step books the transfer towards w; the messages
      // collected in sends are not used.
      machine_steps(*st).issue_or_defer_send(TaskKey("h"), TaskKey("y"), c.in_flight, TaskKey("w"), std::nullopt, sends);
    }
    run({{"t", S::Waiting}});
    EXPECT_EQ(task("t").state, c.end) << c.name;
    EXPECT_EQ(st->model().queued.contains(TaskKey("t")), c.end == S::Queued) << c.name;
  }
}

TEST_F(Placement, InputComputedOnTheChosenWorkerNeedsNoTransfer) {
  add_worker("w1");
  add_task("x");
  add_task("t", {"x"});
  want("c", "t");
  writable_model(*st).speculate_depth = 0;
  run({{"x", S::Processing}});
  ASSERT_EQ(placed_on("x"), TaskKey("w1"));
  // t is placed while x still runs (as when it left the queue): nothing to move.
  machine_steps(*st).set_task_state(TaskKey("t"), S::Queued);
  // The state and the queue entry are set as a pair, since a Queued task also has to be in the
  // queues.
  machine_steps(*st).push_queued(TaskKey("t"), Priority{});
  task("t").waiters.clear();
  task("x").waiters.insert(TaskKey("t"));
  Outboxes out = run({{"t", S::Processing}});
  EXPECT_EQ(placed_on("t"), TaskKey("w1"));
  EXPECT_THAT(lines(out.workers), ElementsAre("w1: ComputeTask t"));
  // No delivery of x is registered, because its result will already be where t runs.
  EXPECT_TRUE(task("x").deliver_to.empty());
}

TEST_F(Placement, EarlyResultRequestFollowsTheComputeOrder) {
  add_worker("w1");
  add_task("t");
  want("c", "t");
  task("t").desires_result.insert(TaskKey("c"));
  LogCapture logs;
  Outboxes out = run({{"t", S::Processing}});
  EXPECT_THAT(lines(out.workers), ElementsAre("w1: ComputeTask t", "w1: GetData [t] for c"));
  // This one must stop the test on failure, as the next line dereferences the result.
  ASSERT_TRUE(task("t").pending_data_requests.get(TaskKey("c")));
  EXPECT_EQ(*task("t").pending_data_requests.get(TaskKey("c")), TaskKey("w1"));
  EXPECT_EQ(logs.count("Preemptive GetData for key t -> worker w1 on behalf of client c (task just assigned)"), 1u);
}

TEST_F(Placement, EstimatesAreChargedFromThePrefix) {
  add_worker("w1");
  add_task("p-1");
  add_task("p-2");
  hold("p-1", {"w1"}, 300);
  want("c", "p-1");
  want("c", "p-2");
  writable_model(*st).prefixes[task("p-2").prefix_id].duration_avg = 0.5;
  run({{"p-2", S::Processing}});
  EXPECT_EQ(task("p-2").duration_estimate, 0.5);
  // p-1 is the only member of the prefix in memory, so the mean is 300 / 1 = 300.
  EXPECT_EQ(task("p-2").nbytes_estimate, 300);  // the prefix's mean bytes in memory
  EXPECT_EQ(worker("w1").expected_bytes, 300);
  // Nothing has to be moved for p-2, so the occupancy is its 0.5 duration alone.
  EXPECT_EQ(worker("w1").occupancy, 0.5);
}

TEST_F(Placement, NoWorkerLeavesWaitingOrPutsBackInTheQueue) {
  add_task("a");
  add_task("b");
  want("c", "a");
  want("c", "b");
  machine_steps(*st).set_task_state(TaskKey("b"), S::Queued);
  machine_steps(*st).push_queued(TaskKey("b"), Priority{});
  run({{"a", S::Processing}, {"b", S::Processing}});
  EXPECT_EQ(task("a").state, S::Waiting);
  EXPECT_EQ(task("b").state, S::Queued);
  // Checked apart from the state: b must also be back in the queued set, or no later pull would
  // find it.
  EXPECT_TRUE(st->model().queued.contains(TaskKey("b")));
}

}  // namespace
}  // namespace molvex::scheduler::testing
