#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "scheduler/observability/graph.hpp"
#include "core/scheduler/test_access.hpp"
#include "state_fixture.hpp"

namespace molvex::observability {
namespace {

using namespace testing;
using T = SchedulerTaskState;
namespace ev = scheduler::ev;

TEST(GraphReport, EmptyGraphGolden) {
  SchedulerState st;
  EXPECT_EQ(json_of(*compute_graph(st)),
            R"({"generation":0,"cursor":0,"keys":[],"prefix_names":[],"prefix":[],"state":[],"dep_indptr":[0],)"
            R"("dep_indices":[],"timestamp_ms":0})");
}

TEST(GraphReport, OrderPrefixesAndDependencyRunsGolden) {
  SchedulerState st;
  writable_model(st).graph_submissions = 3;
  add_task(st, "b-1", T::Memory).set_priority(Priority{9, 5});
  add_task(st, "a-1", T::Memory).set_priority(Priority{0, 5});  // same component: key order
  add_task(st, "c\"q", T::Waiting, 0, {"a-1", "missing", "b-1"});  // no priority: last
  add_task(st, "b-2", T::Processing, 0, {"b-1"}).set_priority(Priority{0, -4});
  st.append_event(ev::Transition{TaskKey("b-1"), T::Processing, T::Memory});
  EXPECT_EQ(json_of(*compute_graph(st)),
            R"({"generation":3,"cursor":1,"keys":["b-2","a-1","b-1","c\"q"],"prefix_names":["b","a","c\"q"],)"
            R"("prefix":[0,1,0,2],"state":[4,5,5,1],"dep_indptr":[0,1,1,1,3],"dep_indices":[2,1,2],)"
            R"("timestamp_ms":0})");
}

// The layout is built where the answer is written out, from what the scheduler thread
// copied: by then the table may have moved on or be gone.
TEST(GraphReport, LayoutBuiltFromTheCopyAfterTheTableChanged) {
  auto st = std::make_unique<SchedulerState>();
  writable_model(*st).graph_submissions = 2;
  add_task(*st, "y-2", T::Memory).set_priority(Priority{0, 2});
  add_task(*st, "x-1", T::Processing).set_priority(Priority{0, 1});
  add_task(*st, "y-3", T::Waiting, 0, {"x-1", "y-2"}).set_priority(Priority{0, 3});
  GraphCache cache;
  auto r = compute_graph(*st, cache);
  writable_model(*st).tasks.erase(writable_model(*st).tasks.find(std::string_view("x-1")));
  add_task(*st, "z-9", T::Erred);
  machine_steps(*st).set_task_state(TaskKey("y-2"), T::Released);
  auto later = compute_graph(*st, cache);
  st.reset();
  EXPECT_EQ(json_of(*r),
            R"({"generation":2,"cursor":0,"keys":["x-1","y-2","y-3"],"prefix_names":["x","y"],)"
            R"("prefix":[0,1,1],"state":[4,5,1],"dep_indptr":[0,0,0,2],"dep_indices":[0,1],"timestamp_ms":0})");
  EXPECT_EQ(json_of(*later),
            R"({"generation":2,"cursor":1,"keys":["y-2","y-3","z-9"],"prefix_names":["y","z"],)"
            R"("prefix":[0,0,1],"state":[0,1,6],"dep_indptr":[0,0,1,1],"dep_indices":[0],"timestamp_ms":0})");
}

// Answers from the shared layout are the answers built from scratch: while only states
// change the layout is shared, and any change of the task set builds a new one.
TEST(GraphReport, CachedLayoutAnswersAsAFreshBuild) {
  SchedulerState st;
  writable_model(st).graph_submissions = 1;
  add_task(st, "a-1", T::Memory).set_priority(Priority{0, 1});
  add_task(st, "a-2", T::Waiting, 0, {"a-1"}).set_priority(Priority{0, 2});
  add_task(st, "b-1", T::Waiting, 0, {"a-1", "a-2"});
  GraphCache cache;
  auto same = [&] { EXPECT_EQ(json_of(*compute_graph(st, cache)), json_of(*compute_graph(st))); };
  same();
  const SharedLayout* first = cache.layout.get();

  machine_steps(st).set_task_state(TaskKey("a-2"), T::Processing);
  writable_model(st).tasks.find(std::string_view("b-1"))->second.state = T::Erred;
  same();
  EXPECT_EQ(cache.layout.get(), first);

  // As many tasks as before, but one forgotten and one scattered in: no new submission.
  writable_model(st).tasks.erase(writable_model(st).tasks.find(std::string_view("a-1")));
  add_task(st, "s-1", T::Memory);
  same();
  EXPECT_NE(cache.layout.get(), first);
  const SharedLayout* second = cache.layout.get();

  ++writable_model(st).graph_submissions;
  same();
  EXPECT_NE(cache.layout.get(), second);
  const SharedLayout* third = cache.layout.get();

  // A restart's new table holding the same keys after as many changes: the records the
  // cache kept belong to the old table and are not read.
  const auto before = st.model().tasks.key_set_version();
  writable_model(st).tasks = scheduler::TaskTable<scheduler::TaskState>();
  add_task(st, "a-2", T::Memory);
  add_task(st, "b-1", T::Released);
  add_task(st, "s-1", T::Processing);
  for (uint64_t i = 3; i < before.changes; i += 2) {
    add_task(st, "pad", T::Released);
    writable_model(st).tasks.erase(writable_model(st).tasks.find(std::string_view("pad")));
  }
  ASSERT_EQ(st.model().tasks.key_set_version().changes, before.changes);
  same();
  EXPECT_NE(cache.layout.get(), third);
}

TEST(GraphTransitions, CursorCases) {
  SchedulerState st(scheduler::SchedulerClock::system(), 3);
  add_task(st, "x-1", T::Released);
  machine_steps(st).set_task_state(TaskKey("x-1"), T::Waiting);                               // event 0
  st.append_event(ev::Placed{TaskKey("x-1"), WorkerAddress("w"), {}});         // event 1
  machine_steps(st).set_task_state(TaskKey("x-1"), T::Processing);                            // event 2
  st.append_event(ev::TaskErred{TaskKey("x-1"), WorkerAddress("w")});          // event 3
  // Held: events 1..3 of 4.
  struct Case {
    std::optional<uint64_t> since;
    std::string json;
  };
  const Case cases[] = {
      {std::nullopt, R"({"cursor":4,"dropped":true,"keys":[],"states":[]})"},
      {0, R"({"cursor":4,"dropped":true,"keys":[],"states":[]})"},
      {1, R"({"cursor":4,"dropped":false,"keys":["x-1","x-1"],"states":[4,6]})"},
      {3, R"({"cursor":4,"dropped":false,"keys":["x-1"],"states":[6]})"},
      {4, R"({"cursor":4,"dropped":false,"keys":[],"states":[]})"},
      // Never handed out by this scheduler: the client must resynchronise.
      {5, R"({"cursor":4,"dropped":true,"keys":[],"states":[]})"},
  };
  // Asked in this order of one shared buffer too: forward, back, ahead of it.
  TransitionsCache cache;
  for (const auto& c : cases) {
    EXPECT_EQ(json_of(*compute_graph_transitions(st, c.since)), c.json) << c.since.value_or(99);
    EXPECT_EQ(json_of(*compute_graph_transitions(st, c.since, cache)), c.json) << c.since.value_or(99);
  }
}

// A client's copy: a snapshot with the later transitions applied.
struct ClientCopy {
  std::vector<std::string> keys;
  std::vector<uint8_t> state;
  uint64_t cursor = 0;
  explicit ClientCopy(const GraphReport& g) : state(g.drawn_states()), cursor(g.cursor) {
    const auto& layout = g.layout->get();
    for (size_t i = 0; i < layout.keys.size(); ++i) keys.emplace_back(layout.keys[i]);
  }
  bool follow(const GraphTransitionsReport& t) {
    if (t.dropped) return false;
    t.for_each([&](std::string_view key, uint8_t to) {
      auto it = std::find(keys.begin(), keys.end(), key);
      if (it != keys.end()) state[it - keys.begin()] = to;
    });
    cursor = t.cursor;
    return true;
  }
};

TEST(GraphTransitions, SnapshotPlusTransitionsEqualsAFreshSnapshot) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    const uint64_t capacity = 64;
    SchedulerState st(scheduler::SchedulerClock::system(), capacity);
    const int n = 1 + trial;
    for (int i = 0; i < n; ++i) add_task(st, "t-" + std::to_string(i), T::Released);
    auto churn = [&](int steps) {
      for (int s = 0; s < steps; ++s) {
        TaskKey k("t-" + std::to_string(rng() % n));
        if (rng() % 4 == 0)
          st.append_event(ev::Placed{k, WorkerAddress("w"), {}});
        else if (rng() % 8 == 0)
          st.append_event(ev::TaskErred{k, WorkerAddress("w")}), machine_steps(st).set_task_state(k, T::Erred);
        else
          machine_steps(st).set_task_state(k, static_cast<T>(rng() % 7));
      }
    };
    churn(10);
    // One page reads the log itself; two more share one buffer and one cached graph, the
    // second joining later and following every other round.
    GraphCache graphs;
    TransitionsCache shared;
    ClientCopy copy(*compute_graph(st));
    ClientCopy first(*compute_graph(st, graphs));
    std::optional<ClientCopy> second;
    for (int round = 0; round < 6; ++round) {
      churn(static_cast<int>(rng() % 20));
      if (round == 2) second.emplace(*compute_graph(st, graphs));
      ASSERT_TRUE(copy.follow(*compute_graph_transitions(st, copy.cursor)));
      ASSERT_TRUE(first.follow(*compute_graph_transitions(st, first.cursor, shared)));
      if (second && round % 2) {
        ASSERT_TRUE(second->follow(*compute_graph_transitions(st, second->cursor, shared)));
      }
      auto fresh = compute_graph(st);
      ASSERT_EQ(copy.keys, ClientCopy(*fresh).keys);
      ASSERT_EQ(copy.state, fresh->drawn_states()) << "trial " << trial << " round " << round;
      ASSERT_EQ(copy.cursor, fresh->cursor);
      ASSERT_EQ(first.state, fresh->drawn_states()) << "trial " << trial << " round " << round;
      ASSERT_EQ(first.cursor, fresh->cursor);
      ASSERT_EQ(compute_graph(st, graphs)->drawn_states(), fresh->drawn_states());
    }
    ASSERT_TRUE(second->follow(*compute_graph_transitions(st, second->cursor, shared)));
    ASSERT_EQ(second->state, compute_graph(st)->drawn_states());
    // More changes than the log holds: the copy cannot follow.
    churn(static_cast<int>(capacity) * 2);
    EXPECT_TRUE(compute_graph_transitions(st, copy.cursor)->dropped);
    EXPECT_TRUE(compute_graph_transitions(st, first.cursor, shared)->dropped);
    // A new page's cursor is followed again from the same buffer.
    ClientCopy late(*compute_graph(st, graphs));
    churn(5);
    ASSERT_TRUE(late.follow(*compute_graph_transitions(st, late.cursor, shared)));
    ASSERT_EQ(late.state, compute_graph(st)->drawn_states());
  }
}

TEST(GraphRoutes, GraphAndTransitionsAnswered) {
  ApiFixture f;
  add_task(f.state, "a-1", T::Released);
  machine_steps(f.state).set_task_state(TaskKey("a-1"), T::Waiting);
  auto g = f.get("/graph");
  EXPECT_EQ(g.status, 200u);
  EXPECT_EQ(boost::json::parse(g.body).at("keys"), boost::json::parse(R"(["a-1"])"));
  EXPECT_EQ(f.get("/graph/transitions", "since=0").body, R"({"cursor":1,"dropped":false,"keys":["a-1"],"states":[1]})");
  EXPECT_EQ(f.get("/graph/transitions").body, R"({"cursor":1,"dropped":false,"keys":["a-1"],"states":[1]})");
  EXPECT_EQ(f.get("/graph/transitions", "since=x").status, 400u);
}

}  // namespace
}  // namespace molvex::observability
