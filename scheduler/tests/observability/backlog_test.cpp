/*
 * Checks the reports on queued and blocked tasks, first by calling compute_queued and
 * compute_blocked on hand-built states and then through the /queued and /blocked routes. The tests
 * fill task records, the queue and the waiting sets separately, which lets them create states
 * where these disagree, such as a queue member without a record. Both reports sort first and cut
 * to the limit afterwards, while the total keeps counting what was cut.
 */
#include <gtest/gtest.h>

#include "scheduler/observability/backlog.hpp"
#include "core/scheduler/test_access.hpp"
#include "state_fixture.hpp"

namespace molvex::observability {
namespace {

using namespace testing;
using T = SchedulerTaskState;

TEST(QueuedReport, PriorityOrderAndLimits) {
  SchedulerState st;
  // A queued task lives in two places, its record and the queue, and this helper fills both.
  // Without a priority the record stays empty and the queue gets kLastPriority.
  auto queue = [&](const char* key, std::optional<Priority> p) {
    auto& t = add_task(st, key, T::Queued);
    t.set_priority(p);
    writable_model(st).queued.push(TaskKey(key), p.value_or(scheduler::kLastPriority));
  };
  queue("late-1", Priority{5, 0});
  queue("neg-1", Priority{-3, 7});
  queue("none-1", std::nullopt);
  queue("mid-1", Priority{5, -1});
  writable_model(st).queued.push(TaskKey("gone-1"), Priority{0, 0});  // member without a task record
  add_task(st, "d-1", T::Memory);
  writable_model(st).tasks.find(std::string_view("mid-1"))->second.dependents.insert(TaskKey("d-1"));

  // The total of 5 counts queue members, but gone-1 has no record and gets no row, so 4 are
  // returned. The task without a priority comes first and omits the field. The others go from
  // lower to higher, first number first: [-3,7], then [5,-1] before [5,0].
  EXPECT_EQ(json_of(*compute_queued(st, 50)),
            R"({"timestamp_ms":0,"total":5,"returned":4,"tasks":[)"
            R"({"key":"none-1","n_dependencies":0,"n_dependents":0},)"
            R"({"key":"neg-1","n_dependencies":0,"n_dependents":0,"priority":[-3,7]},)"
            R"({"key":"mid-1","n_dependencies":0,"n_dependents":1,"priority":[5,-1]},)"
            R"({"key":"late-1","n_dependencies":0,"n_dependents":0,"priority":[5,0]}]})");
  auto two = compute_queued(st, 2);
  ASSERT_EQ(two->tasks.size(), 2u);
  EXPECT_EQ(two->tasks[1].key, "neg-1");
  EXPECT_EQ(json_of(*compute_queued(st, 0)), R"({"timestamp_ms":0,"total":5,"returned":0,"tasks":[]})");
  EXPECT_EQ(json_of(*compute_queued(SchedulerState{}, 50)), R"({"timestamp_ms":0,"total":0,"returned":0,"tasks":[]})");
}

TEST(BlockedReport, MostBlockedFirstWithExample) {
  SchedulerState st;
  add_task(st, "in-1", T::Processing);
  auto& three = add_task(st, "three-1", T::Waiting, 0, {"in-1", "x", "y"});
  // Dependencies and unfinished inputs are kept apart, so the waiting set has to be filled by
  // hand.
  for (auto k : {"in-1", "x", "y"}) three.waiting_on.insert(TaskKey(k));
  auto& one_long = add_task(st, "one-long", T::Waiting, 0, {"in-1", "a", "b", "c"});
  one_long.waiting_on.insert(TaskKey("gone-1"));  // forgotten since
  auto& one_short = add_task(st, "one-short", T::Waiting, 0, {"in-1"});
  one_short.waiting_on.insert(TaskKey("in-1"));
  // Waiting with nothing left to wait for still counts as a row, but it has no example fields.
  // queued-1 is in another state and is left out, hence a total of 4.
  add_task(st, "none-1", T::Waiting);
  add_task(st, "queued-1", T::Queued);

  auto r = compute_blocked(st, 50);
  EXPECT_EQ(r->total, 4u);
  ASSERT_EQ(r->tasks.size(), 4u);
  EXPECT_EQ(r->tasks[0].key, "three-1");
  EXPECT_EQ(r->tasks[1].key, "one-long");
  EXPECT_EQ(r->tasks[2].key, "one-short");
  EXPECT_EQ(r->tasks[3].key, "none-1");
  std::string json = json_of(*r);
  // The example key has no task record, so its state is reported as Unknown instead of the row
  // being dropped.
  EXPECT_NE(json.find(R"({"key":"one-long","n_waiting_on":1,"n_dependencies":4,"n_dependents":0,)"
                      R"("blocking_example_key":"gone-1","blocking_example_state":"Unknown"})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"({"key":"one-short","n_waiting_on":1,"n_dependencies":1,"n_dependents":0,)"
                      R"("blocking_example_key":"in-1","blocking_example_state":"Processing"})"),
            std::string::npos);
  EXPECT_NE(json.find(R"({"key":"none-1","n_waiting_on":0,"n_dependencies":0,"n_dependents":0})"), std::string::npos);
  EXPECT_EQ(compute_blocked(st, 1)->tasks.size(), 1u);
  EXPECT_EQ(json_of(*compute_blocked(st, 0)), R"({"timestamp_ms":0,"total":4,"returned":0,"tasks":[]})");
}

TEST(BacklogRoutes, LimitsThroughTheRoutes) {
  ApiFixture f;
  // 1200 tasks per report exceed the largest number of rows a route returns, so the upper bound
  // can be seen.
  for (int i = 0; i < 1200; ++i) {
    std::string key = "q-" + std::to_string(i);
    add_task(f.state, key, T::Queued).set_priority(Priority{i, 0});
    writable_model(f.state).queued.push(TaskKey(key), Priority{i, 0});
    add_task(f.state, "w-" + std::to_string(i), T::Waiting);
  }
  struct Case {
    std::string query;
    size_t rows;
  };
  // Without a limit a route returns 50 rows, and 5000 is cut to 1000. A limit of 0 is taken
  // literally and does not fall back to the default.
  for (const auto& c : {Case{"", 50}, Case{"limit=0", 0}, Case{"limit=5000", 1000}, Case{"limit=7", 7}}) {
    for (const char* route : {"/queued", "/blocked"}) {
      auto a = f.get(route, c.query);
      ASSERT_EQ(a.status, 200u);
      auto body = boost::json::parse(a.body);
      EXPECT_EQ(body.at("tasks").as_array().size(), c.rows) << route << "?" << c.query;
      EXPECT_EQ(body.at("returned"), c.rows);
      EXPECT_EQ(body.at("total"), 1200);
    }
  }
  // Priorities rise with the index, so the second row after q-0 is q-1.
  EXPECT_EQ(boost::json::parse(f.get("/queued", "limit=2").body).at("tasks").at(1).at("key"), "q-1");
}

}  // namespace
}  // namespace molvex::observability
