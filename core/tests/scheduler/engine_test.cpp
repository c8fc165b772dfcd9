// The transition engine: drain order, the routes of unusual pairs, the batch-end marks and
// timers, and what a failed validation does to the scheduler.
#include <algorithm>
#include <limits>

#include "fixture.hpp"
#include "core/metrics/metrics.hpp"
#include "core/scheduler/test_access.hpp"

namespace molvex::scheduler::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Feeds batches of recommendations to transitions() and reads the outcome from the event log, the
// metrics, captured log lines and the task records. The tests of order compare the sequence of
// Transition events, so they rely on the log keeping them in the order they were made. Others
// write to the model by hand first, to reach a validation failure or a given idle count directly.
// Tests with a table of cases call make() for each row, so tasks and events of one row do not
// reach the next.
class Engine : public SchedulerTest {};

TEST_F(Engine, PassRunsInPriorityOrderUnprioritisedLastTiesInRecommendationOrder) {
  // 25 tasks: priorities descending with the key number, five without, two ties.
  Recommendations recs;
  // t-19 has priority 81 and t-0 has 100, so these run from t-19 down to t-0. t-7 and t-8 are
  // overridden to the same (0, 5), ahead of the rest, and t-20 to t-24 get none.
  for (int i = 0; i < 25; ++i) {
    std::optional<Priority> p;
    if (i < 20) p = Priority{100 - i, i % 2};
    if (i == 7) p = Priority{0, 5};
    if (i == 8) p = Priority{0, 5};
    add_task(fmt::format("t-{}", i), {}, p);
  }
  // Recommended in an order unrelated to priority.
  for (int i : {24, 8, 3, 21, 7, 0, 19, 22, 1, 2, 4, 5, 6, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 23})
    recs.insert(TaskKey(fmt::format("t-{}", i)), S::Waiting);
  machine_steps(*st).transitions(std::move(recs));

  std::vector<std::string> order;
  for (const auto& e : events_of<ev::Transition>())
    if (e.to_state == S::Waiting) order.push_back(e.key.str());
  std::vector<std::string> expected = {"t-8", "t-7"};  // (0, 5) twice, in recommendation order
  for (int i = 19; i >= 0; --i)
    if (i != 7 && i != 8) expected.push_back(fmt::format("t-{}", i));
  // Without a priority, the order of insertion into recs is what remains: 24, 21, 22, 20, 23 is
  // how these five follow each other in the list above.
  for (int i : {24, 21, 22, 20, 23}) expected.push_back(fmt::format("t-{}", i));
  EXPECT_EQ(order, expected);
}

TEST_F(Engine, PassThatStartsInOrderStillRunsWhollyInPriorityOrder) {
  // Passes that are one sorted run, or a sorted run and a tail that belongs in among it, ahead
  // of it or behind it: each must come out as a full sort would order it.
  struct Case {
    const char* name;
    std::vector<int64_t> priorities;  // in recommendation order; -1: no priority
  };
  const Case cases[] = {
      {"sorted", {1, 2, 3, 4, 5, 6}},
      {"sorted with ties", {1, 1, 2, 2, 2, 3}},
      {"tail among the run", {2, 4, 6, 8, 3, 7, 1, 9, 4}},
      {"tail ahead of the run", {5, 6, 7, 1, 2, 3}},
      {"tail behind the run", {1, 2, 3, 9, 8, 7}},
      {"unprioritised inside the run", {1, 2, -1, 3, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    Recommendations recs;
    // The position breaks ties. For {2, 4, 6, 8, 3, 7, 1, 9, 4} the sorted pairs begin (1, 6), (2,
    // 0), (3, 4), (4, 1), (4, 8), so t-6, t-0, t-4, t-1, t-8 are expected first, with the earlier
    // of the two 4s leading.
    std::vector<std::pair<int64_t, size_t>> want_order;  // (priority, position): a full sort
    for (size_t i = 0; i < c.priorities.size(); ++i) {
      const int64_t p = c.priorities[i];
      const std::string key = fmt::format("t-{}", i);
      add_task(key, {}, p < 0 ? std::nullopt : std::optional<Priority>(Priority{p, 0}));
      recs.insert(TaskKey(key), S::Waiting);
      want_order.emplace_back(p < 0 ? std::numeric_limits<int64_t>::max() : p, i);
    }
    // No two pairs are equal, since their positions differ, so std::sort has one possible result
    // although it is not stable.
    std::sort(want_order.begin(), want_order.end());
    machine_steps(*st).transitions(std::move(recs));
    std::vector<std::string> order;
    for (const auto& e : events_of<ev::Transition>())
      if (e.to_state == S::Waiting) order.push_back(e.key.str());
    std::vector<std::string> expected;
    for (const auto& [p, i] : want_order) expected.push_back(fmt::format("t-{}", i));
    EXPECT_EQ(order, expected);
  }
}

TEST_F(Engine, LaterRecommendationReplacesTheTargetAndKeepsThePlace) {
  add_task("a");
  add_task("b");
  Recommendations recs;
  recs.insert(TaskKey("a"), S::Waiting);
  recs.insert(TaskKey("b"), S::Erred);
  // Overwrites Waiting for a without moving a behind b. Neither task has a priority, so if the
  // place were lost the events would name b first; no event to Waiting may appear either.
  recs.insert(TaskKey("a"), S::Erred);
  EXPECT_EQ(recs.get("a"), S::Erred);
  machine_steps(*st).transitions(std::move(recs));
  std::vector<std::string> order;
  for (const auto& e : events_of<ev::Transition>()) order.push_back(e.key.str() + " " + std::string(to_string(e.to_state)));
  EXPECT_THAT(order, ElementsAre("a Erred", "b Erred"));
}

TEST_F(Engine, UnsupportedTargetsLeaveAReferencedTaskReleasedAndLogIt) {
  struct Case {
    S start;
    S target;
    bool referenced;
    const char* logged;  // nullptr: nothing logged
  };
  // The messages name Released as the source even where k starts in Waiting: an unsupported pair
  // is taken through Released first, and it is the way on from there that has no route. With no
  // client wanting it, k is forgotten once released, and nothing is logged.
  const Case cases[] = {
      {S::Waiting, S::Queued, true, "no transition path Released → Queued for k"},
      {S::Waiting, S::Queued, false, nullptr},
      {S::Released, S::Memory, true, "no transition path Released → Memory for k"},
      {S::Released, S::NoWorker, true, "no transition path Released → NoWorker for k"},
      {S::Waiting, S::Forgotten, true, "no transition path Released → Forgotten for k"},
      {S::Waiting, S::Waiting, true, nullptr},
  };
  for (const auto& c : cases) {
    make();
    add_task("k");
    if (c.referenced) want("c1", "k");
    if (c.start == S::Waiting) {
      // No worker: a ready Waiting task stays Waiting.
      run({{"k", S::Waiting}});
      ASSERT_EQ(task("k").state, S::Waiting);
    }
    // Created after the set-up batch so that the counts cover the batch under test alone.
    LogCapture log;
    Outboxes out = run({{"k", c.target}});
    SCOPED_TRACE(fmt::format("{} -> {} referenced={}", c.start, c.target, c.referenced));
    EXPECT_TRUE(out.workers.empty());
    if (!c.referenced) {
      EXPECT_FALSE(has_task("k"));
    } else {
      EXPECT_EQ(task("k").state, c.target == S::Waiting ? S::Waiting : S::Released);
    }
    if (c.logged) {
      EXPECT_EQ(log.count(c.logged), 1u) << ::testing::PrintToString(log.lines);
      EXPECT_EQ(log.count("molvex_core::scheduler::transitions"), 1u);
    } else {
      EXPECT_EQ(log.count("no transition path"), 0u);
    }
  }
}

TEST_F(Engine, RecommendationsForUnknownTasksAreDroppedButCounted) {
  Outboxes out = run({{"ghost", S::Waiting}, {"ghost2", S::Released}});
  EXPECT_TRUE(out.workers.empty() && out.clients.empty());
  EXPECT_EQ(st->model().metrics->transition_total.count.load(), 2u);
  EXPECT_TRUE(st->model().last_active->load().has_value());
}

TEST_F(Engine, BatchEndMarksProgressOnceAndDetailedTimersOnlyWhenSwitchedOn) {
  add_worker("w1");
  add_task("a");
  add_task("b");
  EXPECT_FALSE(st->model().detailed_timers);  // off unless MOLVEX_DETAILED_METRICS=1
  t.wall = 111;
  run({{"a", S::Processing}});
  EXPECT_EQ(st->model().metrics->last_progress_ns.load(), 111u);
  EXPECT_EQ(st->model().metrics->first_progress_ns.load(), 111u);
  // a has left Released and reached Processing by now, but with detailed_timers off these counts
  // stay at 0.
  EXPECT_EQ(st->model().metrics->transition_released_waiting.count.load(), 0u);
  EXPECT_EQ(st->model().metrics->transition_waiting_processing.count.load(), 0u);

  writable_model(*st).detailed_timers = true;
  t.wall = 222;
  run({{"b", S::Waiting}});  // Released -> Waiting, then Waiting -> Processing
  finish("a", 1);
  EXPECT_EQ(st->model().metrics->transition_released_waiting.count.load(), 1u);
  EXPECT_EQ(st->model().metrics->transition_waiting_processing.count.load(), 1u);
  EXPECT_EQ(st->model().metrics->transition_processing_memory.count.load(), 1u);
  EXPECT_EQ(st->model().metrics->last_progress_ns.load(), 222u);
  // Set by the first batch that made progress and left alone by later ones, while last_progress_ns
  // follows the clock to 222.
  EXPECT_EQ(st->model().metrics->first_progress_ns.load(), 111u);
  EXPECT_FALSE(st->model().made_progress);
}

TEST_F(Engine, FailedValidationStopsThisSchedulerAndReportsTheViolation) {
  add_worker("w1");
  add_task("a");
  add_task("b");
  SchedulerState other;  // a second scheduler in the same process
  // The batch below concerns b alone; that the contradiction in a is found shows the check also
  // covers tasks the batch does not touch.
  task("a").who_has.insert(TaskKey("w1"));  // a Released task that claims a holder

  Recommendations recs;
  recs.insert(TaskKey("b"), S::Processing);
  // transitions() is called directly because run() expects the scheduler not to be stopped. b is
  // recommended for Processing and w1 is free, yet the worker outboxes come back empty: a failed
  // batch sends workers nothing.
  Outboxes out = machine_steps(*st).transitions(std::move(recs));
  EXPECT_TRUE(out.workers.empty());
  ASSERT_TRUE(st->stopped());
  EXPECT_EQ(*st->fatal_error(),
            "Scheduler state validation failed: Released task has who_has (task: a)\n  - who_has: {\"w1\"}");
  // Stopped for good: later batches change nothing.
  recs = Recommendations();
  recs.insert(TaskKey("a"), S::Waiting);
  machine_steps(*st).transitions(std::move(recs));
  EXPECT_EQ(task("a").state, S::Released);
  EXPECT_FALSE(other.stopped());
}

TEST_F(Engine, ValidationOffSkipsTheCheck) {
  // SetUp switches validation on again for each test, so this holds for this test alone. The
  // contradiction below is of the kind that stops the scheduler in the test before.
  VALIDATE_ENABLED.store(false);
  add_task("a");
  task("a").who_has.insert(TaskKey("w1"));
  machine_steps(*st).transitions(Recommendations());
  EXPECT_FALSE(st->stopped());
}

TEST_F(Engine, IdleFollowsFreeSlotsAgainstThreads) {
  struct Case {
    uint64_t unrunnable, waiting_count;
    bool idle;
  };
  // Each row has 2 threads and 3 tasks in processing. One unrunnable task leaves 3 - 1 = 2, which
  // fill both threads, so the worker is not idle; two leave 1, so a slot is free. In the third row
  // a heartbeat count of 2 waiting tasks makes the worker idle although just one is marked
  // unrunnable.
  for (const Case c : {Case{1, 0, false}, Case{2, 0, true}, Case{1, 2, true}, Case{0, 0, false}}) {
    make();
    SchedWorkerState& w = add_worker("w1", 2);
    for (auto k : {"p1", "p2", "p3"}) w.processing.insert(TaskKey(k));
    w.processing_unrunnable = c.unrunnable;
    w.heartbeat.waiting_count = c.waiting_count;
    machine_steps(*st).refresh_idle(TaskKey("w1"));
    EXPECT_EQ(st->model().idle.contains(std::string_view("w1")), c.idle) << c.unrunnable << " " << c.waiting_count;
  }
  // An address without a worker record must not find its way into the idle set.
  machine_steps(*st).refresh_idle(TaskKey("not-registered"));
  EXPECT_FALSE(st->model().idle.contains(std::string_view("not-registered")));
}

}  // namespace
}  // namespace molvex::scheduler::testing
