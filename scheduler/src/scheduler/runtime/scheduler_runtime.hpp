// A scheduler assembled and taken down in one place: the service (listeners, connections,
// tick), the dashboard with its update loop, the query API's request channel and the log
// drain. Every host brings its scheduler up through this: the Python host and the C++
// cluster tests alike.
//
// On the scheduler's single-threaded loop: `start` (the service, or the error text), then
// optionally `start_dashboard`, then the host serves until it stops, then `close`, which
// stops what the runtime owns in one order: the log drains, the dashboard (its thread
// joined), the service's listeners and connections, and last waits until the connection
// tasks have unwound on the loop.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "async/asyncutil/blocking.hpp"
#include "async/asyncutil/cancel.hpp"
#include "scheduler/dashboard/host.hpp"
#include "core/logs/capture.hpp"
#include "scheduler/observability/request.hpp"
#include "scheduler/service/startup.hpp"

namespace molvex::service {

struct DashboardPlan {
  // Tried in turn until one binds.
  std::vector<boost::asio::ip::tcp::endpoint> candidates;
  std::shared_ptr<const std::map<std::string, std::string>> versions;
};

struct SchedulerRuntimeOptions {
  // The service: transport, address, expander, WebSocket listener. Its `requests` and
  // `logs` are filled here from the fields below.
  StartupPlan plan;
  // None: no dashboard, and then no query API and no log drain either.
  std::optional<DashboardPlan> dashboard;
  // The query API's channel (observability::request_channel()).
  std::optional<observability::RequestSender> requests_tx;
  std::optional<observability::RequestReceiver> requests_rx;
  // The receiving side of the scheduler thread's log capture channel.
  std::optional<logs::LogReceiver> logs;
};

class SchedulerRuntime {
 public:
  using Started = std::variant<std::unique_ptr<SchedulerRuntime>, std::string>;
  // The running service, or the error text of start_scheduler.
  static boost::asio::awaitable<Started> start(StatePtr state, SchedulerRuntimeOptions options);

  ~SchedulerRuntime();
  SchedulerRuntime(const SchedulerRuntime&) = delete;
  SchedulerRuntime& operator=(const SchedulerRuntime&) = delete;

  // Binds the dashboard off the loop, on `pool`, so that peers are served meanwhile, and
  // starts its update loop and the log drain. Gives up when `abandon` completes first (the
  // abandoned server stops as it is dropped). Without a dashboard plan, or when no candidate
  // binds, the request channel and the log receiver are let go (queries end, captured
  // records drop at once). The dashboard's URL, when one runs.
  boost::asio::awaitable<std::optional<std::string>> start_dashboard(async::BlockingPool& pool,
                                                                      std::function<boost::asio::awaitable<void>()> abandon);

  Scheduler& service() { return *started_.service; }
  const SchedulerStartInfo& info() const { return started_.info; }
  const std::optional<std::string>& ws_address() const { return started_.ws_address; }
  const StatePtr& state() const { return state_; }

  // Stops everything the runtime owns, in the order above. A connection task that ignores
  // its cancellation is left to the loop after 2 s.
  boost::asio::awaitable<void> close();

 private:
  SchedulerRuntime() = default;
  StatePtr state_;
  StartedScheduler started_;
  std::optional<DashboardPlan> dashboard_plan_;
  std::optional<observability::RequestSender> requests_tx_;
  std::optional<logs::LogReceiver> logs_;
  dashboard::StartedDashboard dashboard_;
  async::TaskHandle log_drain_;
  bool closed_ = false;
};

}  // namespace molvex::service
