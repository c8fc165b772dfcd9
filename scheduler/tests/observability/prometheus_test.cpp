/*
 * Checks the Prometheus text page built from a scheduler state. One test compares a full page with
 * a golden file, others cover an empty scheduler, overlapping worker counts and number formatting,
 * and the last asks for /metrics through the router and handler. That last one expects the same
 * text as a direct call to compute_prometheus_metrics, so the state must not change in between.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "scheduler/observability/prometheus.hpp"
#include "core/scheduler/test_access.hpp"
#include "state_fixture.hpp"

namespace molvex::observability {
namespace {

using namespace testing;
using T = SchedulerTaskState;

// The golden page is also parsed by a real exposition-format parser (tests/python).
std::string golden_page() {
  // The golden file is looked up beside this source by its compile-time path, so the source tree
  // must be there at run time. A file that can't be opened yields an empty string, and the
  // comparison fails.
  std::string path = __FILE__;
  path = path.substr(0, path.rfind('/')) + "/metrics_page.txt";
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PrometheusMetrics, PageGolden) {
  SchedulerState st;
  st.add_client(ClientId("c1"));
  for (auto a : {"w1", "w2", "w3", "w4"}) add_worker(st, a);
  writable_model(st).workers.find(std::string_view("w4"))->heartbeat.paused = true;
  writable_model(st).idle.insert(WorkerAddress("w1"));
  add_task(st, "inc-1", T::Memory);
  add_task(st, "inc-2", T::NoWorker);
  // Backslash, quote and newline are the characters that the exposition format requires to be
  // escaped in a label value.
  add_task(st, "a\\b\"c\nd-1", T::Erred);
  auto& inc = writable_model(st).prefixes[machine_steps(st).get_or_create_prefix("inc-1")];
  inc.cumulative_duration = 3.0;
  inc.bytes_in_memory = 1024;
  inc.state_counts[static_cast<size_t>(T::Forgotten)] = 5;
  auto& odd = writable_model(st).prefixes[machine_steps(st).get_or_create_prefix("a\\b\"c\nd-1")];
  odd.cumulative_duration = 0.25;
  odd.bytes_in_memory = -8;
  writable_model(st).prefixes.push_back(PrefixState{});
  writable_model(st).prefixes.back().name = TaskKey("all-gone");
  writable_model(st).prefixes.back().state_counts[static_cast<size_t>(T::Forgotten)] = 2;
  writable_model(st).prefixes.back().cumulative_duration = std::nan("");

  std::string page = compute_prometheus_metrics(st);
  // The desired-workers figure belongs to the scheduler model; the golden holds it as 0.
  auto at = page.find("\ndask_scheduler_desired_workers ");
  ASSERT_NE(at, std::string::npos);
  // 32 is the length of the search text, counting its leading newline and trailing space, so the
  // position lands on the first character of the value. The newline ties the match to the start of
  // a line, away from comment lines that name the metric.
  at += 32;
  page.replace(at, page.find('\n', at) - at, "0");
  EXPECT_EQ(page, golden_page());
}

TEST(PrometheusMetrics, EmptySchedulerAndOverCountedWorkers) {
  SchedulerState st;
  std::string page = compute_prometheus_metrics(st);
  for (auto line : {"dask_scheduler_workers{state=\"partially_saturated\"} 0\n", "dask_scheduler_task_groups 0\n",
                    "dask_scheduler_tasks_forgotten_total 0\n", "dask_scheduler_tasks{state=\"memory\"} 0\n"})
    EXPECT_NE(page.find(line), std::string::npos) << line;
  // With no prefixes, the last metric has its TYPE line but no samples.
  EXPECT_TRUE(page.ends_with("# TYPE dask_scheduler_tasks_output_bytes gauge\n"));

  // Idle and paused may overlap: the difference never wraps.
  auto& w = add_worker(st, "w1");
  w.heartbeat.paused = true;
  writable_model(st).idle.insert(WorkerAddress("w1"));
  EXPECT_NE(compute_prometheus_metrics(st).find("dask_scheduler_workers{state=\"partially_saturated\"} 0\n"),
            std::string::npos);
}

TEST(PrometheusMetrics, SecondsText) {
  struct Case {
    double v;
    const char* text;
  };
  for (auto c : {Case{3.0, "3"}, Case{0.25, "0.25"}, Case{0.1, "0.1"}, Case{-1.0, "0"}, Case{std::nan(""), "0"},
                 Case{1e21, "1000000000000000000000"}, Case{123456.5, "123456.5"}})
    EXPECT_EQ(prometheus_seconds(c.v), c.text) << c.v;
}

TEST(PrometheusMetrics, ServedAsTextAtTheRoot) {
  std::pair<RequestSender, RequestReceiver> ch = request_channel();
  ApiRouter router = metrics_router(ch.first);
  SchedulerState st;
  boost::asio::io_context http, sched;
  start_observability_handler(sched.get_executor(), std::move(ch.second), [&st]() -> const SchedulerState& { return st; },
                              std::make_shared<const ReportBook>(default_report_book()));
  std::optional<HttpAnswer> out;
  spawn_query(http, router, "GET", "/metrics", "", out);
  for (int i = 0; i < 100 && !out; ++i) {
    // poll leaves a context stopped once it runs out of work, and a stopped context runs nothing
    // until restart.
    http.restart();
    http.poll();
    sched.restart();
    sched.poll();
  }
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200u);
  EXPECT_EQ(out->content_type, "text/plain; version=0.0.4");
  EXPECT_EQ(out->body, compute_prometheus_metrics(st));
}

}  // namespace
}  // namespace molvex::observability
