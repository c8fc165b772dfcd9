/*
 * Starts a scheduler and its optional companions from a plan, handing back either the running set
 * or an error text. Binding comes first because the later steps need the service or its state.
 * Once bound, only the extra listener has a failure path here, and it undoes the log drain and the
 * service before returning.
 */
#include "scheduler/service/startup.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/logs/log.hpp"
#include "scheduler/observability/handler.hpp"
#include "scheduler/service/fan_out_ports.hpp"
#include "scheduler/service/log_drain.hpp"
#include "core/types/debug_text.hpp"

namespace molvex::service {

namespace asio = boost::asio;

asio::awaitable<std::variant<StartedScheduler, std::string>> start_scheduler(StatePtr state, StartupPlan plan) {
  auto ex = co_await asio::this_coro::executor;
  // Only the transport, address and expander are moved out of the plan; the steps below use its
  // other members.
  auto bound = co_await Scheduler::bind_with_expander(state, std::move(plan.transport), std::move(plan.address),
                                                      std::move(plan.expander), plan.options);
  if (!bound) {
    std::string text = "Failed to bind scheduler: " + bound.error().debug();
    MOLVEX_ERROR("lifecycle", "{}", text);
    co_return text;
  }
  StartedScheduler started;
  started.service = std::move(*bound);
  Scheduler& s = *started.service;
  started.info = SchedulerStartInfo{s.last_active(), s.n_tasks(), s.total_tasks_seen(), s.n_workers(),
                                    s.worker_count_signal()};

  if (plan.cloud_probe) plan.cloud_probe(ex, state);
  if (plan.dashboard_updates) plan.dashboard_updates(ex, state);
  if (plan.requests) {
    // The lambda owns a copy of the shared pointer, so the reference it returns stays valid for as
    // long as the view exists.
    observability::StateView view = [state]() -> const scheduler::SchedulerState& { return *state; };
    auto book = observability::default_report_book();
    // The fan-outs go in while the book is still mutable; the handler receives it as a shared
    // const object.
    observability::install_fan_outs(book, ex, fan_out_ports(s));
    observability::start_observability_handler(ex, std::move(*plan.requests), std::move(view),
                                               std::make_shared<const observability::ReportBook>(std::move(book)));
  }
  if (plan.logs) started.log_drain = start_log_drain(ex, std::move(*plan.logs), state);
  if (plan.ws_listen) {
    // A copy, because add_listener consumes its argument and the error text below still quotes the
    // plan's address.
    std::string address = plan.ws_listen->address;
    auto ws = co_await s.connections()->add_listener(std::move(plan.ws_listen->transport), std::move(address));
    if (!ws) {
      std::string text = "ws_listen_address " + debug_quoted(plan.ws_listen->address) + ": " + ws.error().debug();
      MOLVEX_ERROR("lifecycle", "{}", text);
      started.log_drain.cancel();
      s.shutdown();
      co_return text;
    }
    started.ws_address = std::move(*ws);
  }
  co_return started;
}

}  // namespace molvex::service
