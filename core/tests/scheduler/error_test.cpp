// Failures: a task's error reaches every waiting dependent and every interested client
// once; dependents inherit the first erred dependency's exception; released errors are
// forgotten.
#include "fixture.hpp"
#include "core/scheduler/test_access.hpp"

namespace molvex::scheduler::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Errors : public SchedulerTest {
 protected:
  void fail_with(std::string_view key, std::string_view exception, std::string_view traceback) {
    task(key).set_exception(wire::SharedBytes(exception));
    task(key).set_traceback(Shared<std::string>(std::string(traceback)));
  }
};

TEST_F(Errors, FailureSpreadsToDependentsAndEachClientHearsOnce) {
  writable_model(*st).speculate_depth = 0;  // b and c wait in Waiting, not placed ahead on w1
  add_worker("w1");
  add_task("a");
  add_task("b", {"a"});
  add_task("c", {"b"});
  want("c1", "b");
  task("b").desires_result.insert(TaskKey("c1"));  // c1 also asked for b's value
  want("c2", "c");
  run({{"c", S::Processing}});
  ASSERT_EQ(task("a").state, S::Processing);

  fail_with("a", "ZeroDivisionError", "Traceback: a");
  Outboxes out = run({{"a", S::Erred}});
  EXPECT_THAT(lines(out.workers), ElementsAre("w1: CancelCompute a"));
  EXPECT_THAT(lines(out.clients), ElementsAre("c1: TaskErred b ZeroDivisionError", "c2: TaskErred c ZeroDivisionError"));
  for (auto k : {"a", "b", "c"}) {
    EXPECT_EQ(task(k).state, S::Erred) << k;
    EXPECT_EQ(task(k).exception()->view(), "ZeroDivisionError") << k;
    EXPECT_EQ(task(k).traceback()->get(), "Traceback: a") << k;
  }
  EXPECT_TRUE(task("b").desires_result.empty());
  auto deps_erred = events_of<ev::DepsErred>();
  ASSERT_EQ(deps_erred.size(), 2u);
  EXPECT_EQ(deps_erred[0], (ev::DepsErred{TaskKey("b"), TaskKey("a")}));
  EXPECT_EQ(deps_erred[1], (ev::DepsErred{TaskKey("c"), TaskKey("b")}));
  EXPECT_TRUE(worker("w1").processing.empty());
  EXPECT_EQ(worker("w1").occupancy, 0.0);
}

TEST_F(Errors, FirstErredDependencyInListOrderGivesTheError) {
  add_task("e1");
  add_task("e2");
  add_task("x", {"e2", "e1"});
  fail_with("e1", "E1", "tb1");
  fail_with("e2", "E2", "tb2");
  run({{"e1", S::Erred}, {"e2", S::Erred}});
  want("c1", "x");

  Outboxes out = run({{"x", S::Waiting}});
  EXPECT_THAT(lines(out.clients), ElementsAre("c1: TaskErred x E2"));
  EXPECT_EQ(task("x").traceback()->get(), "tb2");
  auto deps_erred = events_of<ev::DepsErred>();
  ASSERT_EQ(deps_erred.size(), 1u);
  EXPECT_EQ(deps_erred[0].cause_key, TaskKey("e2"));
}

// Twelve inputs: four in memory, the rest released, and at most one of the released ones
// erred. The task waits on exactly the unfinished ones and is known to each as a waiter;
// with an erred input it takes that input's error instead.
TEST_F(Errors, ATaskWithManyInputsWaitsOnTheUnfinishedOnesOrTakesTheErredOnesError) {
  for (std::optional<int> erred : {std::optional<int>{}, std::optional<int>{9}, std::optional<int>{4}}) {
    SCOPED_TRACE(erred ? "input " + std::to_string(*erred) + " erred" : "no input erred");
    make();
    add_worker("w1");
    std::vector<std::string> inputs;
    for (int i = 0; i < 12; ++i) {
      inputs.push_back("in" + std::to_string(i));
      add_task(inputs.back());
      if (i < 4) hold(inputs.back(), {"w1"}, 8);
    }
    if (erred) {
      fail_with(inputs[*erred], "E" + std::to_string(*erred), "tb");
      run({{inputs[*erred], S::Erred}});
    }
    add_task("x", inputs);
    want("c1", "x");
    run({{"x", S::Waiting}});
    if (erred) {
      EXPECT_EQ(task("x").state, S::Erred);
      EXPECT_EQ(task("x").exception()->view(), "E" + std::to_string(*erred));
      auto deps_erred = events_of<ev::DepsErred>();
      ASSERT_EQ(deps_erred.size(), 1u);
      EXPECT_EQ(deps_erred[0], (ev::DepsErred{TaskKey("x"), TaskKey(inputs[*erred])}));
      continue;
    }
    EXPECT_EQ(task("x").state, S::Waiting);
    EXPECT_EQ(task("x").waiting_on.size(), 8u);
    for (int i = 0; i < 12; ++i) {
      EXPECT_TRUE(task(inputs[i]).waiters.contains(TaskKey("x"))) << inputs[i];
      EXPECT_EQ(task("x").waiting_on.contains(TaskKey(inputs[i])), i >= 4) << inputs[i];
      // The released inputs were sent on their way to run (placed or queued).
      if (i >= 4) {
        EXPECT_NE(task(inputs[i]).state, S::Released) << inputs[i];
      }
    }
  }
}

TEST_F(Errors, DependentWithItsOwnErrorKeepsIt) {
  add_task("a");
  add_task("b", {"a"});
  want("c1", "b");
  run({{"b", S::Waiting}});
  fail_with("b", "Own", "own tb");
  fail_with("a", "Inherited", "inherited tb");
  Outboxes out = run({{"a", S::Erred}});
  EXPECT_THAT(lines(out.clients), ElementsAre("c1: TaskErred b Own"));
  EXPECT_EQ(task("b").traceback()->get(), "own tb");
}

TEST_F(Errors, ReleasedErrorLosesItAndIsForgottenWhenNothingRefersToIt) {
  add_task("a");
  add_task("b", {"a"});
  want("c1", "b");
  fail_with("a", "E", "tb");
  run({{"b", S::Waiting}});
  run({{"a", S::Erred}});
  ASSERT_EQ(task("b").state, S::Erred);

  // Released while b still depends on it: the error is cleared, the record stays.
  run({{"a", S::Released}});
  EXPECT_EQ(task("a").state, S::Released);
  EXPECT_EQ(task("a").exception(), nullptr);
  EXPECT_EQ(task("a").traceback(), nullptr);
  // The client lets go of b: b is forgotten, and a with it.
  unwant("c1", "b");
  Outboxes out = run({{"b", S::Released}});
  EXPECT_THAT(lines(out.workers), IsEmpty());
  EXPECT_TRUE(st->model().tasks.empty());
}

TEST_F(Errors, ErrorInMemoryFreesEveryReplica) {
  add_worker("w1");
  add_worker("w2");
  add_task("m");
  want("c1", "m");
  hold("m", {"w1", "w2"}, 64);
  fail_with("m", "Lost", "tb");
  Outboxes out = run({{"m", S::Erred}});
  EXPECT_THAT(lines(out.workers), ::testing::UnorderedElementsAre("w1: FreeKeys [m]", "w2: FreeKeys [m]"));
  EXPECT_THAT(lines(out.clients), ElementsAre("c1: TaskErred m Lost"));
  EXPECT_EQ(worker("w1").held_bytes + worker("w2").held_bytes, 0);
  EXPECT_EQ(events_of<ev::DataFreed>().size(), 2u);
}

}  // namespace
}  // namespace molvex::scheduler::testing
