/*
 * Follows a query from the HTTP router through the request channel to the handler on the
 * scheduler's executor, and the reply back. The two sides have separate io_contexts that the tests
 * poll by hand, which lets a test stop between queuing and handling. A ReportBook decides what the
 * handler answers for each kind. The rule under test is that each query ends in an answer: a
 * report, or 503 when the queue is full, the channel is closed or the reply slot is dropped.
 */
#include <gtest/gtest.h>

#include <vector>

#include "harness.hpp"

namespace molvex::observability {
namespace {

using testing::spawn_query;

// The order of the members matters: router is built from ch.first, so ch must come before it.
// sched is last and is therefore destroyed first, taking the handler with it while state, which
// the handler reads, still exists.
struct HandlerFixture {
  std::pair<RequestSender, RequestReceiver> ch = request_channel();
  ApiRouter router = observability_router(ch.first, nullptr);
  SchedulerState state;
  boost::asio::io_context http;
  std::optional<boost::asio::io_context> sched{std::in_place};

  // Moves the receiver out of ch, so it can be called once per fixture. The lambda keeps a pointer
  // to the fixture, which must not move afterwards.
  void start(ReportBook book) {
    start_observability_handler(sched->get_executor(), std::move(ch.second), [this]() -> const SchedulerState& {
      return state;
    }, std::make_shared<const ReportBook>(std::move(book)));
  }
  // Polls both sides in turn until a round runs nothing on either. An io_context that has run out
  // of work is stopped, so without restart the next poll would do nothing. The bound of 1000
  // rounds ends the loop if the two sides keep giving each other work.
  void pump() {
    for (int i = 0; i < 1000; ++i) {
      http.restart();
      size_t n = http.poll();
      if (sched) {
        sched->restart();
        n += sched->poll();
      }
      if (n == 0) return;
    }
  }
};

TEST(ObservabilityHandler, SixteenQueuedAnsweredInOrderAndTheSeventeenthRefusedAtOnce) {
  HandlerFixture f;
  std::vector<std::string> order;
  ReportBook book;
  book.inline_reports[static_cast<size_t>(RequestKind::TaskDetail)] =
      [&order](const SchedulerState&, const ObservabilityRequest& r) -> Reply {
    order.push_back(r.key);
    return std::make_unique<testing::EchoReport>("TaskDetail", r.key, r.limit);
  };

  // Sized up front because the answers are filled in later through references to the elements;
  // growing the vector would move them.
  std::vector<std::optional<HttpAnswer>> answers(17);
  for (int i = 0; i < 17; ++i) spawn_query(f.http, f.router, "GET", "/task/k" + std::to_string(i), "", answers[i]);
  f.http.restart();
  f.http.poll();  // the scheduler side has not run yet
  for (int i = 0; i < 16; ++i) EXPECT_FALSE(answers[i]) << i;
  // Only the HTTP side has run, so this refusal comes from the full queue and not from the
  // handler.
  ASSERT_TRUE(answers[16]);
  EXPECT_EQ(answers[16]->status, 503u);
  EXPECT_EQ(answers[16]->body, "");
  EXPECT_EQ(answers[16]->content_type, "");

  f.start(std::move(book));
  f.pump();
  ASSERT_EQ(order.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(order[i], "k" + std::to_string(i));
    ASSERT_TRUE(answers[i]);
    EXPECT_EQ(answers[i]->status, 200u);
    EXPECT_EQ(answers[i]->content_type, "application/json");
    EXPECT_EQ(answers[i]->body, R"({"kind":"TaskDetail","key":"k)" + std::to_string(i) + R"(","limit":0})");
  }
  // A place is free again: the next query is answered.
  std::optional<HttpAnswer> next;
  spawn_query(f.http, f.router, "GET", "/task/again", "", next);
  f.pump();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200u);
}

TEST(ObservabilityHandler, UnansweredKindsAndATornDownHandlerGive503NeverAHang) {
  HandlerFixture f;
  f.start(ReportBook{});  // nothing answers: every reply slot is dropped
  std::optional<HttpAnswer> a, b;
  spawn_query(f.http, f.router, "GET", "/progress", "", a);
  spawn_query(f.http, f.router, "GET", "/logs", "", b);  // the fan-out kinds too
  f.pump();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 503u);
  EXPECT_EQ(b->status, 503u);

  // Requests queued when the scheduler's runtime goes away.
  HandlerFixture g;
  g.start(testing::echo_book());
  std::optional<HttpAnswer> c, d;
  spawn_query(g.http, g.router, "GET", "/graph", "", c);
  spawn_query(g.http, g.router, "GET", "/erred", "", d);
  g.http.restart();
  g.http.poll();  // queued; the scheduler side never ran
  EXPECT_FALSE(c || d);
  // Destroying the runtime destroys the handler along with the queued requests and their reply
  // slots, and that is what wakes the two waiting queries.
  g.sched.reset();  // the handler task is dropped where it stands
  g.pump();
  ASSERT_TRUE(c && d);
  EXPECT_EQ(c->status, 503u);
  EXPECT_EQ(d->status, 503u);
  // The channel is closed now: a new query is refused at once.
  std::optional<HttpAnswer> e;
  spawn_query(g.http, g.router, "GET", "/graph", "", e);
  g.pump();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 503u);
}

TEST(ObservabilityHandler, AClientThatLeftDoesNotDisturbTheNextRequest) {
  HandlerFixture f;
  int computed = 0;
  ReportBook book = testing::echo_book();
  book.inline_reports[static_cast<size_t>(RequestKind::Graph)] = [&computed](const SchedulerState&,
                                                                           const ObservabilityRequest&) -> Reply {
    ++computed;
    return std::make_unique<testing::EchoReport>("Graph", "", 0);
  };
  f.start(std::move(book));
  // A request whose receiver is already gone: computed all the same, the send fails quietly.
  auto [tx, rx] = async::oneshot<Reply>();
  // Goes straight into the channel, since a query through the router would keep its own receiver
  // alive.
  ASSERT_TRUE(f.ch.first.send(ObservabilityRequest{RequestKind::Graph, {}, 0, {}, std::move(tx)}));
  { auto gone = std::move(rx); }
  std::optional<HttpAnswer> a;
  spawn_query(f.http, f.router, "GET", "/graph", "", a);
  f.pump();
  // One call for the abandoned request and one for the query after it.
  EXPECT_EQ(computed, 2);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200u);
}

TEST(ObservabilityHandler, ClosingEverySenderEndsTheTaskAfterDrainingTheQueue) {
  HandlerFixture f;
  auto [tx, rx] = async::oneshot<Reply>();
  ASSERT_TRUE(f.ch.first.send(ObservabilityRequest{RequestKind::Cluster, {}, 0, {}, std::move(tx)}));
  // The router holds a sender of its own, so it is replaced by one with an empty sender. Together
  // with the reset below this closes the channel; with either sender left, the handler would go on
  // waiting.
  f.router = observability_router(RequestSender(), nullptr);
  f.ch.first.reset();
  f.start(default_report_book());
  f.pump();
  std::optional<Reply> got;
  ASSERT_EQ(rx.try_recv(got), async::TryRecv::Item);  // the queued request was still answered
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Report>>(*got));
  f.sched->restart();
  EXPECT_EQ(f.sched->run(), 0u);  // and the task has ended: nothing keeps the runtime running
}

TEST(ObservabilityHandler, AWaitingLogsFanOutDoesNotHoldUpLaterQueries) {
  HandlerFixture f;
  std::vector<ObservabilityRequest> parked;  // fan-outs still waiting for their workers
  ReportBook book = testing::echo_book();
  // Keeps the whole request, reply slot included. Dropping it here would answer the query with 503
  // at once.
  book.logs = [&parked](ObservabilityRequest r) { parked.push_back(std::move(r)); };
  f.start(std::move(book));
  std::optional<HttpAnswer> logs, progress;
  spawn_query(f.http, f.router, "GET", "/logs", "limit=3&worker=scheduler", logs);
  spawn_query(f.http, f.router, "GET", "/progress", "", progress);
  f.pump();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->status, 200u);
  EXPECT_FALSE(logs);
  ASSERT_EQ(parked.size(), 1u);
  const auto& q = std::get<LogsQuery>(parked[0].query);
  EXPECT_EQ(q.limit, 3u);
  EXPECT_EQ(q.worker, "scheduler");
  EXPECT_FALSE(q.level);
  // The fan-out answers later, on its own.
  parked[0].reply.send(std::make_unique<testing::EchoReport>("Logs", "", 3));
  f.pump();
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->body, R"({"kind":"Logs","key":"","limit":3})");
}

}  // namespace
}  // namespace molvex::observability
