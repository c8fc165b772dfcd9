/*
 * Fills a set of ports with closures over the shared handles of a running scheduler, so that a
 * query can read the state, send to a worker and reach the tables of waiting queries.
 */
#include "scheduler/service/fan_out_ports.hpp"

namespace molvex::service {

observability::FanOutPorts fan_out_ports(const Scheduler& scheduler) {
  observability::FanOutPorts ports;
  ports.state = [state = scheduler.state()]() -> const scheduler::SchedulerState& { return *state; };
  ports.send = [connections = scheduler.connections()](std::string address,
                                                       WorkerMessage msg) -> boost::asio::awaitable<bool> {
    Message envelope = envelope::ToWorker{WorkerAddress(address), std::move(msg)};
    auto sent = co_await connections->send(address, std::move(envelope));
    // The caller learns only whether the send worked; the error itself is dropped.
    co_return bool(sent);
  };
  ports.pending_logs = scheduler.log_waiters();
  ports.pending_spans = scheduler.span_waiters();
  return ports;
}

}  // namespace molvex::service
