/*
 * Checks the filtered task list and the reports on one task's direct dependencies and dependents.
 * The list tests run queries through compute_tasks on a small hand-made table and compare the
 * returned keys together with total_matching, which counts matches before the limit cuts the rows.
 * The relation tests fix the order of rows and the point at which the limit applies, which differs
 * from what a plain sort and cut would give. The last test goes through the routes and looks at
 * status codes.
 */
#include <gtest/gtest.h>

#include "scheduler/observability/tasks.hpp"
#include "core/scheduler/test_access.hpp"
#include "state_fixture.hpp"

namespace molvex::observability {
namespace {

using namespace testing;
using namespace std::literals;
using T = SchedulerTaskState;

// inc-0 .. inc-4 and add-0 .. add-2 in assorted states and places.
struct TaskFixture {
  SchedulerState st;
  TaskFixture() {
    add_task(st, "inc-0", T::NoWorker);
    add_task(st, "inc-1", T::Processing).processing_on = WorkerAddress("w1");
    auto& held = add_task(st, "inc-2", T::Memory, 10);
    held.who_has.insert(WorkerAddress("w2"));
    auto& both = add_task(st, "inc-3", T::Processing);
    // This task runs on w1 while w2 holds its data, so a filter on either worker has to find it.
    both.processing_on = WorkerAddress("w1");
    both.who_has.insert(WorkerAddress("w2"));
    add_task(st, "inc-4", T::Memory);
    add_task(st, "add-0", T::Waiting);
    add_task(st, "add-1", T::Memory);
    // The capital letter gives this task a prefix of its own, apart from inc, and brings the table
    // to eight tasks.
    add_task(st, "Inc-9", T::Memory);
  }
};

std::vector<std::string> keys_of(const TasksReport& r) {
  std::vector<std::string> out;
  for (const auto& row : r.tasks) out.push_back(row.key);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TasksReport, FiltersAndLimits) {
  TaskFixture f;
  struct Case {
    TasksQuery q;
    std::vector<std::string> keys;  // sorted; the table order is not defined
    uint64_t total;
  };
  // An absent filter and an empty one differ: {} becomes nullopt and lets every task through,
  // while "" is a given list that names no state and matches nothing.
  auto q = [](std::optional<std::string> state, std::optional<std::string> prefix, std::optional<std::string> worker,
              std::optional<uint64_t> limit = std::nullopt) { return TasksQuery{state, prefix, worker, limit}; };
  // State names are trimmed and matched in any case; prefixes are trimmed but keep their case, and
  // worker names keep theirs. Filters combine: "processing,memory" with "inc" drops inc-0, which
  // is in NoWorker, and leaves four. With limit 0 no row comes back, yet the total is still 8.
  const Case cases[] = {
      {q(" NOWORKER ", {}, {}), {"inc-0"}, 1},
      {q("noworker", {}, {}), {"inc-0"}, 1},
      {q("processing,memory", "inc", {}), {"inc-1", "inc-2", "inc-3", "inc-4"}, 4},
      {q("", {}, {}), {}, 0},
      {q("unknown", {}, {}), {}, 0},
      {q({}, "inc, add", {}), {"add-0", "add-1", "inc-0", "inc-1", "inc-2", "inc-3", "inc-4"}, 7},
      {q({}, "Inc", {}), {"Inc-9"}, 1},
      {q({}, {}, "w2"), {"inc-2", "inc-3"}, 2},
      {q({}, {}, "w1"), {"inc-1", "inc-3"}, 2},
      {q({}, {}, "W1"), {}, 0},
      {q({}, {}, {}, 0), {}, 8},
  };
  for (const auto& c : cases) {
    auto r = compute_tasks(f.st, c.q);
    EXPECT_EQ(keys_of(*r), c.keys) << c.q.state.value_or("-") << " " << c.q.prefix.value_or("-");
    EXPECT_EQ(r->total_matching, c.total);
  }
  // Only the number of rows is checked, since which three of the eight come back depends on the
  // table order.
  auto three = compute_tasks(f.st, q({}, {}, {}, 3));
  EXPECT_EQ(three->tasks.size(), 3u);
  EXPECT_EQ(three->total_matching, 8u);
}

TEST(TasksReport, DefaultAndCappedLimit) {
  SchedulerState st;
  for (int i = 0; i < 150; ++i) add_task(st, "t-" + std::to_string(i), T::Waiting);
  EXPECT_EQ(compute_tasks(st, {})->tasks.size(), 20u);
  // A request for 500 rows is cut to 100 rather than refused, while the total still counts all
  // 150.
  auto big = compute_tasks(st, TasksQuery{{}, {}, {}, 500});
  EXPECT_EQ(big->tasks.size(), 100u);
  EXPECT_EQ(big->total_matching, 150u);
}

TEST(TasksReport, RowGolden) {
  SchedulerState st;
  // The key holds one backslash, which JSON writes as two. Its dependency x has no task of its own
  // but still counts in n_dependencies, and the negative size passes through unchanged.
  auto& t = add_task(st, "inc-\\1", T::NoWorker, -5, {"x"});
  // The average duration is stored with the prefix, not the task, and is reached by index. free-1
  // has another prefix, with nothing measured, and shows -1.0.
  writable_model(st).prefixes[t.prefix_id].duration_avg = 1.0;
  add_task(st, "free-1", T::Released);
  std::string got = json_of(*compute_tasks(st, TasksQuery{std::string("noworker,released"), {}, {}, {}}));
  // Each row is searched for by itself because the two may come in either order.
  EXPECT_NE(got.find(R"({"key":"inc-\\1","prefix":"inc","state":"NoWorker","nbytes":-5,"worker":null,)"
                     R"("n_dependencies":1,"n_dependents":0,"duration_avg":1.0})"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find(R"({"key":"free-1","prefix":"free","state":"Released","nbytes":0,"worker":null,)"
                     R"("n_dependencies":0,"n_dependents":0,"duration_avg":-1.0})"),
            std::string::npos);
  EXPECT_TRUE(got.ends_with(R"(],"total_matching":2})")) << got;
}

TEST(TaskRelations, DependenciesTakeTheFirstStoredThenPutMemoryLast) {
  SchedulerState st;
  add_task(st, "d-mem-big", T::Memory, 100).who_has.insert(WorkerAddress("w"));
  add_task(st, "d-wait-small", T::Waiting, 1);
  {
    // The record holds the pickled exception and the worker's text: the row shows the text.
    auto& failed = add_task(st, "d-wait-big", T::Waiting, 50);
    failed.set_exception(wire::SharedBytes("\x80\x05\x95\x0b\x00\x00\x00\x00\x00\x00\x00\x8c\x04boom\x94."sv));
    // The task is in Waiting, not Erred, so the text in its row depends on what the record holds
    // and not on the state.
    failed.set_traceback(Shared<std::string>(std::string("Traceback (most recent call last):\nRuntimeError: boom\n")));
  }
  add_task(st, "d-mem-small", T::Memory, 5);
  // The order of this list decides which rows a small limit keeps. "gone" was not added as a task
  // and stands for a dependency missing from the table.
  add_task(st, "top", T::Waiting, 0, {"d-mem-big", "d-wait-small", "gone", "d-wait-big", "d-mem-small"});

  auto names = [](const TaskRelationReport& r) {
    std::vector<std::string> out;
    for (const auto& row : r.tasks) out.push_back(row.key);
    return out;
  };
  auto all = compute_task_dependencies(st, "top", 50);
  // First the tasks not in memory by falling size (50, 1, and 0 for the unknown one), then those
  // in memory, also by falling size (100, 5).
  EXPECT_EQ(names(*all), (std::vector<std::string>{"d-wait-big", "d-wait-small", "gone", "d-mem-big", "d-mem-small"}));
  std::string json = json_of(*all);
  // Searching backwards from position 0 can match only at the start, so this is a starts-with
  // check.
  EXPECT_EQ(json.rfind(R"({"timestamp_ms":0,"key":"top","total":5,"returned":5,"tasks":[)", 0), 0u);
  EXPECT_NE(json.find(R"({"key":"d-wait-big","prefix":"d-wait-big","state":"Waiting","nbytes":50,"worker":null,)"
                      R"("n_dependencies":0,"n_dependents":1,"duration_avg":-1.0,)"
                      R"("exception_text":"Traceback (most recent call last):\nRuntimeError: boom\n"})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"({"key":"gone","prefix":"gone","state":"Unknown","nbytes":0,"worker":null,)"
                      R"("n_dependencies":0,"n_dependents":0,"duration_avg":-1.0})"),
            std::string::npos);
  EXPECT_NE(json.find(R"("key":"d-mem-big","prefix":"d-mem-big","state":"Memory","nbytes":100,"worker":"w",)"),
            std::string::npos);

  // The cut comes before the sort: the first two stored are d-mem-big and d-wait-small, and
  // sorting that pair puts the one in memory last. Sorting first would have returned d-wait-big
  // and d-wait-small.
  auto two = compute_task_dependencies(st, "top", 2);
  EXPECT_EQ(names(*two), (std::vector<std::string>{"d-wait-small", "d-mem-big"}));
  EXPECT_EQ(two->total, 5u);
  EXPECT_EQ(compute_task_dependencies(st, "nope", 50), nullptr);
}

TEST(TaskRelations, DependentsLargestFirstAndLimitZero) {
  SchedulerState st;
  add_task(st, "base", T::Memory);
  add_task(st, "a", T::Waiting, 3, {"base"});
  // In memory and still expected first: dependents have no memory-last rule, so 30 comes before 3,
  // and 3 before -1.
  add_task(st, "b", T::Memory, 30, {"base"});
  add_task(st, "c", T::Waiting, -1, {"base"});
  auto r = compute_task_dependents(st, "base", 50);
  ASSERT_EQ(r->tasks.size(), 3u);
  EXPECT_EQ(r->tasks[0].key, "b");
  EXPECT_EQ(r->tasks[1].key, "a");
  EXPECT_EQ(r->tasks[2].key, "c");
  // Limit 0 is a valid request for the count alone, and differs from the null given for an unknown
  // key.
  auto none = compute_task_dependents(st, "base", 0);
  EXPECT_EQ(json_of(*none), R"({"timestamp_ms":0,"key":"base","total":3,"returned":0,"tasks":[]})");
  EXPECT_EQ(compute_task_dependents(st, "nope", 50), nullptr);
}

TEST(TaskRoutes, AnsweredThroughTheRouteTable) {
  ApiFixture f;
  add_task(f.state, "a-1", T::Memory);
  add_task(f.state, "b-1", T::Waiting, 0, {"a-1"});
  struct Case {
    std::string path, query;
    unsigned status;
  };
  // A limit that is not a number is refused with 400, while an unknown task gives 404 on both
  // relation routes.
  for (const auto& c : {Case{"/tasks", "state=memory", 200}, Case{"/tasks", "limit=x", 400},
                        Case{"/task/b-1/dependencies", "", 200}, Case{"/task/a-1/dependents", "limit=1", 200},
                        Case{"/task/zz/dependencies", "", 404}, Case{"/task/zz/dependents", "", 404}}) {
    auto a = f.get(c.path, c.query);
    EXPECT_EQ(a.status, c.status) << c.path << "?" << c.query;
  }
  EXPECT_EQ(boost::json::parse(f.get("/tasks", "state=memory").body).at("total_matching"), 1);
}

}  // namespace
}  // namespace molvex::observability
