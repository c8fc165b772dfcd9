/*
 * Checks how log and span queries become plans, and how records gathered from the scheduler and
 * the workers become one report. A plan is built first and then decides which workers to ask,
 * which records pass and how many are kept; the report functions take that plan along with the
 * gathered records. Worker replies are literals passed straight to the merge functions, so nothing
 * here goes over a channel or network.
 */
#include <gtest/gtest.h>

#include "scheduler/observability/logs.hpp"
#include "scheduler/observability/spans.hpp"
#include "core/scheduler/test_access.hpp"
#include "state_fixture.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::observability {
namespace {

using namespace testing;

// Fields are filled by position, so a change in the order of LogsQuery's members must be matched
// here. The third and sixth stay empty.
LogsQuery logs_query(std::optional<std::string> level, std::optional<std::string> worker,
                     std::optional<std::string> message = {}, std::optional<uint64_t> limit = {}) {
  return LogsQuery{std::move(level), std::move(worker), {}, std::move(message), limit, {}};
}

TEST(LogsPlan, LevelsLimitsAndSelection) {
  struct Case {
    const char* name;
    LogsQuery q;
    std::optional<LogLevel> level;
    uint64_t limit;
    std::optional<LogSource> source;
  };
  const Case cases[] = {
      {"defaults", logs_query({}, {}), std::nullopt, 50, std::nullopt},
      {"WARNING in capitals", logs_query("WARNING", {}), LogLevel::Warn, 50, std::nullopt},
      {"no level name: every level", logs_query("loud", {}), std::nullopt, 50, std::nullopt},
      {"limit capped", logs_query({}, {}, {}, 9'000'000), std::nullopt, 5'000'000, std::nullopt},
      {"scheduler only", logs_query({}, "scheduler"), std::nullopt, 50, LogSource::scheduler()},
      {"one worker", logs_query({}, "tcp://w:1"), std::nullopt, 50, LogSource::worker("tcp://w:1")},
  };
  for (const auto& c : cases) {
    LogsPlan plan(c.q);
    EXPECT_EQ(plan.filter.min_level, c.level) << c.name;
    EXPECT_EQ(plan.limit, c.limit) << c.name;
    // The cap must reach both copies of the limit: 9,000,000 becomes 5,000,000 in the plan and in
    // the filter it carries.
    EXPECT_EQ(plan.filter.limit, c.limit) << c.name;
    EXPECT_EQ(plan.filter.source, c.source) << c.name;
  }
  SchedulerState st;
  add_worker(st, "tcp://w:1");
  add_worker(st, "tcp://w:2");
  EXPECT_EQ(LogsPlan(logs_query({}, {})).workers(st), (std::vector<std::string>{"tcp://w:1", "tcp://w:2"}));
  EXPECT_EQ(LogsPlan(logs_query({}, "tcp://w:2")).workers(st), (std::vector<std::string>{"tcp://w:2"}));
  // An address the state doesn't hold gives no workers to ask rather than an error, and
  // "scheduler" gives none because it selects the scheduler's own log.
  EXPECT_TRUE(LogsPlan(logs_query({}, "tcp://gone:3")).workers(st).empty());
  EXPECT_TRUE(LogsPlan(logs_query({}, "scheduler")).workers(st).empty());
  auto q = LogsPlan(logs_query("error", {})).question(9);
  EXPECT_EQ(q.query_id, 9u);
  EXPECT_EQ(q.min_level, 4);
}

TEST(LogsReport, MergeFiltersCutsAndWrites) {
  SchedulerState st;
  writable_model(st).log_buffer.push(LogEntry{10, LogLevel::Warn, "molvex_scheduler", "a \"q\"", LogSource::scheduler()});
  writable_model(st).log_buffer.push(LogEntry{30, LogLevel::Debug, "molvex_scheduler", "newest", LogSource::scheduler()});
  LogsPlan plan(logs_query({}, {}, "e", 2));
  // The filter "e" passes "newest" and "same time" but drops the other two messages. The
  // scheduler's record at 30 is gathered before the worker's at 10, yet the finished report runs
  // in time order. The buffer total counts records before filtering: 2 + 5 = 7.
  auto r = scheduler_logs(st, plan);
  EXPECT_EQ(r->total_in_buffer, 2u);
  add_worker_logs(*r,
                  {LogEntry{10, LogLevel::Error, "w", "same time", LogSource::worker("tcp://w:1")},
                   LogEntry{20, LogLevel::Info, "w", "no match", LogSource::worker("tcp://w:1")}},
                  5);
  finish_logs(*r, plan);
  EXPECT_EQ(json_of(*r),
            R"({"timestamp_ms":0,"logs":[)"
            R"({"timestamp_ns":10,"level":"error","target":"w","message":"same time","source":{"type":"Worker","address":"tcp://w:1"}},)"
            R"({"timestamp_ns":30,"level":"debug","target":"molvex_scheduler","message":"newest","source":{"type":"Scheduler"}}],)"
            R"("total_in_buffer":7,"workers_queried":0,"workers_responded":1})");

  // An empty message filter filters nothing; limit 0 returns no records but the count.
  LogsPlan none(logs_query({}, {}, "", 0));
  auto z = scheduler_logs(st, none);
  finish_logs(*z, none);
  EXPECT_TRUE(z->logs.empty());
  EXPECT_EQ(z->total_in_buffer, 2u);
}

SpanRow row(uint64_t id, uint64_t start, uint64_t end, std::string worker) {
  return SpanRow{SpanEventWire{1, id, 0, "s", start, end, std::nullopt, {}, {}}, std::move(worker)};
}

TEST(SpansReport, MergeDropsRepeatsKeepsLatestStartsAndWrites) {
  SpansQuery q;
  q.worker = "tcp://w:1";  // the scheduler's own store is left out
  q.limit = 3;
  SpansPlan plan(q);
  EXPECT_FALSE(plan.include_scheduler);
  SpansReport r;
  merge_spans(r, plan,
              {row(1, 50, 60, "tcp://w:1"), row(2, 10, 5, "tcp://w:1"), row(1, 50, 60, "tcp://w:2"),
               row(3, 40, 45, "tcp://w:2"), row(4, 40, 41, "tcp://w:1"), row(5, 5, 6, "tcp://w:1")},
              9);
  std::vector<uint64_t> ids;
  for (const auto& s : r.spans) ids.push_back(s.span.span_id);
  // Starts 5,10,40,40,50 with the repeat of id 1 gone; the three latest, equal starts in
  // gathered order.
  EXPECT_EQ(ids, (std::vector<uint64_t>{3, 4, 1}));
  // Span 1 came from both workers, and the copy gathered first is the one kept. The total below is
  // the 9 passed in, not the six rows.
  EXPECT_EQ(r.spans.back().worker, "tcp://w:1");
  EXPECT_EQ(r.total_in_buffer, 9u);

  SpansReport one;
  SpansQuery all;
  all.worker = "tcp://w:1";
  // Ending at 5 after starting at 10 gives a duration of 0 in the JSON instead of an unsigned
  // wrap. This row is also passed ahead of the one that starts at 1, and the report puts it
  // second.
  SpanRow odd = row(2, 10, 5, "tcp://w:1");
  odd.span.count = 4;
  odd.span.keys = {"k\"1"};
  odd.span.metadata = {{"a", "b"}};
  merge_spans(one, SpansPlan(all), {odd, row(8, 1, 2, "tcp://w:1")}, 0);
  EXPECT_EQ(json_of(one),
            R"({"timestamp_ms":0,"spans":[)"
            R"({"trace_id":1,"span_id":8,"parent_span_id":0,"name":"s","start_ns":1,"end_ns":2,"duration_ns":1,"count":null,"keys":[],"metadata":[],"worker":"tcp://w:1"},)"
            R"({"trace_id":1,"span_id":2,"parent_span_id":0,"name":"s","start_ns":10,"end_ns":5,"duration_ns":0,"count":4,"keys":["k\"1"],"metadata":[["a","b"]],"worker":"tcp://w:1"}],)"
            R"("total_in_buffer":0,"workers_queried":0,"workers_responded":0})");

  SpansQuery zero;
  zero.limit = 0;
  zero.worker = "tcp://w:1";
  SpansReport none;
  merge_spans(none, SpansPlan(zero), {row(1, 1, 2, "tcp://w:1")}, 1);
  EXPECT_TRUE(none.spans.empty());
}

TEST(SpansPlan, FilterFromTheQuery) {
  SpansQuery q;
  q.min_duration_ms = 3;
  q.name = "scheduler.";
  // 3 ms times 1,000,000 gives nanoseconds. A product too large for 64 bits, as tried below, stops
  // at UINT64_MAX instead of wrapping to a smaller threshold that would let short spans through.
  EXPECT_EQ(SpansPlan(q).filter.min_duration_ns, 3'000'000u);
  EXPECT_EQ(SpansPlan(q).filter.limit, 1000u);
  EXPECT_TRUE(SpansPlan(q).include_scheduler);
  q.min_duration_ms = UINT64_MAX / 10;  // beyond 64 bits of nanoseconds
  EXPECT_EQ(SpansPlan(q).filter.min_duration_ns, UINT64_MAX);
  q.worker = "scheduler";
  SchedulerState st;
  add_worker(st, "tcp://w:1");
  EXPECT_TRUE(SpansPlan(q).workers(st).empty());
  // Naming the scheduler keeps its own store in the plan, while a worker's address drops it.
  EXPECT_TRUE(SpansPlan(q).include_scheduler);
}

}  // namespace
}  // namespace molvex::observability
