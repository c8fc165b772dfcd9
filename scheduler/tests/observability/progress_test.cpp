/*
 * Checks progress figures drawn from the prefix table, the workers and the tasks. The report tests
 * fill a SchedulerState by hand, run compute_progress and compare the JSON, while one test calls
 * compute_task_prefix_progress on a bare table and another goes through the HTTP routes. State
 * counts are kept per prefix, apart from the tasks themselves, so a state built here must keep the
 * two in step.
 */
#include <gtest/gtest.h>

#include "scheduler/observability/progress.hpp"
#include "core/scheduler/reports.hpp"
#include "core/scheduler/test_access.hpp"
#include "state_fixture.hpp"

namespace molvex::observability {
namespace {

using namespace testing;
using T = SchedulerTaskState;

// The eight counts are copied by position, so they must follow the numbering of
// SchedulerTaskState, which is the order of the column heads in the table below.
PrefixState prefix(std::string_view name, std::array<uint32_t, 8> counts, double avg, int64_t mem_bytes = 0) {
  PrefixState p;
  p.name = TaskKey(name);
  std::copy(counts.begin(), counts.end(), p.state_counts);
  p.duration_avg = avg;
  p.bytes_in_memory = mem_bytes;
  return p;
}

TEST(PrefixProgress, RowsAndEstimatesFromThePrefixTable) {
  std::vector<PrefixState> table;
  //                    Rel Wait Q  NoW Proc Mem Err Forg
  table.push_back(prefix("busy", {0, 3, 2, 1, 4, 0, 0, 0}, 0.5));
  table.push_back(prefix("gone", {0, 0, 0, 0, 0, 0, 0, 9}, 2.0));
  table.push_back(prefix("fresh", {1, 0, 0, 0, 0, 0, 0, 0}, -1.0));
  table.push_back(prefix("nan", {0, 1, 0, 0, 0, 0, 0, 0}, std::nan("")));
  table.back().cumulative_nbytes = -7;
  auto rows = compute_task_prefix_progress(table);
  // Four prefixes give three rows: "gone" has only forgotten tasks and is dropped. For "busy" the
  // time remaining is 0.5 * (3 + 2 + 1 + 4) = 5.0, which includes the no-worker task. A negative
  // or NaN average gives -1.0, and the NaN itself is written as null.
  ASSERT_EQ(rows.size(), 3u);
  JsonWriter w;
  w.begin_array();
  for (const auto& r : rows) r.write_json(w);
  w.end_array();
  EXPECT_EQ(w.str(),
            R"([{"name":"busy","state_counts":[0,3,2,1,4,0,0,0],"duration_average":0.5,"memory_bytes":0,)"
            R"("cumulative_duration":0.0,"cumulative_bytes":0,"time_remaining":5.0},)"
            R"({"name":"fresh","state_counts":[1,0,0,0,0,0,0,0],"duration_average":-1.0,"memory_bytes":0,)"
            R"("cumulative_duration":0.0,"cumulative_bytes":0,"time_remaining":-1.0},)"
            R"({"name":"nan","state_counts":[0,1,0,0,0,0,0,0],"duration_average":null,"memory_bytes":0,)"
            R"("cumulative_duration":0.0,"cumulative_bytes":-7,"time_remaining":-1.0}])");
  EXPECT_TRUE(compute_task_prefix_progress({}).empty());
}

TEST(ProgressReport, EmptyStateGolden) {
  SchedulerState st;
  auto r = compute_progress(st);
  r->tasks_completed = r->tasks_submitted = 0;  // process-wide counters
  std::string got = json_of(*r);
  EXPECT_EQ(got.substr(0, got.find(R"("totals":)")),
            R"({"timestamp_ms":0,"tasks_completed":0,"tasks_submitted":0,"total_threads":0,"workers":[],)");
  EXPECT_NE(got.find(R"("totals":{"address":"","cpu_percent":0.0,)"), std::string::npos);
  // The first memory_limit in the text is the one in totals because the workers array is empty; a
  // listed worker could put its own ahead of it.
  EXPECT_EQ(got.substr(got.find(R"("memory_limit")")),
            R"("memory_limit":null,"prefixes":{},"prefixes_truncated":false},"queued":{},"prefixes":[],"prefix_stats":{}})");
}

TEST(ProgressReport, TotalsSumTheWorkersAndTakePrefixCountsFromTheTable) {
  SchedulerState st;
  writable_model(st).total_threads = 6;
  for (auto [addr, cpu, produced] : {std::tuple{"a", 10.0, int64_t{5}}, std::tuple{"b", 2.5, int64_t{-1}}}) {
    auto& w = add_worker(st, addr);
    w.heartbeat.cpu_percent = cpu;
    w.heartbeat.spilled_bytes = 100;
    w.heartbeat.paused = true;
    w.memory_limit = 64;
    w.bytes_produced = produced;
    w.processing.insert(TaskKey(std::string("w-") + addr));  // not counted in the totals' prefixes
  }
  add_task(st, "inc-1", T::Processing);
  add_task(st, "inc-2", T::Memory, 8);
  add_task(st, "sum-1", T::Queued);
  // add_task raises state counts but leaves the prefix's bytes alone, so the 8 bytes of inc-2 are
  // entered by hand. The lookup takes the full key and lands on the shared "inc" row.
  writable_model(st).prefixes[machine_steps(st).get_or_create_prefix("inc-2")].bytes_in_memory = 8;

  auto doc = boost::json::parse(json_of(*compute_progress(st)));
  EXPECT_EQ(doc.at("total_threads"), 6);
  EXPECT_EQ(doc.at("workers").as_array().size(), 2u);
  const auto& totals = doc.at("totals").as_object();
  EXPECT_EQ(totals.at("address"), "");
  EXPECT_EQ(totals.at("cpu_percent").as_double(), 12.5);
  EXPECT_EQ(totals.at("spilled_bytes"), 200);
  EXPECT_EQ(totals.at("bytes_produced"), 4);
  EXPECT_EQ(totals.at("processing"), 2);
  // Both workers are paused and limited to 64, but neither setting is carried into the totals,
  // which say false and null.
  EXPECT_EQ(totals.at("paused"), false);
  EXPECT_TRUE(totals.at("memory_limit").is_null());
  EXPECT_EQ(totals.at("prefixes"), boost::json::parse(R"({"inc":{"processing":1,"memory":1}})"));
  EXPECT_EQ(doc.at("queued"), boost::json::parse(R"({"sum":1})"));
  EXPECT_EQ(doc.at("prefix_stats").at("inc"),
            boost::json::parse(R"({"waiting":0,"queued":0,"processing":1,"memory":1,"memory_bytes":8,)"
                               R"("duration_avg":-1.0,"time_estimate":0.0,"dependents":{}})"));
}

TEST(ProgressReport, PrefixStatsEstimatesAndTheDependentsTable) {
  SchedulerState st;
  writable_model(st).prefixes.push_back(prefix("busy", {0, 3, 2, 1, 4, 0, 0, 0}, 0.5));
  writable_model(st).prefixes.push_back(prefix("gone", {0, 0, 0, 0, 0, 0, 0, 9}, 2.0));
  writable_model(st).prefixes.push_back(prefix("held", {0, 0, 0, 0, 0, 0, 0, 9}, 2.0, 64));
  writable_model(st).prefixes.push_back(prefix("linked", {0, 0, 0, 0, 0, 0, 0, 0}, -1.0));
  writable_model(st).prefixes.back().dependents[TaskKey("busy")] = 3;
  writable_model(st).prefixes.back().dependents[TaskKey("zero")] = 0;
  // A task with a same-prefix dependent: ignored because the table gave pairs.
  add_task(st, "x-1", T::Memory);
  add_task(st, "x-2", T::Waiting, 0, {"x-1"});

  auto doc = boost::json::parse(json_of(*compute_progress(st)));
  const auto& stats = doc.at("prefix_stats").as_object();
  // (3 + 2 + 4) * 0.5 = 4.5: the no-worker task is left out here, whereas the rows of
  // compute_task_prefix_progress count it and give 5.0.
  EXPECT_EQ(stats.at("busy").at("time_estimate").as_double(), 4.5);
  EXPECT_FALSE(stats.contains("gone"));
  // "held" has the same counts as "gone"; its 64 bytes in memory are what keep it in the output.
  EXPECT_EQ(stats.at("held").at("memory_bytes"), 64);
  // With zero counts and no bytes, "linked" still appears, with its dependents. The link of count
  // 0 is dropped, and duration_avg reads 0.0 though the table holds -1.0.
  EXPECT_EQ(stats.at("linked"),
            boost::json::parse(R"({"waiting":0,"queued":0,"processing":0,"memory":0,"memory_bytes":0,)"
                               R"("duration_avg":0.0,"time_estimate":0.0,"dependents":{"busy":3}})"));
  EXPECT_EQ(stats.at("x").at("dependents"), boost::json::object());
}

TEST(ProgressReport, SamePrefixEdgesAreWalkedOnlyUpToFiftyThousandTasks) {
  for (size_t n : {size_t{50000}, size_t{50001}}) {
    SchedulerState st;
    add_task(st, "f-0", T::Memory);
    // Each later task depends on f-0, so n tasks make n - 1 edges inside one prefix: 50,000 tasks
    // give {"f":49999}. One task more passes the limit and the dependents stay empty, which bounds
    // the cost of the walk.
    for (size_t i = 1; i < n; ++i) add_task(st, "f-" + std::to_string(i), T::Waiting, 0, {"f-0"});
    auto doc = boost::json::parse(json_of(*compute_progress(st)));
    auto expected = n <= kDependentsWalkLimit ? boost::json::parse("{\"f\":" + std::to_string(n - 1) + "}")
                                              : boost::json::value(boost::json::object());
    EXPECT_EQ(doc.at("prefix_stats").at("f").at("dependents"), expected) << n;
  }
}

TEST(ProgressRoutes, ProgressAndAdaptiveTargetAnswered) {
  ApiFixture f;
  auto p = f.get("/progress");
  EXPECT_EQ(p.status, 200u);
  EXPECT_TRUE(boost::json::parse(p.body).as_object().contains("prefix_stats"));
  auto t = f.get("/v1/adaptive_target");
  EXPECT_EQ(t.status, 200u);
  EXPECT_EQ(t.body, R"({"workers":)" + std::to_string(scheduler::adaptive_target(f.state)) + "}");
}

}  // namespace
}  // namespace molvex::observability
