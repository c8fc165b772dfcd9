/*
 * Answers log and span requests by asking workers and combining what comes back before a deadline.
 * install_fan_outs sets two handlers that each start a detached coroutine per request. Both
 * coroutines choose workers from the state, pass through ask_workers, which registers a channel
 * under a fresh query id, and send a single reply at the end. Log answers are added to a report
 * that starts with the scheduler's own logs; span answers are merged on a blocking pool. A missing
 * answer shortens the result but does not hold back the reply.
 */
#include "scheduler/observability/fan_out.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/asyncutil/blocking.hpp"
#include "core/logs/log.hpp"
#include "scheduler/observability/cluster.hpp"
#include "scheduler/observability/logs.hpp"
#include "scheduler/observability/spans.hpp"

namespace molvex::observability {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

#define LOGS_TARGET "molvex_scheduler::observability::logs"
#define SPANS_TARGET "molvex_scheduler::observability::spans"

// Query ids, one sequence per kind; the first id is 1.
std::atomic<uint64_t> g_log_queries{1};
// The sequences may overlap, since log and span queries are kept in separate pending tables.
std::atomic<uint64_t> g_span_queries{1};

// The debug lines of each kind (log call sites need literal targets).
template <class Item>
void note_sent(size_t n) {
  // The item type picks the branch at compile time, so a new kind of item would fall into the span
  // branch.
  if constexpr (std::is_same_v<Item, LogEntry>)
    MOLVEX_DEBUG(LOGS_TARGET, "Sent QueryLogs to {} workers", n);
  else
    MOLVEX_DEBUG(SPANS_TARGET, "Sent QuerySpans to {} workers", n);
}
template <class Item>
void note_timed_out() {
  if constexpr (std::is_same_v<Item, LogEntry>)
    MOLVEX_DEBUG(LOGS_TARGET, "Log query timed out, returning partial results");
  else
    MOLVEX_DEBUG(SPANS_TARGET, "Span query timed out, returning partial results");
}

// Asks every worker of `workers` with make(query id) and gathers the answers that carry this
// query's id, until each worker answered, the answer channel closed, or the deadline (which
// covers the sends too) passed. Failed sends are not retried; the worker simply does not
// answer.
template <class Item, class MakeQuestion>
asio::awaitable<std::vector<WorkerAnswer<Item>>> ask_workers(const FanOutPorts& ports, PendingQueries<Item>& pending,
                                                             std::atomic<uint64_t>& ids,
                                                             const std::vector<std::string>& workers,
                                                             MakeQuestion make) {
  // Relaxed order is enough, as only the uniqueness of the id matters.
  const uint64_t id = ids.fetch_add(1, std::memory_order_relaxed);
  auto [tx, rx] = async::channel<WorkerAnswer<Item>>();
  // Registered before the first send, so even an immediate answer finds its entry.
  pending.insert_or_assign(id, std::move(tx));
  std::vector<WorkerAnswer<Item>> got;
  // The lambda captures by reference and its coroutine reads those captures after each suspension,
  // so the lambda must stay a named local that outlives the race.
  auto sends_and_answers = [&]() -> asio::awaitable<void> {
    for (const auto& w : workers) {
      WorkerMessage question = make(id);
      std::string address = w;
      // The result is ignored. If one of three workers cannot be reached, got stops at two and the
      // deadline ends the wait.
      co_await ports.send(std::move(address), std::move(question));
    }
    note_sent<Item>(workers.size());
    while (got.size() < workers.size()) {
      std::optional<WorkerAnswer<Item>> answer = co_await rx.recv();
      if (!answer) co_return;
      if (answer->query_id != id) continue;
      got.push_back(std::move(*answer));
    }
  };
  // Created before the sends start, so a slow send uses up the same time budget.
  asio::steady_timer deadline(co_await asio::this_coro::executor, ports.deadline);
  // The first side to finish cancels the other. Answers already in got survive because it is
  // declared outside the cancelled coroutine.
  auto race = sends_and_answers() || deadline.async_wait(asio::use_awaitable);
  auto winner = co_await std::move(race);
  // Index 1 is the timer, the right-hand operand of the race.
  if (winner.index() == 1) note_timed_out<Item>();
  // Later answers find no entry and are dropped by the batch handler.
  pending.erase(id);
  co_return got;
}

// Takes ports and req by value: the coroutine outlives the call that started it, and its copy of
// the shared pointers keeps the pending tables alive while it is suspended.
asio::awaitable<void> run_logs(FanOutPorts ports, ObservabilityRequest req) {
  const auto* q = std::get_if<LogsQuery>(&req.query);
  LogsPlan plan(q ? *q : LogsQuery{});
  auto report = scheduler_logs(ports.state(), plan);
  // The worker list is held by value, so it does not depend on the state staying the same across
  // the wait below.
  const auto workers = plan.workers(ports.state());
  report->workers_queried = workers.size();
  // With no workers chosen or no pending table, the report holds just the scheduler's own logs.
  if (!workers.empty() && ports.pending_logs) {
    auto answers = co_await ask_workers<LogEntry>(
        ports, *ports.pending_logs, g_log_queries, workers,
        [&plan](uint64_t id) { return WorkerMessage(plan.question(id)); });
    for (auto& a : answers) add_worker_logs(*report, std::move(a.items), a.total_in_buffer);
  }
  // Runs after the last answer is added, so it sees the scheduler's and the workers' entries
  // together.
  finish_logs(*report, plan);
  req.reply.send(Reply(std::move(report)));
}

asio::awaitable<void> run_spans(FanOutPorts ports, ObservabilityRequest req) {
  const auto* q = std::get_if<SpansQuery>(&req.query);
  SpansPlan plan(q ? *q : SpansQuery{});
  auto report = std::make_unique<SpansReport>();
  report->timestamp_ms = report_timestamp_ms();
  const auto workers = plan.workers(ports.state());
  report->workers_queried = workers.size();
  std::vector<SpanRow> gathered;
  uint64_t workers_total = 0;
  if (!workers.empty() && ports.pending_spans) {
    auto answers = co_await ask_workers<SpanEventWire>(
        ports, *ports.pending_spans, g_span_queries, workers,
        [&plan](uint64_t id) { return WorkerMessage(worker_msg::QuerySpans{id, plan.filter}); });
    for (auto& a : answers) {
      // Each span is paired with its worker's address here, because the merged list no longer
      // shows which answer it came from.
      for (auto& s : a.items) gathered.push_back(SpanRow{std::move(s), std::string(a.worker.view())});
      workers_total += a.total_in_buffer;
      ++report->workers_responded;
    }
  }
  // The merge copies and sorts up to limit spans per process: off the scheduler thread.
  auto merge = [plan, gathered = std::move(gathered), workers_total]() mutable {
    // The job owns its plan and spans and fills a local report, so the pool thread does not touch
    // the one kept by the coroutine.
    SpansReport part;
    merge_spans(part, plan, std::move(gathered), workers_total);
    return std::make_pair(std::move(part.spans), part.total_in_buffer);
  };
  try {
    auto& pool = ports.pool ? *ports.pool : async::blocking_pool_of(co_await asio::this_coro::executor);
    auto merged = co_await async::run_blocking(pool, std::move(merge));
    report->spans = std::move(merged.first);
    report->total_in_buffer = merged.second;
  } catch (const std::exception& e) {
    MOLVEX_WARN(SPANS_TARGET, "span report processing task failed: {}", e.what());
    // The reply is still sent after a failed merge, with no spans and a zero total, while the
    // queried and responded counts stay.
    report->spans.clear();
    report->total_in_buffer = 0;
  }
  req.reply.send(Reply(std::move(report)));
}

}  // namespace

void install_fan_outs(ReportBook& book, asio::any_io_executor executor, FanOutPorts ports) {
  // Both handlers share one immutable set of ports, and each request copies it into its own
  // coroutine.
  auto shared = std::make_shared<const FanOutPorts>(std::move(ports));
  book.logs = [executor, shared](ObservabilityRequest req) {
    asio::co_spawn(executor, run_logs(*shared, std::move(req)), asio::detached);
  };
  book.spans = [executor, shared](ObservabilityRequest req) {
    asio::co_spawn(executor, run_spans(*shared, std::move(req)), asio::detached);
  };
}

}  // namespace molvex::observability
