// Bringing one scheduler up on its thread, in a fixed order: the service itself (its accept
// loop, send-failure handler and tick), then the cloud probe, the dashboard updates, the
// observability query handler, the log drain and, when asked for, a WebSocket listener.
// The scheduler thread's body calls this inside its single-threaded loop, after pinning
// itself (pin_event_loop_thread) and installing the log capture layer whose receiving side
// it hands over here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/logs/capture.hpp"
#include "scheduler/observability/request.hpp"
#include "scheduler/service/service.hpp"

namespace molvex::service {

// The counters the Python side reads from its own threads.
struct SchedulerStartInfo {
  std::shared_ptr<scheduler::LastActive> last_active;
  std::shared_ptr<std::atomic<uint64_t>> n_tasks;
  std::shared_ptr<std::atomic<uint64_t>> total_tasks_seen;
  std::shared_ptr<std::atomic<uint64_t>> n_workers;
  std::shared_ptr<scheduler::WorkerCountSignal> worker_count_signal;
};

struct StartupPlan {
  comm::TransportPtr transport;
  std::string address;
  ExpanderPtr expander;  // may be null
  ServiceOptions options;
  // Tasks of neighbouring subsystems, started right after the service in this order; empty:
  // not started.
  std::function<void(const boost::asio::any_io_executor&, const StatePtr&)> cloud_probe;
  std::function<void(const boost::asio::any_io_executor&, const StatePtr&)> dashboard_updates;
  // The query API's request channel (none: no query API).
  std::optional<observability::RequestReceiver> requests;
  // The receiving side of the scheduler thread's log capture channel (none: no drain).
  std::optional<logs::LogReceiver> logs;
  // A further listener on the same service, e.g. "ws://host:port".
  struct ExtraListener {
    comm::TransportPtr transport;
    std::string address;
  };
  std::optional<ExtraListener> ws_listen;
};

struct StartedScheduler {
  std::unique_ptr<Scheduler> service;
  SchedulerStartInfo info;
  std::optional<std::string> ws_address;  // the WebSocket listener's bound address
  async::TaskHandle log_drain;
};

// The running scheduler, or the error text for the Python constructor: "Failed to bind
// scheduler: <error>" (nothing was started) or "ws_listen_address \"<address>\": <error>"
// (the service is shut down again).
boost::asio::awaitable<std::variant<StartedScheduler, std::string>> start_scheduler(StatePtr state, StartupPlan plan);

}  // namespace molvex::service
