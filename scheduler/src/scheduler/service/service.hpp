// One running scheduler service: built on the scheduler thread by bind_with_expander, which
// wires the outbound senders, the batch handler and the listener together and starts the
// accept loop, the send-failure handler and the one-second tick, in that order.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "scheduler/service/batch_handler.hpp"
#include "scheduler/summary/console_jobs.hpp"

namespace molvex::service {

struct ServiceOptions {
  // None: the worker send time-out of the scheduler's settings and the default client queue.
  std::optional<SenderOptions> senders;
  // The tick's period; tests shorten it.
  std::chrono::nanoseconds tick_period = std::chrono::seconds(1);
  // The console jobs' plan, should this scheduler be the first of its process.
  summary::ConsolePlan console = summary::console_plan_from_env();
};

class Scheduler {
 public:
  // The record, or the listener's CommError unchanged (nothing is left running then).
  static boost::asio::awaitable<comm::CommResult<std::unique_ptr<Scheduler>>> bind_with_expander(
      StatePtr state, comm::TransportPtr transport, std::string address, ExpanderPtr expander,
      ServiceOptions options = {});

  const StatePtr& state() const noexcept { return state_; }
  const ConnectionManagerPtr& connections() const noexcept { return connections_; }
  const LogWaitersPtr& log_waiters() const noexcept { return log_waiters_; }
  const SpanWaitersPtr& span_waiters() const noexcept { return span_waiters_; }
  const std::string& address() const noexcept { return connections_->address(); }

  // Handles to the counters other threads read; each a new handle to the same object.
  std::shared_ptr<scheduler::LastActive> last_active() const { return state_->model().last_active; }
  std::shared_ptr<std::atomic<uint64_t>> n_tasks() const { return state_->model().n_tasks; }
  std::shared_ptr<std::atomic<uint64_t>> total_tasks_seen() const { return state_->model().total_tasks_seen; }
  std::shared_ptr<std::atomic<uint64_t>> n_workers() const { return state_->model().n_workers; }
  std::shared_ptr<scheduler::WorkerCountSignal> worker_count_signal() const { return state_->model().worker_count_signal; }

  // Stops the accept loops and readers, and lets go of the console jobs (the last scheduler
  // joins their thread); the tick and the send-failure handler end once the service's
  // handles are gone.
  void shutdown();
  ~Scheduler();

  Scheduler(StatePtr state, ConnectionManagerPtr connections, LogWaitersPtr logs, SpanWaitersPtr spans)
      : state_(std::move(state)),
        connections_(std::move(connections)),
        log_waiters_(std::move(logs)),
        span_waiters_(std::move(spans)) {}

 private:
  StatePtr state_;
  ConnectionManagerPtr connections_;
  LogWaitersPtr log_waiters_;
  SpanWaitersPtr span_waiters_;
  std::vector<async::TaskHandle> background_;
  // The process's console jobs run while any scheduler holds them.
  summary::ConsoleHold console_;
};

// One failed worker send: removes the worker unless it has reconnected (or left) since.
void handle_send_failure(const SendFailure& failure, scheduler::SchedulerState& st, const PeerSendersPtr& senders,
                         const ConnectionManagerPtr& connections);

}  // namespace molvex::service
