// The async runtime a worker's host thread owns: an io_context run by a fixed number of
// threads it starts itself (of which one is inside the context unless a handler is held up:
// parking_runners.hpp), so that it can route their log events to a capture layer once
// one exists, and the blocking pool of that io_context; shutting down stops and joins
// every one of them.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "async/asyncutil/parking_runners.hpp"
#include "core/logs/capture.hpp"
#include "core/sampler/node_threads.hpp"

namespace molvex::pyhost {

class HostRuntime {
 public:
  explicit HostRuntime(size_t threads);
  ~HostRuntime();  // shutdown()
  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;

  boost::asio::io_context& context() noexcept { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // The worker's threads: this runtime's, its blocking pool's and the creating thread;
  // the host adds its executor threads.
  const std::shared_ptr<NodeThreads>& own_threads() const noexcept { return own_threads_; }

  // From now on every runtime thread routes its events to `layer` (an idle thread picks it
  // up at once, a busy one after the handler it is running).
  void capture_logs(std::shared_ptr<logs::LogCaptureLayer> layer);

  // Stops the runtime and joins its threads, then runs the blocking jobs still queued and
  // joins the pool's threads; handlers still queued are destroyed with the io_context.
  // Idempotent.
  void shutdown();

 private:
  void thread_main();

  std::shared_ptr<NodeThreads> own_threads_ = std::make_shared<NodeThreads>();
  boost::asio::io_context io_;
  async::ParkingRunners runners_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::mutex m_;
  std::shared_ptr<logs::LogCaptureLayer> layer_;
  std::vector<std::thread> threads_;
};

}  // namespace molvex::pyhost
