/*
 * Checks the HTTP side of the observability API: which paths match, how paths and queries become
 * requests, and how each form of reply becomes a status, content type and body. A request goes
 * from the router through a bounded channel to the handler on a second io_context, which answers
 * from a report book chosen by the test. RouteFixture runs both contexts by turns on the test
 * thread. The channel-full test starts no handler, so its requests stay queued.
 */
#include <gtest/gtest.h>

#include "harness.hpp"
#include "core/metrics/metrics.hpp"
#include "scheduler/observability/cluster.hpp"
#include "core/scheduler/test_access.hpp"

namespace molvex::observability {
namespace {

using testing::spawn_query;

struct RouteFixture {
  // Must be declared ahead of the routers: members are initialised in declaration order, and both
  // routers are built from ch.first.
  std::pair<RequestSender, RequestReceiver> ch = request_channel();
  ApiRouter api = observability_router(
      ch.first, std::make_shared<const std::map<std::string, std::string>>(
                    std::map<std::string, std::string>{{"python", "3.13.1"}, {"molvex", "0.1.0"}}));
  ApiRouter metrics = metrics_router(ch.first);
  SchedulerState state;
  boost::asio::io_context http, sched;

  explicit RouteFixture(ReportBook book) {
    // Moves the receiver out of ch and leaves the sender in place. The accessor lambda holds this
    // and returns state by reference, so the fixture must not move, and a test may change state
    // between requests.
    start_observability_handler(sched.get_executor(), std::move(ch.second),
                                [this]() -> const SchedulerState& { return state; },
                                std::make_shared<const ReportBook>(std::move(book)));
  }
  HttpAnswer get(const ApiRouter& r, std::string method, std::string path, std::string query = "") {
    std::optional<HttpAnswer> out;
    spawn_query(http, r, std::move(method), std::move(path), std::move(query), out);
    // Neither context blocks, so they take turns until the answer arrives. The bound of 1000
    // rounds turns a lost reply into a failed test instead of a hang.
    for (int i = 0; i < 1000 && !out; ++i) {
      http.restart();
      http.poll();
      sched.restart();
      sched.poll();
    }
    EXPECT_TRUE(out);
    return out.value_or(HttpAnswer{0, {}, {}, {}});
  }
};

TEST(ApiRoutes, ExtractionLimitsAndRejections) {
  RouteFixture f(testing::echo_book());
  struct Case {
    std::string method, path, query;
    unsigned status;
    std::string body;
  };
  const std::string bad = "Failed to deserialize query string: ";
  // The 200 bodies echo the parsed request. On /queued a missing limit becomes 50, 5000 is cut to
  // 1000, and 0 is kept. An escaped slash stays inside one path segment, so a%2Fb is the key a/b,
  // and a plus sign is not turned into a space. 18446744073709551616 is 2^64, one above the
  // largest uint64_t.
  const Case cases[] = {
      {"GET", "/queued", "", 200, R"({"kind":"Queued","key":"","limit":50})"},
      {"GET", "/queued", "limit=5000", 200, R"({"kind":"Queued","key":"","limit":1000})"},
      {"GET", "/queued", "limit=0", 200, R"({"kind":"Queued","key":"","limit":0})"},
      {"GET", "/blocked", "limit=5&foo=bar", 200, R"({"kind":"Blocked","key":"","limit":5})"},
      {"GET", "/queued", "limit=abc", 400, bad + "limit: invalid digit found in string"},
      {"GET", "/queued", "limit=-1", 400, bad + "limit: invalid digit found in string"},
      {"GET", "/queued", "limit=", 400, bad + "limit: cannot parse integer from empty string"},
      {"GET", "/erred", "limit=1&limit=2", 400, bad + "duplicate field `limit`"},
      {"GET", "/erred", "limit=18446744073709551616", 400, bad + "limit: number too large to fit in target type"},
      {"GET", "/task/a%2Fb%22", "", 200, R"({"kind":"TaskDetail","key":"a/b\"","limit":0})"},
      {"GET", "/task/x%20y/dependents", "limit=7", 200, R"({"kind":"Dependents","key":"x y","limit":7})"},
      {"GET", "/workers/tcp%3A%2F%2F1.2.3.4%3A5", "", 200,
       R"({"kind":"WorkerDetail","key":"tcp://1.2.3.4:5","limit":50})"},
      {"GET", "/story/plus+stays", "", 200, R"({"kind":"Story","key":"plus+stays","limit":0})"},
      {"GET", "/graph/transitions", "since=x", 400, bad + "since: invalid digit found in string"},
      {"GET", "/events", "kind=a&kind=b", 400, bad + "duplicate field `kind`"},
      {"GET", "/progress", "anything=at&all", 200, R"({"kind":"Progress","key":"","limit":0})"},
      {"HEAD", "/progress", "", 200, R"({"kind":"Progress","key":"","limit":0})"},
  };
  for (const auto& c : cases) {
    HttpAnswer a = f.get(f.api, c.method, c.path, c.query);
    EXPECT_EQ(a.status, c.status) << c.path << "?" << c.query;
    EXPECT_EQ(a.body, c.body) << c.path << "?" << c.query;
    EXPECT_EQ(a.content_type, c.status == 200 ? "application/json" : "text/plain; charset=utf-8") << c.path;
  }
  // Byte 0xFF can't occur in UTF-8, so the decoded key would not be valid text.
  HttpAnswer undecodable = f.get(f.api, "GET", "/task/%ff");
  EXPECT_EQ(undecodable.status, 400u);
  EXPECT_EQ(undecodable.body.rfind("Invalid URL: ", 0), 0u) << undecodable.body;

  HttpAnswer post = f.get(f.api, "POST", "/progress");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.allow, "GET,HEAD");
  EXPECT_EQ(post.body, "");
}

TEST(ApiRoutes, MatchesOnlyItsRoutes) {
  RouteFixture f(ReportBook{});
  for (const char* p : {"/progress", "/v1/adaptive_target", "/task/k", "/task/k/dependencies", "/workers/w",
                        "/graph/transitions", "/compression/prefixes", "/versions", "/blocked"})
    EXPECT_TRUE(f.api.matches(p)) << p;
  // Matching is exact and case-sensitive: a trailing slash, an empty key or an unescaped slash
  // inside a key is enough to miss.
  for (const char* p : {"", "/", "/metrics", "/progress/", "/task/", "/task//dependents", "/task/a/b", "/apix",
                        "/Progress", "/graph/"})
    EXPECT_FALSE(f.api.matches(p)) << p;
  EXPECT_TRUE(f.metrics.matches("/metrics"));
  EXPECT_FALSE(f.metrics.matches("/progress"));
}

TEST(ApiRoutes, ReplyForms) {
  ReportBook book;
  // An empty reply becomes 404, a number is wrapped as the workers count, and a string is sent as
  // plain text.
  book.inline_reports[static_cast<size_t>(RequestKind::TaskDetail)] =
      [](const SchedulerState&, const ObservabilityRequest&) -> Reply { return std::monostate{}; };
  book.inline_reports[static_cast<size_t>(RequestKind::AdaptiveTarget)] =
      [](const SchedulerState&, const ObservabilityRequest&) -> Reply { return uint64_t{3}; };
  book.inline_reports[static_cast<size_t>(RequestKind::PrometheusMetrics)] =
      [](const SchedulerState&, const ObservabilityRequest&) -> Reply { return std::string("# TYPE x gauge\nx 1\n"); };
  // The default report is taken by number, so the /cluster check below relies on slot 7 being the
  // cluster report; a change in the order of RequestKind must be matched here.
  book.inline_reports[static_cast<size_t>(RequestKind::Cluster)] = default_report_book().inline_reports[7];
  RouteFixture f(std::move(book));

  HttpAnswer unknown = f.get(f.api, "GET", "/task/nope");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, "");
  EXPECT_EQ(unknown.content_type, "");

  HttpAnswer target = f.get(f.api, "GET", "/v1/adaptive_target");
  EXPECT_EQ(target.body, R"({"workers":3})");

  HttpAnswer prom = f.get(f.metrics, "GET", "/metrics");
  EXPECT_EQ(prom.status, 200u);
  EXPECT_EQ(prom.content_type, "text/plain; version=0.0.4");
  EXPECT_EQ(prom.body, "# TYPE x gauge\nx 1\n");

  HttpAnswer versions = f.get(f.api, "GET", "/versions");
  // The names come out sorted, molvex before python, because they are held in a std::map.
  EXPECT_EQ(versions.body, R"({"versions":{"molvex":"0.1.0","python":"3.13.1"}})");

  f.state.model().metrics->tasks_submitted.add(4);
  scheduler::TaskState queued;
  queued.key = TaskKey("q");
  queued.state = SchedulerTaskState::Queued;
  // The tasks go straight into the table. The queued one counts in tasks_total, which is 2, but
  // tasks_queued stays 0, so that figure doesn't come from the task's state.
  writable_model(f.state).tasks.emplace(TaskKey("q"), std::move(queued));
  scheduler::TaskState memory;
  memory.key = TaskKey("m");
  memory.state = SchedulerTaskState::Memory;
  writable_model(f.state).tasks.emplace(TaskKey("m"), std::move(memory));
  HttpAnswer cluster = f.get(f.api, "GET", "/cluster");
  EXPECT_EQ(cluster.status, 200u);
  // The timestamp varies; everything after it is fixed.
  auto rest = cluster.body.substr(cluster.body.find(",\"molvex_version\""));
  EXPECT_EQ(rest,
            R"(,"molvex_version":"0.1.0","tasks_total":2,"tasks_released":0,"tasks_waiting":0,)"
            R"("tasks_processing":0,"tasks_memory":1,"tasks_erred":0,"tasks_queued":0,"workers_total":0,)"
            R"("workers_idle":0,"clients_total":0,"total_threads":0,"total_occupancy":0.0,"pending_transfers":0,)"
            R"("pending_transfer_bytes":0,"transfer_failures":0,"event_log_total":0,"tasks_submitted":4,)"
            R"("tasks_completed":0,"tasks_failed":0})");
  EXPECT_EQ(cluster.body.rfind(R"({"timestamp_ms":)", 0), 0u);
}

TEST(ApiRoutes, VersionsAnswerWhileTheChannelIsFull) {
  auto [tx, rx] = request_channel();
  // Nothing reads rx, so these sends fill the channel exactly to capacity, and each of them must
  // be accepted.
  for (size_t i = 0; i < kRequestChannelCapacity; ++i) {
    auto [otx, orx] = async::oneshot<Reply>();
    ASSERT_TRUE(tx.send(ObservabilityRequest{RequestKind::Graph, {}, 0, {}, std::move(otx)}));
  }
  ApiRouter api = observability_router(tx, nullptr);
  boost::asio::io_context http;
  std::optional<HttpAnswer> v, g;
  spawn_query(http, api, "GET", "/versions", "", v);
  spawn_query(http, api, "GET", "/graph", "", g);
  // A single poll must finish both: /versions is answered without the channel, and /graph gets 503
  // at once instead of waiting for room.
  http.poll();
  ASSERT_TRUE(v && g);
  EXPECT_EQ(v->body, R"({"versions":{}})");
  EXPECT_EQ(g->status, 503u);
}

}  // namespace
}  // namespace molvex::observability
