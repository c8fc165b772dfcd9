#include "scheduler/observability/handler.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "scheduler/observability/backlog.hpp"
#include "scheduler/observability/cluster.hpp"
#include "scheduler/observability/erred.hpp"
#include "scheduler/observability/events.hpp"
#include "scheduler/observability/graph.hpp"
#include "scheduler/observability/progress.hpp"
#include "scheduler/observability/prometheus.hpp"
#include "scheduler/observability/task_detail.hpp"
#include "scheduler/observability/tasks.hpp"
#include "scheduler/observability/transfers.hpp"
#include "scheduler/observability/workers.hpp"
#include "core/scheduler/reports.hpp"

namespace molvex::observability {

namespace asio = boost::asio;

ReportBook default_report_book() {
  ReportBook book;
  book.inline_reports[static_cast<size_t>(RequestKind::Cluster)] =
      [](const SchedulerState& s, const ObservabilityRequest&) -> Reply { return compute_cluster(s); };
  book.inline_reports[static_cast<size_t>(RequestKind::Progress)] =
      [](const SchedulerState& s, const ObservabilityRequest&) -> Reply { return compute_progress(s); };
  book.inline_reports[static_cast<size_t>(RequestKind::AdaptiveTarget)] =
      [](const SchedulerState& s, const ObservabilityRequest&) -> Reply { return scheduler::adaptive_target(s); };
  // One layout shared by every Graph page of this scheduler: the reports run on its thread.
  book.inline_reports[static_cast<size_t>(RequestKind::Graph)] =
      [cache = std::make_shared<GraphCache>()](const SchedulerState& s, const ObservabilityRequest&) -> Reply {
    return compute_graph(s, *cache);
  };
  // Likewise one buffer of transitions read from the log, which every Graph page follows.
  book.inline_reports[static_cast<size_t>(RequestKind::GraphTransitions)] =
      [cache = std::make_shared<TransitionsCache>()](const SchedulerState& s, const ObservabilityRequest& r) -> Reply {
    const auto* q = std::get_if<GraphTransitionsQuery>(&r.query);
    return compute_graph_transitions(s, q ? q->since : std::nullopt, *cache);
  };
  book.inline_reports[static_cast<size_t>(RequestKind::Tasks)] =
      [](const SchedulerState& s, const ObservabilityRequest& r) -> Reply {
    const auto* q = std::get_if<TasksQuery>(&r.query);
    return compute_tasks(s, q ? *q : TasksQuery{});
  };
  book.inline_reports[static_cast<size_t>(RequestKind::Dependencies)] =
      [](const SchedulerState& s, const ObservabilityRequest& r) -> Reply {
    if (auto report = compute_task_dependencies(s, r.key, r.limit)) return report;
    return std::monostate{};
  };
  book.inline_reports[static_cast<size_t>(RequestKind::Dependents)] =
      [](const SchedulerState& s, const ObservabilityRequest& r) -> Reply {
    if (auto report = compute_task_dependents(s, r.key, r.limit)) return report;
    return std::monostate{};
  };
  book.inline_reports[static_cast<size_t>(RequestKind::PrometheusMetrics)] =
      [](const SchedulerState& s, const ObservabilityRequest&) -> Reply { return compute_prometheus_metrics(s); };
  book.inline_reports[static_cast<size_t>(RequestKind::Erred)] =
      [](const SchedulerState& s, const ObservabilityRequest& r) -> Reply { return compute_erred(s, r.limit); };
  book.inline_reports[static_cast<size_t>(RequestKind::Workers)] =
      [](const SchedulerState& s, const ObservabilityRequest&) -> Reply { return compute_workers(s); };
  book.inline_reports[static_cast<size_t>(RequestKind::WorkerDetail)] =
      [](const SchedulerState& s, const ObservabilityRequest& r) -> Reply {
    if (auto report = compute_worker_detail(s, r.key, r.limit)) return report;
    return std::monostate{};
  };
  book.inline_reports[static_cast<size_t>(RequestKind::TaskDetail)] =
      [](const SchedulerState& s, const ObservabilityRequest& r) -> Reply {
    if (auto report = compute_task_detail(s, r.key)) return report;
    return std::monostate{};
  };
  book.inline_reports[static_cast<size_t>(RequestKind::Story)] =
      [](const SchedulerState& s, const ObservabilityRequest& r) -> Reply { return compute_story(s, r.key); };
  book.inline_reports[static_cast<size_t>(RequestKind::Events)] =
      [](const SchedulerState& s, const ObservabilityRequest& r) -> Reply {
    const auto* q = std::get_if<EventsQuery>(&r.query);
    return compute_events(s, q ? *q : EventsQuery{});
  };
  book.inline_reports[static_cast<size_t>(RequestKind::Queued)] =
      [](const SchedulerState& s, const ObservabilityRequest& r) -> Reply { return compute_queued(s, r.limit); };
  book.inline_reports[static_cast<size_t>(RequestKind::Blocked)] =
      [](const SchedulerState& s, const ObservabilityRequest& r) -> Reply { return compute_blocked(s, r.limit); };
  book.inline_reports[static_cast<size_t>(RequestKind::Transfers)] =
      [](const SchedulerState& s, const ObservabilityRequest& r) -> Reply { return compute_transfers(s, r.limit); };
  book.inline_reports[static_cast<size_t>(RequestKind::TransferPrefixes)] =
      [](const SchedulerState& s, const ObservabilityRequest&) -> Reply { return compute_transfer_prefixes(s); };
  book.inline_reports[static_cast<size_t>(RequestKind::CompressionPrefixes)] =
      [](const SchedulerState& s, const ObservabilityRequest&) -> Reply { return compute_compression_prefixes(s); };
  return book;
}

namespace {

void answer(ObservabilityRequest& req, const StateView& state, const ReportBook& book) {
  if (req.kind == RequestKind::Logs || req.kind == RequestKind::Spans) {
    const auto& fan_out = req.kind == RequestKind::Logs ? book.logs : book.spans;
    if (fan_out) fan_out(std::move(req));
    return;
  }
  const auto& compute = book.inline_reports[static_cast<size_t>(req.kind)];
  if (!compute) return;
  Reply reply;
  try {
    reply = compute(state(), req);
  } catch (const std::exception&) {
    // A report that could not be built (memory) leaves this one query unanswered (503);
    // the loop and the scheduler go on.
    return;
  }
  // A receiver that went away makes the send fail; the report is simply dropped.
  req.reply.send(std::move(reply));
}

asio::awaitable<void> handler_loop(std::shared_ptr<RequestReceiver> rx, StateView state,
                                   std::shared_ptr<const ReportBook> book) {
  for (;;) {
    std::optional<ObservabilityRequest> req = co_await rx->recv();
    if (!req) co_return;
    answer(*req, state, *book);
    req.reset();
    // One request per turn: a burst of queries never starves the scheduler's other tasks.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// A task parked on the request channel is not owned by its runtime: destroying the runtime
// would leave it parked with a handle to the freed runtime, and the next sender to close or
// send would wake it onto that. This service of the runtime cancels every handler task when
// the runtime shuts down, while posting to it is still allowed; the task's frame is then
// destroyed with the runtime's queue, dropping the receiver and every queued request.
class HandlerStopper final : public asio::execution_context::service {
 public:
  using key_type = HandlerStopper;
  static inline asio::execution_context::id id;
  explicit HandlerStopper(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(std::weak_ptr<RequestReceiver> rx) {
    std::lock_guard l(m_);
    std::erase_if(receivers_, [](const auto& w) { return w.expired(); });
    receivers_.push_back(std::move(rx));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<RequestReceiver>> all;
    {
      std::lock_guard l(m_);
      all.swap(receivers_);
    }
    for (auto& w : all)
      if (auto rx = w.lock()) rx->shutdown();
  }
  std::mutex m_;
  std::vector<std::weak_ptr<RequestReceiver>> receivers_;
};

}  // namespace

void start_observability_handler(const asio::any_io_executor& executor, RequestReceiver receiver, StateView state,
                                 std::shared_ptr<const ReportBook> book) {
  auto rx = std::make_shared<RequestReceiver>(std::move(receiver));
  asio::use_service<HandlerStopper>(asio::query(executor, asio::execution::context)).add(rx);
  asio::co_spawn(executor, handler_loop(std::move(rx), std::move(state), std::move(book)), asio::detached);
}

}  // namespace molvex::observability
