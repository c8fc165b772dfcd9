#include "python/worker/host_runtime.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "async/asyncutil/blocking.hpp"
#include "async/asyncutil/thread_name.hpp"
#include "python/execution/execute.hpp"
#include "core/logs/log.hpp"
#include "python/module/interpreter_gate.hpp"

namespace molvex::pyhost {

namespace {

// A Python thread state kept for the life of a runtime thread, as each executor thread
// keeps one: the value callbacks that run here (a value pickled for a client, a scattered
// value unpickled) take the interpreter lock per value, and on a native thread without a
// state of its own each take made a thread state and its release destroyed it again.
class KeptThreadState {
 public:
  KeptThreadState() {
    py::InterpreterUse use;
    if (use) scope_ = std::make_unique<execution::ExecutorThreadScope>();
  }
  ~KeptThreadState() {
    if (!scope_) return;
    py::InterpreterUse use;
    // Past the gate the interpreter is going away: the state goes with it.
    if (use)
      scope_.reset();
    else
      (void)scope_.release();
  }
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;

 private:
  std::unique_ptr<execution::ExecutorThreadScope> scope_;
};

}  // namespace

HostRuntime::HostRuntime(size_t threads) : runners_(io_, threads), work_(boost::asio::make_work_guard(io_)) {
  NodeThreads::join_for_life(own_threads_);
  async::install_blocking_pool(io_, std::max<size_t>(4, std::thread::hardware_concurrency()),
                               [t = own_threads_] { NodeThreads::join_for_life(t); }, "mvx-worker-blk");
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this] {
      NodeThreads::join_for_life(own_threads_);
      async::name_this_thread("mvx-worker-io");
      async::BlockingPool::bind_current_thread(&async::blocking_pool_of(io_));
      KeptThreadState python_state;
      thread_main();
    });
}

HostRuntime::~HostRuntime() { shutdown(); }

void HostRuntime::thread_main() {
  std::shared_ptr<logs::LogCaptureLayer> taken;
  std::optional<logs::ThreadCaptureScope> scope;
  runners_.run_thread([&] {
    std::shared_ptr<logs::LogCaptureLayer> layer;
    {
      std::lock_guard l(m_);
      layer = layer_;
    }
    if (!layer || layer == taken) return;
    scope.reset();
    scope.emplace(layer);
    taken = std::move(layer);
  });
}

void HostRuntime::capture_logs(std::shared_ptr<logs::LogCaptureLayer> layer) {
  {
    std::lock_guard l(m_);
    layer_ = std::move(layer);
  }
  // Threads inside take the layer after the handler they are running (one waiting for work
  // is woken for it); parked threads take it when they are let in.
  runners_.ask_to_come_in_again();
  for (size_t i = 0; i < threads_.size(); ++i) boost::asio::post(io_, [] {});
}

void HostRuntime::shutdown() {
  work_.reset();
  io_.stop();
  runners_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  // Its jobs post their wake-ups to the loop: joined while the loop exists.
  async::shutdown_blocking_pool(io_);
}

}  // namespace molvex::pyhost
