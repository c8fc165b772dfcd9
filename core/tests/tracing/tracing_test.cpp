#include "core/tracing/tracing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace molvex {
namespace {

uint64_t wall_now() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

SpanEvent span(uint64_t id, uint64_t start, uint64_t end, std::string_view name = "test.span",
               std::initializer_list<std::string_view> keys = {}) {
  SpanEvent e;
  e.trace_id = 1;
  e.span_id = id;
  e.name = name;
  e.start_ns = start;
  e.end_ns = end;
  for (auto k : keys) e.keys.emplace_back(k);
  return e;
}

std::vector<uint64_t> ids(const std::vector<SpanEvent>& v) {
  std::vector<uint64_t> out;
  for (const auto& s : v) out.push_back(s.span_id);
  return out;
}

// A fresh, empty collector of the given capacity.
void restart(uint64_t capacity) {
  disable_tracing();
  enable_tracing(capacity);
}

// Runs in a process of its own, so that no earlier test has set the epoch.
TEST(TracingClockDeathTest, BeforeEnableNowIsTheWallClock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        uint64_t before = wall_now();
        uint64_t n = now_ns();
        uint64_t after = wall_now();
        std::exit(n >= before && n <= after ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TracingClock, AfterEnableNeverDecreasesAndStaysNearWallClock) {
  restart(10);
  uint64_t prev = now_ns();
  for (int i = 0; i < 10000; ++i) {
    uint64_t n = now_ns();
    ASSERT_GE(n, prev);
    prev = n;
  }
  uint64_t wall = wall_now();
  uint64_t diff = prev > wall ? prev - wall : wall - prev;
  EXPECT_LT(diff, 60'000'000'000ull);  // anchored to the wall clock
}

TEST(TracingIds, UniqueAndNeverZero) {
  uint64_t a = next_span_id(), b = next_span_id();
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_NE(next_trace_id(), 0u);
}

TEST(Collector, CapacityAndEnableSemantics) {
  restart(2);
  for (uint64_t i = 1; i <= 3; ++i) record_span(span(i, 0, 1));
  EXPECT_EQ(query_spans({}).held, 2u);
  enable_tracing(5);  // already on: capacity unchanged
  record_span(span(4, 0, 1));
  auto held = query_spans({});
  EXPECT_EQ(ids(held.spans), (std::vector<uint64_t>{3, 4}));
  disable_tracing();
  record_span(span(5, 0, 1));  // off: dropped, the store stays readable
  EXPECT_EQ(ids(query_spans({}).spans), (std::vector<uint64_t>{3, 4}));
  enable_tracing(5);  // off then on: fresh store
  EXPECT_EQ(query_spans({}).held, 0u);
}

TEST(Collector, CapacityZeroKeepsTheNewest) {
  restart(0);
  record_span(span(1, 0, 1));
  record_span(span(2, 0, 1));
  EXPECT_EQ(ids(take_spans()), (std::vector<uint64_t>{2}));
}

TEST(Collector, HugeCapacityCostsNothingUpFront) {
  restart(uint64_t{1} << 62);  // reserving this much would abort the process
  record_span(span(1, 0, 1));
  EXPECT_EQ(query_spans({}).held, 1u);
}

TEST(Collector, TakeEmptiesButKeepsRecording) {
  restart(10);
  record_span(span(1, 0, 1));
  record_span(span(2, 0, 1));
  EXPECT_EQ(ids(take_spans()), (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(take_spans().empty());
  record_span(span(3, 0, 1));
  EXPECT_EQ(ids(take_spans()), (std::vector<uint64_t>{3}));
}

TEST(Collector, RecordDropsInsteadOfWaitingForTheLock) {
  restart(10);
  {
    auto held = lock_collector_for_tests();
    bool kept = true;
    std::thread([&] { kept = record_span(span(1, 0, 1)); }).join();  // returns although locked
    EXPECT_FALSE(kept);
  }
  record_span(span(2, 0, 1));
  EXPECT_EQ(ids(take_spans()), (std::vector<uint64_t>{2}));
}

TEST(Collector, QueriesCopyWithoutHoldingTheCollector) {
  restart(10);
  record_span(span(1, 0, 1));
  // While a query copies what it found, another thread records without losing its span.
  bool kept_during_query = false, kept_during_batch = false;
  set_query_copy_hook_for_tests([&] { std::thread([&] { kept_during_query = record_span(span(2, 0, 1)); }).join(); });
  EXPECT_EQ(ids(query_spans(SpanFilter{}).spans), (std::vector<uint64_t>{1}));
  set_query_copy_hook_for_tests([&] { std::thread([&] { kept_during_batch = record_span(span(3, 0, 1)); }).join(); });
  EXPECT_EQ(ids(query_spans_after(0, SpanFilter{}).spans), (std::vector<uint64_t>{1, 2}));
  set_query_copy_hook_for_tests({});
  EXPECT_TRUE(kept_during_query);
  EXPECT_TRUE(kept_during_batch);
  EXPECT_EQ(ids(take_spans()), (std::vector<uint64_t>{1, 2, 3}));
}

TEST(Collector, FilterTable) {
  restart(100);
  record_span(span(1, 10, 100, "scheduler.decide_worker", {"x"}));
  record_span(span(2, 50, 150, "worker.receive_task", {"a", "b"}));
  record_span(span(3, 150, 250, "tcp.send.compress"));
  record_span(span(4, 200, 300, "scheduler.transitions"));
  record_span(span(5, 400, 300, "clock.skew"));  // ends before it starts: duration 0
  struct Case {
    const char* what;
    SpanFilter f;
    std::vector<uint64_t> expected;
  };
  auto F = [](auto fn) {
    SpanFilter f;
    fn(f);
    return f;
  };
  const Case cases[] = {
      {"window keeps overlapping spans", F([](SpanFilter& f) {
         f.start_ns = 100;
         f.end_ns = 200;
       }),
       {2, 3}},
      {"name prefix", F([](SpanFilter& f) { f.name_prefix = "scheduler."; }), {1, 4}},
      {"min duration", F([](SpanFilter& f) { f.min_duration_ns = 100; }), {2, 3, 4}},
      {"task key", F([](SpanFilter& f) { f.task_key = "b"; }), {2}},
      {"task key never matches keyless", F([](SpanFilter& f) { f.task_key = ""; }), {}},
      {"limit keeps the newest", F([](SpanFilter& f) { f.limit = 2; }), {4, 5}},
      {"limit zero", F([](SpanFilter& f) { f.limit = 0; }), {}},
      {"min span id is strict", F([](SpanFilter& f) { f.min_span_id = 3; }), {4, 5}},
  };
  for (const auto& c : cases) {
    auto r = query_spans(c.f);
    EXPECT_EQ(ids(r.spans), c.expected) << c.what;
    EXPECT_EQ(r.held, 5u) << c.what;
  }
}

// Nodes sharing a process share its collector: each asks for the spans of its own threads,
// and its total counts only those, also after the oldest spans made room for new ones.
TEST(Collector, QueriesByOriginSeeTheSpansOfThatOriginsThreads) {
  restart(4);
  const uint64_t a = next_span_origin(), b = next_span_origin();
  ASSERT_NE(a, b);
  auto record_as = [](uint64_t origin, uint64_t id) {
    std::thread([=] {
      set_span_origin_of_this_thread(origin);
      record_span(span(id, id, id + 1));
    }).join();
  };
  record_as(a, 1);
  record_as(b, 2);
  record_span(span(3, 3, 4));  // a thread of no node
  record_as(a, 4);
  struct Case {
    const char* what;
    std::optional<uint64_t> origin;
    std::vector<uint64_t> expected;
    uint64_t held;
  };
  const uint64_t unknown = next_span_origin();
  for (const Case& c : {Case{"a", a, {1, 4}, 2}, Case{"b", b, {2}, 1}, Case{"no origin: all", std::nullopt, {1, 2, 3, 4}, 4},
                        Case{"an origin that recorded nothing", unknown, {}, 0}}) {
    auto r = query_spans(SpanFilter{}, c.origin);
    EXPECT_EQ(ids(r.spans), c.expected) << c.what;
    EXPECT_EQ(r.held, c.held) << c.what;
  }
  SpanFilter newest;
  newest.limit = 1;
  EXPECT_EQ(ids(query_spans(newest, a).spans), (std::vector<uint64_t>{4})) << "the limit counts that origin's spans";

  record_as(b, 5);  // the store is full: span 1, of a, goes
  auto of_a = query_spans(SpanFilter{}, a);
  EXPECT_EQ(ids(of_a.spans), (std::vector<uint64_t>{4}));
  EXPECT_EQ(of_a.held, 1u);
  auto of_b = query_spans(SpanFilter{}, b);
  EXPECT_EQ(ids(of_b.spans), (std::vector<uint64_t>{2, 5}));
  EXPECT_EQ(of_b.held, 2u);
  // Taking every span leaves no origin anything.
  auto taken = take_spans();
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken.back().origin, b);
  EXPECT_EQ(query_spans(SpanFilter{}, b).held, 0u);
}

// Spans are stored as they end: a long span carries an older id than the short spans stored
// before it. A span-id lower bound must still find every span above it.
TEST(Collector, SpanIdBoundDoesNotStopAtAnOlderId) {
  restart(10);
  record_span(span(12, 0, 1));
  record_span(span(9, 0, 1));
  record_span(span(11, 0, 1));
  SpanFilter f;
  f.min_span_id = 10;
  EXPECT_EQ(ids(query_spans(f).spans), (std::vector<uint64_t>{12, 11}));
}

TEST(Collector, InsertionCursorSeesLateLongSpansOnce) {
  restart(10);
  record_span(span(2, 20, 30));
  record_span(span(3, 25, 35));
  auto first = query_spans_after(0, {});
  EXPECT_EQ(ids(first.spans), (std::vector<uint64_t>{2, 3}));
  // Span 1 started first and ends last.
  record_span(span(1, 10, 40));
  auto second = query_spans_after(first.next_seq, {});
  EXPECT_EQ(ids(second.spans), (std::vector<uint64_t>{1}));
  auto third = query_spans_after(second.next_seq, {});
  EXPECT_TRUE(third.spans.empty());
  EXPECT_EQ(third.next_seq, second.next_seq);
  // A limit leaves the rest for the next call.
  record_span(span(4, 0, 1));
  record_span(span(5, 0, 1));
  auto part = query_spans_after(third.next_seq, {}, 1);
  EXPECT_EQ(ids(part.spans), (std::vector<uint64_t>{4}));
  EXPECT_EQ(ids(query_spans_after(part.next_seq, {}).spans), (std::vector<uint64_t>{5}));
}

TEST(Guards, OffMeansNothingAndReleasesTheKey) {
  disable_tracing();
  TaskKey k("task-1");
  ASSERT_EQ(k.use_count(), 1u);
  auto g = span_with_key(1, 0, "worker.receive_task", k);
  EXPECT_FALSE(g);
  EXPECT_EQ(k.use_count(), 1u);
}

TEST(Guards, ScopeEndRecordsTheSpan) {
  restart(10);
  uint64_t id;
  {
    auto g = span_with_key(7, 3, "worker.receive_task", TaskKey("task-1"));
    ASSERT_TRUE(g);
    g->set_count(2);
    id = g->span_id();
    auto moved = std::move(*g);  // the moved-from guard records nothing
  }
  {
    auto cancelled = SpanGuard::start(7, 3, "never.recorded");
    ASSERT_TRUE(cancelled);
    cancelled->cancel();
  }
  auto spans = take_spans();
  ASSERT_EQ(spans.size(), 1u);
  const auto& s = spans[0];
  EXPECT_EQ(s.span_id, id);
  EXPECT_EQ(s.trace_id, 7u);
  EXPECT_EQ(s.parent_span_id, 3u);
  EXPECT_EQ(s.name, "worker.receive_task");
  EXPECT_EQ(s.count, std::optional<uint64_t>(2));
  ASSERT_EQ(s.keys.size(), 1u);
  EXPECT_EQ(s.keys[0].view(), "task-1");
  EXPECT_LE(s.start_ns, s.end_ns);
}

TEST(ByteMetadata, Table) {
  using M = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(byte_metadata(1000, 250), (M{{"uncompressed_bytes", "1000"},
                                         {"compressed_bytes", "250"},
                                         {"compression_ratio", "0.250000"},
                                         {"compression_factor", "4.000000"}}));
  EXPECT_EQ(byte_metadata(0, 0), (M{{"uncompressed_bytes", "0"},
                                    {"compressed_bytes", "0"},
                                    {"compression_ratio", "0.000000"},
                                    {"compression_factor", "0.000000"}}));
  EXPECT_EQ(byte_metadata(3, 0)[2].second, "0.000000");
  EXPECT_EQ(byte_metadata(3, 0)[3].second, "0.000000");
  EXPECT_EQ(byte_metadata(3, 1)[2].second, "0.333333");
}

TEST(Wire, RoundTripKeepsEveryField) {
  SpanEventWire w{5, 6, 7, "client.receive_result", 100, 200, 3, {"k1", "k2"}, {{"a", "b"}}};
  SpanEvent e = from_wire(w);
  EXPECT_EQ(e.name, "client.receive_result");
  SpanEvent copy = e;  // the copy shares the owned name
  e = SpanEvent{};
  EXPECT_EQ(to_wire(copy), w);
}

TEST(Collector, ManyRecordersOneReader) {
  restart(1000);
  constexpr int kThreads = 8, kEach = 20000;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> kept{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto r = query_spans({});
      EXPECT_LE(r.held, 1000u);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&kept] {
      for (int i = 0; i < kEach; ++i) {
        const auto at = static_cast<uint64_t>(i);
        if (record_span("bench.span", at, at + 1, at, {})) kept.fetch_add(1);
      }
    });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  // A span is dropped only while another thread holds the collector; on a machine with few
  // cores the reader can hold it for nearly every attempt. Whatever was kept is all there,
  // up to the bound.
  auto all = take_spans();
  EXPECT_EQ(all.size(), std::min<uint64_t>(kept.load(), 1000));
  // Nobody else holds the collector now: a span is kept.
  EXPECT_TRUE(record_span("bench.span", 0, 1, std::nullopt, {}));
  EXPECT_EQ(take_spans().size(), 1u);
}

}  // namespace
}  // namespace molvex
