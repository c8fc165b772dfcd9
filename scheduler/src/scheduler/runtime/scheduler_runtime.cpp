#include "scheduler/runtime/scheduler_runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/asyncutil/time.hpp"
#include "core/config/config.hpp"
#include "scheduler/dashboard/update_loop.hpp"
#include "scheduler/service/log_drain.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::service {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Tries each candidate in turn, each attempt with span capture enabled first.
dashboard::StartedDashboard start_dashboard_candidates(std::vector<asio::ip::tcp::endpoint> candidates,
                                                       observability::RequestSender tx,
                                                       std::shared_ptr<const std::map<std::string, std::string>> versions,
                                                       std::shared_ptr<scheduler::LastActive> last_active,
                                                       dashboard::DashboardLimits limits) {
  for (const auto& c : candidates) {
    ::molvex::enable_tracing(config::tracing_capacity());
    dashboard::StartedDashboard d = dashboard::start_dashboard(c, tx, versions, last_active, limits);
    if (d.server) return d;
  }
  return {};
}

dashboard::DashboardLimits dashboard_limits(const scheduler::SchedulerSettings& s) {
  return {s.dashboard_header_timeout, static_cast<size_t>(s.dashboard_max_sessions)};
}

asio::awaitable<void> wait_for_tasks_to_end(const comm::ConnectionManager& connections) {
  co_await async::poll_until([&] { return connections.all_tasks_ended(); }, std::chrono::milliseconds(1), 2000);
}

}  // namespace

asio::awaitable<SchedulerRuntime::Started> SchedulerRuntime::start(StatePtr state, SchedulerRuntimeOptions o) {
  std::unique_ptr<SchedulerRuntime> rt(new SchedulerRuntime());
  rt->state_ = state;
  rt->dashboard_plan_ = std::move(o.dashboard);
  rt->requests_tx_ = std::move(o.requests_tx);
  rt->logs_ = std::move(o.logs);
  // Requests come only from the dashboard; without one the receiver is dropped unanswered.
  if (rt->dashboard_plan_ && o.requests_rx) o.plan.requests = std::move(o.requests_rx);
  auto starting = start_scheduler(std::move(state), std::move(o.plan));
  auto outcome = co_await std::move(starting);
  if (auto* text = std::get_if<std::string>(&outcome)) co_return std::move(*text);
  rt->started_ = std::move(std::get<StartedScheduler>(outcome));
  co_return std::move(rt);
}

SchedulerRuntime::~SchedulerRuntime() {
  log_drain_.cancel();
  started_.log_drain.cancel();
}

asio::awaitable<std::optional<std::string>> SchedulerRuntime::start_dashboard(
    async::BlockingPool& pool, std::function<asio::awaitable<void>()> abandon) {
  auto ex = co_await asio::this_coro::executor;
  if (dashboard_plan_ && requests_tx_) {
    auto starting = async::run_blocking(pool, [candidates = dashboard_plan_->candidates, tx = *requests_tx_,
                                               v = dashboard_plan_->versions, la = service().last_active(),
                                               limits = dashboard_limits(state_->model().settings)] {
      return start_dashboard_candidates(candidates, tx, v, la, limits);
    });
    auto race = std::move(starting) || abandon();
    auto raced = co_await std::move(race);
    if (raced.index() == 0) dashboard_ = std::move(std::get<0>(raced));
    if (dashboard_.server) {
      auto state = state_;
      dashboard::start_dashboard_updates(ex, service().address(), dashboard_.updates,
                                         [state]() -> scheduler::SchedulerState& { return *state; });
      if (logs_) log_drain_ = start_log_drain(ex, std::move(*logs_), state_);
    }
  }
  // The server holds its own clones of the sender; what is left here would only keep the
  // handler waiting, and a capture channel nobody reads would fill up.
  requests_tx_.reset();
  logs_.reset();
  co_return dashboard_.server ? dashboard_.url : std::nullopt;
}

asio::awaitable<void> SchedulerRuntime::close() {
  if (closed_) co_return;
  closed_ = true;
  log_drain_.cancel();
  started_.log_drain.cancel();
  dashboard_.server.reset();
  requests_tx_.reset();
  logs_.reset();
  comm::ConnectionManagerPtr connections = started_.service->connections();
  started_.service.reset();
  // Cancellations are delivered through this loop: the readers must unwind and close their
  // connections before the loop stops. A reader left parked on a stopped loop would be woken
  // later by its peer (an in-process worker closing its end) into a loop that is gone.
  co_await wait_for_tasks_to_end(*connections);
}

}  // namespace molvex::service
