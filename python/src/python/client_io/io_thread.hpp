// The client's IO thread: connects with a time-out, registers, then runs the receiver,
// the sender and (for the process's telemetry owner) the 100 ms telemetry forwarder until
// the connection fails or the client shuts it down.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/asyncutil/channel.hpp"
#include "python/client_io/shared_state.hpp"
#include "comm/comm/comm.hpp"

namespace molvex::client_io {

// Runs one telemetry flush: queues a ClientTelemetry through `send` when there is
// anything to forward; `samples` is emptied.
using TelemetryFlush = std::function<void(const std::function<bool(Message)>& send, std::vector<ClientMetricsPoint>& samples)>;

struct IoInputs {
  std::string address;
  std::chrono::nanoseconds connect_timeout{};
  double connect_timeout_secs = 0.0;
  comm::TransportPtr transport;
  SharedPtr shared;
  async::Receiver<Message> outbound;
  // A sending end for the telemetry forwarder.
  async::Sender<Message> spare;
  // A value or the sender's end both mean: stop.
  std::optional<async::OneShotReceiver<bool>> shutdown;
  bool telemetry_owner = false;
  // Called once on the IO thread: nullopt once registered, else the failure text.
  std::function<void(std::optional<std::string>)> on_ready;
  TelemetryFlush telemetry_flush;
  // Interval of the telemetry forwarder (tests shorten it).
  std::chrono::nanoseconds telemetry_period = std::chrono::milliseconds(100);
  // Set last on the IO thread, once nothing of it runs any more (optional).
  std::shared_ptr<std::atomic<bool>> thread_ended;
};

// "5", "0.5", "2.5": the shortest text that reads back as `v`, without a zero fraction.
std::string shortest_decimal(double v);

// Starts the IO thread; std::system_error when the system refuses a thread.
std::thread start_io_thread(IoInputs inputs);

}  // namespace molvex::client_io
