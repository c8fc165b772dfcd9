// Client telemetry intake and the state queries.
#include "arms_fixture.hpp"
#include "core/scheduler/test_access.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::service::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The default span id 999 is a marker: a recorded span that still carries it was not given a fresh
// id.
SpanEventWire wire_span(std::string name, uint64_t trace_id, uint64_t span_id = 999) {
  SpanEventWire s;
  s.name = std::move(name);
  s.trace_id = trace_id;
  s.span_id = span_id;
  s.start_ns = 10;
  s.end_ns = 20;
  return s;
}

// Event metadata is text, so the trace id travels as a decimal string and has to be parsed on
// arrival before it can be matched with a span's number.
ClientEventWire phase_start(std::string phase, uint64_t trace_id) {
  return {"client_phase_start", std::nullopt, {{"phase", phase}, {"trace_id", std::to_string(trace_id)}}};
}

// Tracing is switched on and off by free functions, not through the scheduler state of the
// fixture, so it outlives a single test and has to be turned off again in TearDown.
class Telemetry : public ArmsTest {
 public:
  void SetUp() override {
    ArmsTest::SetUp();
    // Enabling comes first, then the recorded spans are taken and discarded, so that a test sees
    // only what it pushes itself.
    enable_tracing(10'000);
    (void)take_spans();
  }
  void TearDown() override {
    disable_tracing();
    ArmsTest::TearDown();
  }
  // Sends spans, events and samples as one telemetry message and checks on each call that
  // telemetry causes no outbound message to clients or workers.
  void push(std::string client, std::vector<SpanEventWire> spans, std::vector<ClientEventWire> events = {},
            std::vector<ClientMetricsPoint> samples = {}) {
    auto out = send(sched_msg::ClientTelemetry{ClientId(client), std::move(spans), std::move(events), std::move(samples)});
    EXPECT_TRUE(out.clients.empty() && out.workers.empty());
  }
};

TEST_F(Telemetry, OnlyClientSpansOfTheTableAreRecordedUnderFreshIds) {
  // Two of five spans survive. worker.idle and scheduler.transition lack the client prefix, and
  // client.made_up has the prefix but is not a known name. A trace id of 0 does not prevent
  // recording.
  push("c", {wire_span("client.gather", 7), wire_span("worker.idle", 7), wire_span("client.made_up", 7),
             wire_span("scheduler.transition", 7), wire_span("client.submit.send", 0)});
  auto spans = take_spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "client.gather");
  EXPECT_EQ(spans[1].name, "client.submit.send");
  for (auto& s : spans) EXPECT_NE(s.span_id, 999u) << "the client's own span id is replaced";
  EXPECT_NE(spans[0].span_id, spans[1].span_id);
  // The span id is replaced, but the trace id is kept, since it ties the span to the rest of its
  // trace.
  EXPECT_EQ(spans[0].trace_id, 7u);
}

TEST_F(Telemetry, AClientSpanEndsTheMatchingActivePhase) {
  struct Case {
    std::string phase;
    uint64_t phase_trace;
    uint64_t span_trace;
    bool ends;
  };
  // A span ends a phase when the name after the client prefix equals the phase and the trace ids
  // agree. A span trace of 0 matches too. Trace 8 against 7 fails, and so does a gather span
  // against the compute phase.
  const std::vector<Case> cases = {
      {"gather", 7, 7, true}, {"gather", 7, 0, true}, {"gather", 7, 8, false}, {"compute", 7, 7, false},
  };
  for (const auto& c : cases) {
    // The phase is opened in a message of its own, so the assertion can confirm that it is active
    // before the span arrives.
    push("c", {}, {phase_start(c.phase, c.phase_trace)});
    ASSERT_TRUE(st->model().active_client_phases.contains(TaskKey("c")));
    push("c", {wire_span("client.gather", c.span_trace)});
    EXPECT_EQ(!st->model().active_client_phases.contains(TaskKey("c")), c.ends) << c.phase << " " << c.span_trace;
    // Rows that do not end the phase leave it behind. Clearing it makes the next round's first
    // assertion depend on that round's own event.
    writable_model(*st).active_client_phases.clear();
  }
}

TEST_F(Telemetry, EventsAreLoggedWithBoundedMetadata) {
  const uint64_t before = st->model().event_log_total;
  ClientEventWire e{"custom", TaskKey("k"), {}};
  for (int i = 0; i < 40; ++i) e.metadata.emplace_back("m" + std::to_string(i), "v");
  // The oversized pair goes to the front, where it would take the first slot if it were merely
  // shortened. Because the kept list is still full and starts with m0, the dropped pair uses up no
  // slot.
  e.metadata.insert(e.metadata.begin(), {"huge", std::string(5000, 'x')});
  push("c", {}, {e, phase_start("p", 1)});
  EXPECT_EQ(st->model().event_log_total, before + 2);
  // The two events of this push are the newest in the log, so the custom one is second from the
  // end.
  const auto& ev = std::get<scheduler::ev::ClientEvent>(st->model().event_log[st->model().event_log.size() - 2].kind);
  EXPECT_EQ(ev.client_event_kind, "custom");
  ASSERT_EQ(ev.metadata.size(), kMaxTelemetryMetadata);
  EXPECT_EQ(ev.metadata.front().first, "m0") << "an oversized pair is left out whole";
  // The second event does more than get logged: it also opens the phase p for the client.
  EXPECT_EQ(st->model().active_client_phases.find(TaskKey("c"))->second.name, "p");
}

TEST_F(Telemetry, SampleHistoriesAreBoundedPerClientAndInNumber) {
  std::vector<ClientMetricsPoint> samples;
  // One sample more than a history holds. The oldest is dropped, so the timestamps run from 2 to
  // 3001.
  for (uint64_t i = 1; i <= 3001; ++i) samples.push_back({i, 1.0, i});
  push("c", {}, {}, samples);
  const auto& h = st->model().client_timeseries.find(TaskKey("c"))->second;
  ASSERT_EQ(h.size(), 3000u);
  EXPECT_EQ(h[0].timestamp_ns, 2u);
  EXPECT_EQ(h.back().timestamp_ns, 3001u);

  // Counting starts at 1 because c already has a history. The loop brings the number exactly to
  // the maximum.
  for (size_t i = 1; i < kMaxClientHistories; ++i) push("c" + std::to_string(i), {}, {}, {{1, 0.0, 1}});
  EXPECT_EQ(st->model().client_timeseries.size(), kMaxClientHistories);
  // At the maximum a new client is turned away; no existing history is evicted to make room.
  push("one-too-many", {}, {}, {{1, 0.0, 1}});
  EXPECT_EQ(st->model().client_timeseries.size(), kMaxClientHistories);
  EXPECT_FALSE(st->model().client_timeseries.contains(TaskKey("one-too-many")));
  push("c", {}, {}, {{5000, 0.0, 1}});
  EXPECT_EQ(st->model().client_timeseries.find(TaskKey("c"))->second.back().timestamp_ns, 5000u) << "known clients go on";
}

TEST_F(ArmsTest, NonSchedulerMessagesAreDroppedOnThePerMessagePath) {
  std::vector<Message> replies;
  // The message is addressed to a worker, not to the scheduler. The handler must produce neither
  // outbound messages nor a reply for it.
  Message to_worker = envelope::ToWorker{WorkerAddress("w"), worker_msg::ClearState{}};
  auto out = handle_message_inner(*st, TaskKey("peer"), to_worker, replies);
  EXPECT_TRUE(out.clients.empty() && out.workers.empty() && replies.empty());
}

TEST_F(ArmsTest, QueriesAnswerIntoTheReplyListWithTheirIds) {
  add_worker("w1", 2);
  add_worker("w2", 3);
  submit("c", {spec("a"), spec("b")}, keys({"a", "b"}));
  std::vector<Message> replies;
  // Returns the newest entry of the reply list, which relies on the query having added exactly one
  // reply; the count at the end of the test confirms that.
  auto ask = [&](SchedulerMessage q) {
    auto out = handle_message_inner(*st, TaskKey("c"), envelope::ToScheduler{std::move(q)}, replies);
    EXPECT_TRUE(out.clients.empty() && out.workers.empty());
    return std::get<envelope::QueryResponse>(replies.back().variant()).response;
  };
  auto one = std::get<query_resp::TaskState>(ask(sched_msg::QueryTaskState{TaskKey("a"), 1}));
  EXPECT_EQ(one.query_id, 1u);
  EXPECT_EQ(one.state, "Processing");
  auto none = std::get<query_resp::TaskState>(ask(sched_msg::QueryTaskState{TaskKey("zz"), 2}));
  // An unknown key is echoed with an empty state, so the asker can tell which question the answer
  // belongs to.
  EXPECT_EQ(none.key, TaskKey("zz"));
  EXPECT_EQ(none.state, std::nullopt);
  auto all = std::get<query_resp::AllTaskStates>(ask(sched_msg::QueryAllTaskStates{3}));
  EXPECT_EQ(all.states.size(), 2u);

  struct Case {
    std::vector<TaskKey> keys;
    bool tasks, workers;
    size_t task_rows, worker_rows;
  };
  // An empty key list selects all tasks. Otherwise there is one row per requested key: missing is
  // skipped and a repeated a gives two rows. With both flags off there are no rows, even though a
  // key is named.
  const std::vector<Case> cases = {
      {{}, true, true, 2, 2},
      {keys({"a", "missing"}), true, false, 1, 0},
      {keys({"a", "a"}), true, false, 2, 0},
      {keys({"a"}), false, false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = std::get<query_resp::SchedulerState>(ask(sched_msg::QuerySchedulerState{9, c.keys, c.tasks, c.workers}));
    EXPECT_EQ(r.query_id, 9u);
    EXPECT_EQ(r.state.tasks.size(), c.task_rows);
    EXPECT_EQ(r.state.workers.size(), c.worker_rows);
    // The totals do not depend on the flags or the keys. Threads are 2 + 3 = 5, and the memory of
    // both workers together is 2 GiB.
    EXPECT_EQ(r.state.n_workers, 2u);
    EXPECT_EQ(r.state.total_threads, 5u);
    EXPECT_EQ(r.state.total_memory, 2u << 30);
  }
  // Three single queries and four from the table.
  EXPECT_EQ(replies.size(), 7u);
}

TEST_F(ArmsTest, AnEmptyStateDumpsTwoLines) {
  // Groups without entries have no heading, so an empty state shows the counts alone.
  EXPECT_EQ(dump_state(*st), "=== Scheduler State ===\nWorkers: 0  Clients: 0  Tasks: 0\n");
}

TEST_F(ArmsTest, TheDumpListsWorkersAndTaskGroupsSortedByBytes) {
  // b:1 is added before a:2, so the expected dump shows sorting rather than the order of
  // registration.
  add_worker("b:1");
  add_worker("a:2", 4);
  add_client("c");
  // p is missing from the wanted keys and exists because w depends on it. Its entry in the dump
  // therefore lists a waiter but no who_wants line.
  submit("c",
         {spec("x-9", {}, std::vector<std::string>{"a:2"}), spec("x-10", {}, std::vector<std::string>{"a:2"}),
          spec("ab", {}, std::vector<std::string>{"a:2"}), spec("a", {}, std::vector<std::string>{"a:2"}),
          spec("p", {}, std::vector<std::string>{"b:1"}), spec("w", {"p"}, std::vector<std::string>{"a:2"})},
         keys({"x-9", "x-10", "ab", "a", "w"}));
  // p is left running on purpose: it fills the Processing group and keeps w in Waiting.
  run_to_memory({"x-9", "x-10", "ab", "a"});
  ASSERT_EQ(state_of("p"), S::Processing);
  ASSERT_EQ(state_of("w"), S::Waiting);
  // Keys are compared byte by byte, not as numbers: x-10 comes before x-9 because the character 1
  // is lower than 9, and a comes before ab as its prefix.
  EXPECT_EQ(dump_state(*st),
            "=== Scheduler State ===\n"
            "Workers: 2  Clients: 1  Tasks: 6\n"
            "\n--- Workers ---\n"
            "a:2: processing=0 has=4\n"
            "b:1: processing=1 has=0\n"
            "\n--- Processing (1) ---\n"
            "\n  p\n"
            "    processing_on: b:1\n"
            "    waiters: w\n"
            "\n--- Waiting (1) ---\n"
            "\n  w\n"
            "    waiting_on: p\n"
            "    who_wants: c\n"
            "\n--- Memory (4) ---\n"
            "a, ab, x-10, x-9\n");
  std::vector<Message> replies;
  (void)handle_message_inner(*st, TaskKey("c"), envelope::ToScheduler{sched_msg::QueryDumpState{5}}, replies);
  ASSERT_EQ(replies.size(), 1u);
  auto& d = std::get<query_resp::DumpState>(std::get<envelope::QueryResponse>(replies[0].variant()).response.variant());
  EXPECT_EQ(d.query_id, 5u);
  // The query must return the same text as the direct call, since nothing changed the state in
  // between.
  EXPECT_EQ(d.dump, dump_state(*st));
}

}  // namespace
}  // namespace molvex::service::testing
