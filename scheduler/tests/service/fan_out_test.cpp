// The query API's log and span fan-outs against a whole scheduler service, with scripted
// workers over the in-process transport.
#include <memory>

#include <boost/asio/detached.hpp>
#include <optional>
#include <string>
#include <vector>

#include "comm/channel/channel.hpp"
#include "scheduler/observability/logs.hpp"
#include "scheduler/observability/progress.hpp"
#include "scheduler/observability/spans.hpp"
#include "core/scheduler/test_access.hpp"
#include "scheduler/service/fan_out_ports.hpp"
#include "service_fixture.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::service {
namespace fan_out_tests {

namespace asio = boost::asio;
namespace obs = observability;
using testing::run_on;
using testing::to_sched;

// Drives the log and span fan-outs of a scheduler service end to end on one io_context, with the
// test playing the workers. ask() hands a request and a oneshot sender to the installed fan-out,
// question() reads the query that reaches a worker, answer() sends a response back over the same
// connection, and wait() turns the loop until the reply fills the slot. The loop turns on the
// test's own thread while a helper or a direct poll() runs it, so the test decides what happens
// before what. A worker must be registered before ask() if it is to be queried.
struct FanOutCluster {
  // Declared first and so destroyed last: the service, the book and the transport go while the
  // context they run on still exists.
  asio::io_context io;
  comm::TransportPtr transport = comm::ChannelTransport::create();
  StatePtr state = std::make_shared<scheduler::SchedulerState>();
  std::unique_ptr<Scheduler> sched;
  obs::ReportBook book;

  // The deadline ends the wait for workers that stay silent. It is short because a test with a
  // silent worker has to sit through it in real time.
  explicit FanOutCluster(std::chrono::milliseconds deadline = std::chrono::milliseconds(300)) {
    auto r = run_on(io, Scheduler::bind_with_expander(state, transport, "inproc://0", nullptr));
    EXPECT_TRUE(r);
    sched = std::move(*r);
    book = obs::default_report_book();
    auto ports = fan_out_ports(*sched);
    ports.deadline = deadline;
    // Replaces the log and span entries of the default book, so it has to come after the book is
    // filled and before the first ask(). The ports come from the bound service.
    obs::install_fan_outs(book, io.get_executor(), std::move(ports));
  }
  ~FanOutCluster() {
    sched->shutdown();
    // shutdown() alone is not enough: the connection tasks end on the loop, so it is turned until
    // they have, before the members they use are destroyed.
    testing::run_until(io, [&] { return sched->connections()->all_tasks_ended(); });
  }
  comm::CommPtr worker(const std::string& address) {
    auto c = run_on(io, transport->connect(sched->address()));
    EXPECT_TRUE(c);
    EXPECT_TRUE(run_on(io, (*c)->send_batch({testing::reg_worker(address)})));
    // A successful send does not mean that the registration was handled. Waiting for the worker to
    // show up in the model makes sure that a following ask() finds it.
    testing::run_until(io, [&] { return state->model().workers.find(WorkerAddress(address)) != nullptr; });
    return *c;
  }
  // The next message to this worker of type T.
  template <class T>
  T question(const comm::CommPtr& c) {
    // Messages of other types read on the way are thrown away, so a test that needs two kinds must
    // ask for them in the order they arrive.
    for (;;) {
      auto m = run_on(io, c->recv());
      if (!m) {
        ADD_FAILURE() << "worker connection ended";
        return {};
      }
      if (auto* w = std::get_if<envelope::ToWorker>(&m->variant()))
        if (auto* q = std::get_if<T>(&w->msg.variant())) return *q;
    }
  }
  void answer(const comm::CommPtr& c, SchedulerMessage m) {
    EXPECT_TRUE(run_on(io, c->send_batch({to_sched(std::move(m))})));
  }
  // Starts one fan-out request; the reply lands in the returned slot.
  std::shared_ptr<std::optional<obs::Reply>> ask(obs::RequestKind kind, decltype(obs::ObservabilityRequest::query) query) {
    auto [tx, rx] = async::oneshot<obs::Reply>();
    auto out = std::make_shared<std::optional<obs::Reply>>();
    // The coroutine owns the receiver and shares the slot. If the sender is dropped without a
    // reply the slot stays empty, and wait(), which has no time limit, would not return.
    asio::co_spawn(io, [rx = std::move(rx), out]() mutable -> asio::awaitable<void> {
      auto r = co_await rx.recv();
      if (r) *out = std::move(*r);
    }, asio::detached);
    obs::ObservabilityRequest req{kind, {}, 0, std::move(query), std::move(tx)};
    (kind == obs::RequestKind::Logs ? book.logs : book.spans)(std::move(req));
    return out;
  }
  template <class R>
  const R& wait(const std::shared_ptr<std::optional<obs::Reply>>& slot) {
    testing::run_until(io, [&] { return slot->has_value(); });
    // The reference points into the slot, so the caller must keep the slot while using the report.
    // A reply that holds no report, or a report of another type, throws here and fails the test.
    return dynamic_cast<const R&>(*std::get<std::unique_ptr<obs::Report>>(**slot));
  }
};

LogEntry record(uint64_t ns, std::string message, LogSource source) {
  return LogEntry{ns, LogLevel::Info, "t", std::move(message), std::move(source)};
}

TEST(FanOut, NoWorkersAnswersAtOnceFromTheScheduler) {
  FanOutCluster cl;
  writable_model(*cl.state).log_buffer.push(record(5, "own", LogSource::scheduler()));
  auto logs = cl.ask(obs::RequestKind::Logs, obs::LogsQuery{});
  // Nothing to wait for: the reply is there after the first turn of the loop.
  cl.io.poll();
  ASSERT_TRUE(logs->has_value());
  // The slot is already filled, so this wait returns without turning the loop.
  const auto& r = cl.wait<obs::LogsReport>(logs);
  EXPECT_EQ(r.workers_queried, 0u);
  ASSERT_EQ(r.logs.size(), 1u);
  EXPECT_EQ(r.logs[0].message, "own");
  EXPECT_EQ(cl.wait<obs::SpansReport>(cl.ask(obs::RequestKind::Spans, obs::SpansQuery{})).workers_queried, 0u);
}

// Two workers are asked and one answers. The report must still arrive, with that worker's records,
// the scheduler's own, and counts that show who was missing.
TEST(FanOut, SilentWorkerCostsOnlyItsAnswerAndStrayAnswersAreDropped) {
  FanOutCluster cl;
  auto a = cl.worker("w-a");
  auto b = cl.worker("w-b");
  writable_model(*cl.state).log_buffer.push(record(10, "same time", LogSource::scheduler()));
  auto logs = cl.ask(obs::RequestKind::Logs, obs::LogsQuery{});
  auto qa = cl.question<worker_msg::QueryLogs>(a);
  auto qb = cl.question<worker_msg::QueryLogs>(b);
  // One fan-out uses one id for every worker it asks, and answers are matched by it. The stray
  // answer below differs in nothing but that id and its contents.
  EXPECT_EQ(qa.query_id, qb.query_id);
  // The query set no limit, so this is the default sent to workers.
  EXPECT_EQ(qa.limit, 50u);
  // An answer under another id is not counted; w-b never answers.
  cl.answer(a, sched_msg::LogsResponse{qa.query_id + 1000, WorkerAddress("w-a"),
                                       {record(1, "stray", LogSource::worker("w-a"))}, 99});
  cl.answer(a, sched_msg::LogsResponse{qa.query_id, WorkerAddress("w-a"),
                                       {record(10, "worker same time", LogSource::worker("w-a")),
                                        record(20, "later", LogSource::worker("w-a"))},
                                       7});

  // While the fan-out waits for w-b, the handler loop answers another query.
  auto [tx, rx] = obs::request_channel();
  // The handler gets its own copy of the book with the fan-outs installed, and reads the state
  // through the callback on the same loop.
  obs::start_observability_handler(cl.io.get_executor(), std::move(rx),
                                   [&]() -> const scheduler::SchedulerState& { return *cl.state; },
                                   std::make_shared<const obs::ReportBook>(cl.book));
  auto [ptx, prx] = async::oneshot<obs::Reply>();
  std::optional<obs::Reply> progress;
  asio::co_spawn(cl.io, [&, prx = std::move(prx)]() mutable -> asio::awaitable<void> {
    auto r = co_await prx.recv();
    if (r) progress = std::move(*r);
  }, asio::detached);
  ASSERT_TRUE(tx.send(obs::ObservabilityRequest{obs::RequestKind::Progress, {}, 0, {}, std::move(ptx)}));
  // Stops at whichever reply comes first, so the two checks after it prove that progress was
  // answered while the log fan-out was still waiting for w-b.
  testing::run_until(cl.io, [&] { return progress.has_value() || logs->has_value(); });
  EXPECT_TRUE(progress.has_value());
  EXPECT_FALSE(logs->has_value());

  const auto& r = cl.wait<obs::LogsReport>(logs);
  EXPECT_EQ(r.workers_queried, 2u);
  EXPECT_EQ(r.workers_responded, 1u);
  // One record in the scheduler's buffer plus the 7 that w-a reported. Had the stray answer been
  // counted, its 99 would make this 107.
  EXPECT_EQ(r.total_in_buffer, 1u + 7u);
  std::vector<std::string> messages;
  for (const auto& e : r.logs) messages.push_back(e.message);
  // Equal times: the worker's record (gathered later) comes first.
  EXPECT_EQ(messages, (std::vector<std::string>{"worker same time", "same time", "later"}));
  // The collection is over: a late answer finds no query and is dropped.
  EXPECT_TRUE(cl.sched->log_waiters()->empty());
  cl.answer(b, sched_msg::LogsResponse{qb.query_id, WorkerAddress("w-b"), {}, 1});
  // A context that ran out of work stays stopped, and poll() would then return without running the
  // late answer's handlers.
  cl.io.restart();
  cl.io.poll();
  EXPECT_TRUE(cl.sched->log_waiters()->empty());
  tx = {};
}

TEST(FanOut, OneWorkerOrSchedulerOnly) {
  FanOutCluster cl;
  auto a = cl.worker("w-a");
  cl.worker("w-b");
  // The second field names the source to ask. w-b is registered too, yet the count of queried
  // workers must be 1.
  auto only = cl.ask(obs::RequestKind::Logs, obs::LogsQuery{{}, std::string("w-a"), {}, {}, {}, {}});
  auto q = cl.question<worker_msg::QueryLogs>(a);
  // An answer without records still counts as a response.
  cl.answer(a, sched_msg::LogsResponse{q.query_id, WorkerAddress("w-a"), {}, 3});
  const auto& r = cl.wait<obs::LogsReport>(only);
  EXPECT_EQ(r.workers_queried, 1u);
  EXPECT_EQ(r.workers_responded, 1u);
  // The name "scheduler" selects the scheduler's own buffer, so no worker is queried.
  auto own = cl.ask(obs::RequestKind::Logs, obs::LogsQuery{{}, std::string("scheduler"), {}, {}, {}, {}});
  EXPECT_EQ(cl.wait<obs::LogsReport>(own).workers_queried, 0u);
  // An address that matches no worker is not an error: the reply is an empty report, and the
  // scheduler's own spans are left out as well.
  auto nobody = cl.ask(obs::RequestKind::Spans, obs::SpansQuery{{}, {}, {}, {}, {}, {}, {}, std::string("w-zzz")});
  const auto& s = cl.wait<obs::SpansReport>(nobody);
  EXPECT_EQ(s.workers_queried, 0u);
  EXPECT_EQ(s.total_in_buffer, 0u);
  EXPECT_TRUE(s.spans.empty());
}

TEST(FanOut, SpansOfTheSameProcessAreListedOnce) {
  FanOutCluster cl;
  auto a = cl.worker("w-a");
  // The span store is shared by the whole process, so what earlier tests left in it is taken out
  // first; otherwise the totals below would be off.
  take_spans();
  enable_tracing(1000);
  SpanEvent own;
  own.span_id = 424242;
  own.name = "scheduler.tick";
  own.start_ns = 100;
  own.end_ns = 150;
  ASSERT_TRUE(record_span(own));
  auto spans = cl.ask(obs::RequestKind::Spans, obs::SpansQuery{std::string("scheduler.tick"), {}, {}, {}, {}, {}, {}, {}});
  auto q = cl.question<worker_msg::QuerySpans>(a);
  EXPECT_EQ(q.filter.limit, 1000u);
  SpanEventWire twin = to_wire(own);  // a worker in this process answers from the same store
  SpanEventWire mine{1, 7, 0, "scheduler.tick", 90, 80, 3, {"k"}, {}};
  cl.answer(a, sched_msg::SpansResponse{q.query_id, WorkerAddress("w-a"), {twin, mine}, 2});
  const auto& r = cl.wait<obs::SpansReport>(spans);
  // Switched off before the fatal check on the next line, so that a failure there does not leave
  // tracing on for later tests.
  disable_tracing();
  ASSERT_EQ(r.spans.size(), 2u);
  EXPECT_EQ(r.spans[0].worker, "w-a");  // starts first
  EXPECT_EQ(r.spans[1].worker, "scheduler");
  EXPECT_EQ(r.spans[1].span.span_id, 424242u);
  EXPECT_EQ(r.workers_responded, 1u);
  // The total adds up what the buffers hold, before duplicates are removed: 1 here and 2 from w-a
  // make 3, while the list has 2 spans because the twin is shown once, under the scheduler.
  EXPECT_EQ(r.total_in_buffer, 1u + 2u);
}

}  // namespace fan_out_tests
}  // namespace molvex::service
