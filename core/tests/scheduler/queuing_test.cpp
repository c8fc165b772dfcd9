// Root-task queuing: the rootish test, the slot rules, the queues and their stale entries,
// and pulling queued tasks towards a worker.
#include "fixture.hpp"
#include "core/scheduler/handlers.hpp"
#include "core/scheduler/test_access.hpp"

namespace molvex::scheduler::testing {
namespace {

class Queuing : public SchedulerTest {
 protected:
  // A Queued task (no inputs) in both queues.
  void queue(std::string_view key, Priority p = Priority{}) {
    add_task(key, {}, p);
    want("c", key);
    machine_steps(*st).set_task_state(TaskKey(key), S::Queued);
    machine_steps(*st).push_queued(TaskKey(key), p);
  }
  // N tasks without inputs run on the only worker, taking N of its root-task slots.
  void busy(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string key = fmt::format("busy-{}", i);
      add_task(key);
      want("c", key);
      run({{key, S::Processing}});
    }
  }
  void validated() {
    auto v = try_validate_state(*st);
    EXPECT_FALSE(v.has_value()) << v->to_string();
  }
};

TEST_F(Queuing, RootishTest) {
  struct Case {
    int deps;
    int dependents;
    bool many_dependents;  // of the single dependency
    bool rootish;
  };
  const Case cases[] = {
      {0, 0, false, true},  {1, 4, false, false}, {1, 5, false, true}, {1, 0, true, true},
      {2, 9, false, false}, {2, 10, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = fmt::format("t{}", n++);
    std::vector<std::string> deps;
    for (int i = 0; i < c.deps; ++i) {
      deps.push_back(fmt::format("{}-d{}", key, i));
      add_task(deps.back());
    }
    if (c.many_dependents) task(deps[0]).many_dependents = true;
    TaskState& ts = add_task(key, deps);
    for (int i = 0; i < c.dependents; ++i) ts.dependents.insert(TaskKey(fmt::format("{}-out{}", key, i)));
    EXPECT_EQ(st->is_rootish(task(key)), c.rootish) << c.deps << " deps, " << c.dependents << " dependents";
  }
}

TEST_F(Queuing, EffectiveMultiplierFollowsThePrefixDuration) {
  struct Case {
    double duration;
    double m;
  };
  const Case cases[] = {{-1.0, 2.0}, {0.0, 8.0}, {0.1, 8.0}, {0.2, 4.0}, {0.25, 3.2}, {0.4, 2.0}, {5.0, 2.0}};
  add_task("p");
  for (const auto& c : cases) {
    writable_model(*st).prefixes[task("p").prefix_id].duration_avg = c.duration;
    EXPECT_DOUBLE_EQ(st->effective_multiplier(task("p").prefix_id), c.m) << c.duration;
  }
}

TEST_F(Queuing, SlotRules) {
  add_worker("w", 4);
  SchedWorkerState& w = worker("w");
  // No memory limit: min(m, 2) per thread in both rules.
  EXPECT_EQ(st->worker_free_rootish_slots(w, 3.2, false), 8u);
  EXPECT_EQ(st->cluster_free_rootish_slots(3.2), 8u);
  // 10 GB limit, 3 GB projected: factor 1 - 3/4 = 0.25, so 4 x 8 x 0.25 = 8; at 4 GB none.
  w.memory_limit = 10'000'000'000;
  w.held_bytes = 3'000'000'000;
  EXPECT_EQ(st->worker_free_rootish_slots(w, 8.0, false), 8u);
  EXPECT_EQ(st->cluster_free_rootish_slots(8.0), 8u);
  w.held_bytes = 4'000'000'000;
  EXPECT_EQ(st->cluster_free_rootish_slots(8.0), 0u);
  // An idle worker still gets one slot, unless it is paused and not everyone is.
  EXPECT_EQ(st->worker_free_rootish_slots(w, 8.0, false), 1u);
  w.heartbeat.paused = true;
  EXPECT_EQ(st->worker_free_rootish_slots(w, 8.0, false), 0u);
  EXPECT_EQ(st->worker_free_rootish_slots(w, 8.0, true), 1u);
  EXPECT_TRUE(st->all_paused_for(TaskKey("w")));
  w.heartbeat.paused = false;
  w.held_bytes = 0;
  w.memory_limit.reset();
}

TEST_F(Queuing, PushKeepsTheFirstPriorityAndDiscardRemovesEmptyPrefixQueues) {
  queue("x-1", Priority{5, 0});
  machine_steps(*st).push_queued(TaskKey("x-1"), Priority{1, 0});
  const uint32_t pid = task("x-1").prefix_id;
  EXPECT_EQ(writable_model(*st).prefix_queues.find(pid)->second.peek()->second, (Priority{5, 0}));
  queue("x-2");
  machine_steps(*st).discard_queued(TaskKey("x-1"));
  EXPECT_TRUE(st->model().prefix_queues.contains(pid));
  machine_steps(*st).push_queued(TaskKey("x-3"), Priority{});  // no record: queued set only
  EXPECT_TRUE(st->model().queued.contains(TaskKey("x-3")));
  EXPECT_FALSE(st->model().prefix_queues.find(pid)->second.contains(TaskKey("x-3")));
  machine_steps(*st).discard_queued(TaskKey("x-3"));
  // A key whose record is gone still finds its queue through its prefix.
  writable_model(*st).tasks.erase(writable_model(*st).tasks.find(std::string_view("x-2")));
  machine_steps(*st).discard_queued(TaskKey("x-2"));
  EXPECT_FALSE(st->model().prefix_queues.contains(pid));
  EXPECT_TRUE(st->model().queued.empty());
  EXPECT_EQ(st->model().queued.heap_len(), 0u);  // stale entries go with the last member
}

TEST_F(Queuing, StaleEntriesDoNotPileUp) {
  // One task stays queued while thousands come and go: the heaps stay near their live size.
  queue("keep");
  add_task("churn");
  want("c", "churn");
  const uint32_t pid = task("churn").prefix_id;
  for (int i = 0; i < 5000; ++i) {
    machine_steps(*st).set_task_state(TaskKey("churn"), S::Queued);
    machine_steps(*st).push_queued(TaskKey("churn"), Priority{i, 0});
    machine_steps(*st).discard_queued(TaskKey("churn"));
    machine_steps(*st).set_task_state(TaskKey("churn"), S::Released);
    // Its prefix queue went away with its last member.
    ASSERT_FALSE(st->model().prefix_queues.contains(pid));
  }
  EXPECT_EQ(st->model().queued.size(), 1u);
  EXPECT_LE(st->model().queued.heap_len(), 200u);
  // The surviving member keeps its place and priority.
  EXPECT_EQ(writable_model(*st).queued.peek()->first, TaskKey("keep"));
  validated();
}

TEST_F(Queuing, PullHandsOutAtMostOneTaskPerThread) {
  add_worker("w", 2);
  for (int i = 0; i < 10; ++i) queue(fmt::format("r-{}", i), Priority{i, 0});
  Recommendations recs;
  machine_steps(*st).pull_for_worker(TaskKey("w"), false, recs);
  auto got = recs.distinct();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, TaskKey("r-0"));
  EXPECT_EQ(got[1].first, TaskKey("r-1"));
  EXPECT_EQ(st->model().pulled_for.find(TaskKey("r-0"))->second, TaskKey("w"));
  EXPECT_EQ(st->model().pulled_for.find(TaskKey("r-1"))->second, TaskKey("w"));
  // The engine runs them onto w.
  Outboxes out = machine_steps(*st).transitions(std::move(recs));
  EXPECT_EQ(task("r-0").processing_on, std::optional<WorkerAddress>(TaskKey("w")));
  EXPECT_EQ(task("r-1").processing_on, std::optional<WorkerAddress>(TaskKey("w")));
  EXPECT_EQ(st->model().queued.size(), 8u);
  EXPECT_TRUE(st->model().pulled_for.empty());
}

// The best task of all the prefix queues goes first, whichever queue holds it; a later push
// of a better task moves its queue ahead.
TEST_F(Queuing, PullTakesTasksAcrossPrefixesInPriorityOrder) {
  add_worker("w", 80);
  std::vector<TaskKey> want_order;
  for (int k = 1; k >= 0; --k)
    for (int j = 0; j < 40; ++j) queue(fmt::format("p{}-{}", j, k), Priority{k * 40 + (39 - j), 0});
  for (int k = 0; k < 2; ++k)
    for (int j = 39; j >= 0; --j) want_order.push_back(TaskKey(fmt::format("p{}-{}", j, k)));
  validated();
  Recommendations recs;
  machine_steps(*st).pull_for_worker(TaskKey("w"), false, recs);
  std::vector<TaskKey> got;
  for (auto& [key, state] : recs.distinct()) got.push_back(key);
  EXPECT_EQ(got, want_order);
  machine_steps(*st).transitions(std::move(recs));
  EXPECT_TRUE(st->model().queue_heads.empty());
  validated();
}

// Releasing the queues towards many workers fills one recommendation map that every pull
// looks into: each insertion is looked at once, not once per later pull.
TEST_F(Queuing, ReleaseLooksAtEachRecommendationOnce) {
  for (int w = 0; w < 300; ++w) add_worker(fmt::format("w{}", w), 1);
  for (int i = 0; i < 600; ++i) queue(fmt::format("r-{}", i), Priority{i, 0});
  Recommendations recs;
  machine_steps(*st).maybe_release_queued(recs);
  ASSERT_EQ(recs.insertions(), 300u) << "one task per worker: the call limit of one thread";
  EXPECT_LE(recs.examined(), recs.insertions());
  machine_steps(*st).transitions(std::move(recs));
  EXPECT_EQ(st->model().queued.size(), 300u);
  validated();
}

TEST(RecommendationMap, LookupsSeeTheLatestTargetAcrossInsertsAndDrains) {
  Recommendations recs;
  recs.insert(TaskKey("a"), S::Processing);
  EXPECT_EQ(recs.get("a"), S::Processing);
  EXPECT_EQ(recs.get("b"), std::nullopt);
  recs.insert(TaskKey("b"), S::Memory);
  recs.insert(TaskKey("a"), S::Released);
  EXPECT_EQ(recs.get("a"), S::Released) << "the later insertion wins, also after an earlier lookup";
  EXPECT_EQ(recs.get("b"), S::Memory);
  auto distinct = recs.distinct();
  ASSERT_EQ(distinct.size(), 2u);
  EXPECT_EQ(distinct[0], (Recommendations::Entry{TaskKey("a"), S::Released}));
  EXPECT_EQ(distinct[1], (Recommendations::Entry{TaskKey("b"), S::Memory}));
  std::vector<Recommendations::Entry> out;
  recs.drain_into(out);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(recs.get("a"), std::nullopt) << "a drained map holds nothing";
  recs.insert(TaskKey("c"), S::Erred);
  EXPECT_EQ(recs.get("c"), S::Erred);
  EXPECT_EQ(recs.examined(), 4u);
}

TEST_F(Queuing, SaturatedPrefixYieldsToTheNext) {
  // w: 1 thread x min(m, 2) = 2 rootish slots, one of them taken.
  add_worker("w", 1);
  add_task("busy");
  want("c", "busy");
  run({{"busy", S::Processing}});
  ASSERT_EQ(task("busy").processing_on, std::optional<WorkerAddress>(TaskKey("w")));
  queue("a-1", Priority{0, 0});
  queue("a-2", Priority{1, 0});
  Recommendations recs;
  machine_steps(*st).pull_for_worker(TaskKey("w"), false, recs);
  // One free slot: a-1 goes; the call limit (1 thread) stops there.
  auto got = recs.distinct();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, TaskKey("a-1"));
  EXPECT_TRUE(st->model().queued.contains(TaskKey("a-2")));
  machine_steps(*st).transitions(std::move(recs));
  // No free slot left: a-2 is looked at, put back, and the prefix skipped.
  recs = Recommendations();
  machine_steps(*st).pull_for_worker(TaskKey("w"), false, recs);
  EXPECT_TRUE(recs.empty());
  EXPECT_TRUE(st->model().queued.contains(TaskKey("a-2")));
  validated();
}

// Per-prefix counts against the worker's free slots over several prefixes: a prefix that
// used up the free slots is put back and skipped, and the pull goes on with the next best
// prefix, not back to the first.
TEST_F(Queuing, PullGoesOnPastASaturatedPrefix) {
  add_worker("w", 4);  // 8 rootish slots
  busy(6);
  ASSERT_EQ(worker("w").processing.size(), 6u);  // 2 free slots, 4 tasks a call
  for (int i = 0; i < 4; ++i) queue(fmt::format("a-{}", i), Priority{i, 0});
  queue("b-4", Priority{4, 0});
  queue("b-5", Priority{5, 0});
  queue("c-6", Priority{6, 0});
  Recommendations recs;
  machine_steps(*st).pull_for_worker(TaskKey("w"), false, recs);
  std::vector<std::string> got;
  for (auto& [key, state] : recs.distinct()) got.push_back(key.str());
  EXPECT_EQ(got, (std::vector<std::string>{"a-0", "a-1", "b-4", "b-5"}));
  EXPECT_TRUE(st->model().queued.contains(TaskKey("a-2")));
  EXPECT_TRUE(st->model().queued.contains(TaskKey("c-6")));
  machine_steps(*st).transitions(std::move(recs));
  validated();
}

// A worker without free slots saturates every prefix in turn: each head is looked at once
// in the call, not once per earlier saturated prefix.
TEST_F(Queuing, PullWithoutRoomLooksAtEachPrefixHeadAFewTimes) {
  add_worker("w", 1);  // 2 rootish slots
  busy(2);
  constexpr int kPrefixes = 2000;
  for (int i = 0; i < kPrefixes; ++i) queue(fmt::format("p{}-x", i), Priority{i, 0});
  ASSERT_EQ(st->model().queue_heads.size(), static_cast<size_t>(kPrefixes));
  const uint64_t before = st->model().queue_heads_visited;
  Recommendations recs;
  machine_steps(*st).pull_for_worker(TaskKey("w"), false, recs);
  EXPECT_TRUE(recs.empty());
  EXPECT_EQ(st->model().queued.size(), static_cast<size_t>(kPrefixes));
  EXPECT_LE(st->model().queue_heads_visited - before, static_cast<uint64_t>(kPrefixes));
  validated();
}

// Keys such as ('x', 0) make each task its own prefix. A worker without room must then not
// walk every prefix on each report (quadratic over a graph): it looks only at the heads it
// would change, whatever their number, and changes them as a full walk would. Here: a head
// that is not rootish (pulled regardless of slots) and a head with an equal behind it (put
// back behind it).
TEST_F(Queuing, PullWithoutRoomLooksOnlyAtHeadsItWouldChange) {
  for (const int settled : {10, 2000}) {
    make();
    add_worker("w", 1);  // 2 rootish slots
    busy(2);
    add_task("dep");
    want("c", "dep");
    hold("dep", {"w"}, 8);
    for (int i = 0; i < settled; ++i) queue(fmt::format("('x{}', {})", i, i), Priority{i, 0});
    // One input and one dependent: not rootish.
    add_task("late-one", {"dep"}, Priority{settled + 1, 0});
    want("c", "late-one");
    task("dep").waiters.insert(TaskKey("late-one"));
    machine_steps(*st).set_task_state(TaskKey("late-one"), S::Queued);
    machine_steps(*st).push_queued(TaskKey("late-one"), Priority{settled + 1, 0});
    queue("pair-1", Priority{settled, 0});
    queue("pair-2", Priority{settled, 0});
    validated();

    const uint64_t before = st->model().queue_heads_visited;
    Recommendations recs;
    machine_steps(*st).pull_for_worker(TaskKey("w"), false, recs);
    EXPECT_LE(st->model().queue_heads_visited - before, 4u) << settled << " settled heads";
    auto got = recs.distinct();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, TaskKey("late-one"));
    EXPECT_EQ(st->model().queued.size(), static_cast<size_t>(settled + 2));
    machine_steps(*st).transitions(std::move(recs));
    validated();

    // pair-1 went behind its equal: with room, pair-2 comes out first of the pair.
    finish("busy-0", 1);
    finish("busy-1", 1);
    // Released in one pass: every pass validates the whole state, so one per key would make
    // this quadratic in `settled`.
    Recommendations released;
    for (int i = 0; i < settled; ++i) {
      const std::string key = fmt::format("('x{}', {})", i, i);
      unwant("c", key);
      released.insert(TaskKey(key), S::Released);
    }
    machine_steps(*st).transitions(std::move(released));
    EXPECT_FALSE(st->stopped()) << *st->fatal_error();
    validated();
    recs = Recommendations();
    machine_steps(*st).pull_for_worker(TaskKey("w"), false, recs);
    got = recs.distinct();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].first, TaskKey("pair-2"));
  }
}

// Offering the queues to every worker of a full cluster looks at the prefix heads once, not
// once per worker; a worker with room after the full ones still gets its tasks.
TEST_F(Queuing, ReleaseOverFullWorkersLooksAtThePrefixHeadsOnce) {
  constexpr int kWorkers = 40, kPrefixes = 300;
  struct Case {
    bool last_has_room;
    size_t pulled;
  };
  for (const Case c : {Case{false, 0}, Case{true, 2}}) {
    make();
    for (int w = 0; w < kWorkers; ++w) add_worker(fmt::format("w{:02}", w), 1);  // 2 rootish slots each
    busy(2 * kWorkers);
    for (int w = 0; w < kWorkers; ++w) ASSERT_EQ(worker(fmt::format("w{:02}", w)).processing.size(), 2u);
    if (c.last_has_room) add_worker("w99", 2);
    for (int i = 0; i < kPrefixes; ++i) queue(fmt::format("p{}-x", i), Priority{i, 0});
    const uint64_t before = st->model().queue_heads_visited;
    Recommendations recs;
    machine_steps(*st).maybe_release_queued(recs);
    EXPECT_LE(st->model().queue_heads_visited - before, static_cast<uint64_t>(2 * kPrefixes + kWorkers));
    auto got = recs.distinct();
    ASSERT_EQ(got.size(), c.pulled);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, TaskKey(fmt::format("p{}-x", i))) << "the best tasks go first";
      EXPECT_EQ(st->model().pulled_for.find(got[i].first)->second, TaskKey("w99"));
    }
    machine_steps(*st).transitions(std::move(recs));
    EXPECT_EQ(st->model().queued.size(), kPrefixes - c.pulled);
    validated();
  }
}

// A task that found no room goes back behind the tasks of equal priority of its prefix, and
// keeps its place ahead of later priorities.
TEST_F(Queuing, TaskWithoutRoomGoesBehindItsEquals) {
  struct Case {
    Priority second;
    const char* first_out;
  };
  const Case cases[] = {{Priority{0, 0}, "a-2"}, {Priority{0, 1}, "a-1"}};
  for (const auto& c : cases) {
    make();
    add_worker("w", 1);  // 2 rootish slots
    busy(2);
    queue("a-1", Priority{0, 0});
    queue("a-2", c.second);
    Recommendations recs;
    machine_steps(*st).pull_for_worker(TaskKey("w"), false, recs);
    ASSERT_TRUE(recs.empty());
    validated();
    finish("busy-0", 1);
    finish("busy-1", 1);
    recs = Recommendations();
    machine_steps(*st).pull_for_worker(TaskKey("w"), false, recs);
    auto got = recs.distinct();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].first, TaskKey(c.first_out)) << "second priority " << c.second.first << "," << c.second.second;
  }
}

TEST_F(Queuing, WorkerWithoutThreadsPullsNothingAndGateQueuesWhenFull) {
  add_worker("z", 0);
  queue("r-0");
  Recommendations recs;
  machine_steps(*st).pull_for_worker(TaskKey("z"), true, recs);
  EXPECT_TRUE(recs.empty());
  // The gate: a zero-thread worker has no slots, so a ready root task is queued.
  add_task("r-1");
  want("c", "r-1");
  run({{"r-1", S::Processing}});
  EXPECT_EQ(task("r-1").state, S::Queued);
  // A worker arrives: releasing the queues places both.
  add_worker("w", 2);
  recs = Recommendations();
  machine_steps(*st).maybe_release_queued(recs);
  machine_steps(*st).transitions(std::move(recs));
  EXPECT_EQ(task("r-0").state, S::Processing);
  EXPECT_EQ(task("r-1").state, S::Processing);
  EXPECT_TRUE(st->model().queued.empty());
  validated();
}

// The handlers hand queued root tasks out as room appears: after a finish report, when a
// worker registers, and on a heartbeat (an erred task frees its slot without a pull).
TEST_F(Queuing, HandlersDrainTheQueuesAsRoomAppears) {
  add_worker("w", 1);  // 2 rootish slots: ceil(1 thread x min(2, 2))
  for (int i = 0; i < 6; ++i) {
    add_task(fmt::format("r-{}", i), {}, Priority{i, 0});
    want("c", fmt::format("r-{}", i));
  }
  run({{"r-0", S::Processing}, {"r-1", S::Processing}, {"r-2", S::Processing}, {"r-3", S::Processing}});
  auto on = [&](std::string_view k) { return task(k).processing_on.value_or(TaskKey("-")).str(); };
  EXPECT_EQ(on("r-0"), "w");
  EXPECT_EQ(on("r-1"), "w");
  EXPECT_EQ(task("r-2").state, S::Queued);
  EXPECT_EQ(task("r-3").state, S::Queued);

  handle_tasks_finished(*st, TaskKey("w"), {TaskFinishedSpec{TaskKey("r-0"), 8, {}, 1, {}, {}}});
  EXPECT_EQ(task("r-0").state, S::Memory);
  EXPECT_EQ(on("r-2"), "w");
  EXPECT_EQ(task("r-3").state, S::Queued);

  add_worker_with_transitions(*st, TaskKey("v"), 1, 1000, std::nullopt, std::string("m5.large"));
  EXPECT_EQ(on("r-3"), "v");

  // Both workers full: new root tasks wait in the queues.
  run({{"r-4", S::Processing}, {"r-5", S::Processing}});
  EXPECT_EQ(on("r-4"), "v");
  EXPECT_EQ(task("r-5").state, S::Queued);
  handle_task_erred(*st, TaskKey("r-1"), TaskKey("w"), wire::SharedBytes(std::string_view("exc")), "tb");
  EXPECT_EQ(task("r-5").state, S::Queued);
  handle_heartbeat(*st, TaskKey("w"), WorkerMetrics{});
  EXPECT_EQ(on("r-5"), "w");
  EXPECT_TRUE(st->model().queued.empty());
  EXPECT_TRUE(st->model().prefix_queues.empty());
  EXPECT_TRUE(st->model().pulled_for.empty());
  validated();
}

// A worker's sender may put several finishes into one report. The report frees that many
// slots, and the pull after it may fill them all, never more than the slots allow: held to
// one task per thread, a single-threaded worker would run one task at a time from then on.
TEST_F(Queuing, AReportOfSeveralFinishesRefillsTheSlotsItFreed) {
  add_worker("w", 1);  // 2 rootish slots
  for (int i = 0; i < 6; ++i) {
    add_task(fmt::format("r-{}", i), {}, Priority{i, 0});
    want("c", fmt::format("r-{}", i));
  }
  run({{"r-0", S::Processing}, {"r-1", S::Processing}, {"r-2", S::Processing}, {"r-3", S::Processing},
       {"r-4", S::Processing}, {"r-5", S::Processing}});
  auto on = [&](std::string_view k) { return task(k).processing_on.value_or(TaskKey("-")).str(); };
  ASSERT_EQ(on("r-0"), "w");
  ASSERT_EQ(on("r-1"), "w");
  ASSERT_EQ(st->model().queued.size(), 4u);

  // Both running tasks in one report, with a stale one (r-5 is not running on w).
  handle_tasks_finished(*st, TaskKey("w"),
                        {TaskFinishedSpec{TaskKey("r-0"), 8, {}, 1, {}, {}}, TaskFinishedSpec{TaskKey("r-1"), 8, {}, 1, {}, {}},
                         TaskFinishedSpec{TaskKey("r-5"), 8, {}, 1, {}, {}}});
  EXPECT_EQ(task("r-0").state, S::Memory);
  EXPECT_EQ(task("r-1").state, S::Memory);
  EXPECT_EQ(on("r-2"), "w");
  EXPECT_EQ(on("r-3"), "w");
  EXPECT_EQ(task("r-4").state, S::Queued);
  EXPECT_EQ(task("r-5").state, S::Queued);
  EXPECT_EQ(st->model().workers.find(TaskKey("w"))->processing.size(), 2u);

  // One finish frees one slot: one task follows it.
  handle_tasks_finished(*st, TaskKey("w"), {TaskFinishedSpec{TaskKey("r-2"), 8, {}, 1, {}, {}}});
  EXPECT_EQ(on("r-4"), "w");
  EXPECT_EQ(task("r-5").state, S::Queued);
  EXPECT_EQ(st->model().workers.find(TaskKey("w"))->processing.size(), 2u);
  validated();
}

}  // namespace
}  // namespace molvex::scheduler::testing
