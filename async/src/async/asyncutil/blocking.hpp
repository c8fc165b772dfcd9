// A pool of plain threads for work that must not occupy an async runtime thread
// (compression, decompression, file I/O), awaited from coroutines.
//
// Every async runtime (a node's io_context, a test's loop) has a pool of its own, made at
// its first use and joined when the runtime shuts it down or is destroyed: a node's
// blocking work never outlives the node.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/asyncutil/park.hpp"

namespace molvex::async {

// The failure of a task run on the pool: its own exception's text, or a note that the
// pool dropped it unrun.
class BlockingTaskError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BlockingPool {
 public:
  // Eager: every thread starts now. OnDemand: a thread starts when a job is queued and no
  // thread is free, up to `threads`; an idle runtime then holds none.
  enum class Start { Eager, OnDemand };
  // `on_thread_start` runs first on every pool thread (CPU affinity, log capture, ...); the
  // threads carry `name` (at most 15 bytes are kept).
  explicit BlockingPool(size_t threads, std::function<void()> on_thread_start = {},
                        std::string name = "mvx-blocking", Start start = Start::Eager);
  ~BlockingPool();  // shutdown()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job; false when the pool is shutting down (the job is dropped unrun).
  bool post(std::packaged_task<void()> job);
  // The most threads the pool runs.
  size_t size() const { return max_threads_; }
  // Threads started so far.
  size_t started() const;

  // Refuses new jobs, runs what is queued, then joins every thread. Idempotent.
  void shutdown();

  // The pool the calling thread works for: its own threads, and the threads of a runtime
  // bound to it; none elsewhere. For work a node starts from code that does not know the
  // node (a process-wide measurement begun by whoever first needs it).
  static BlockingPool* current();
  // Binds the calling thread (an io thread of the pool's runtime) for current().
  static void bind_current_thread(BlockingPool* pool);

 private:
  bool start_thread();  // with m_ held
  void run();
  const size_t max_threads_;
  const std::function<void()> on_thread_start_;
  const std::string name_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> jobs_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The pool of the runtime `ctx`: the one installed, else one made now with the default
// size (at least 4, or one per processor), its threads started on demand.
BlockingPool& blocking_pool_of(boost::asio::execution_context& ctx);
BlockingPool& blocking_pool_of(const boost::asio::any_io_executor& ex);
// Gives `ctx` a pool of these settings before its first use; false when it has one already.
bool install_blocking_pool(boost::asio::execution_context& ctx, size_t threads, std::function<void()> on_thread_start,
                           std::string name, BlockingPool::Start start = BlockingPool::Start::OnDemand);
// Shuts the pool of `ctx` down (if it has one) and joins its threads; the runtime's
// destruction does so too. For an owner that stops its runtime in a set order.
void shutdown_blocking_pool(boost::asio::execution_context& ctx);

namespace detail {
template <class R>
struct BlockingCall {
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  std::string error;
  bool failed = false;
  Parker done;
};
}  // namespace detail

// Runs `f` on `pool` and resumes with its result. A throwing `f` (or a pool that drops the
// job) makes this throw BlockingTaskError with the exception's text. Cancelling the awaiting
// coroutine abandons the result; the job itself always runs to its end.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool& pool, F f) {
  using R = std::invoke_result_t<F>;
  auto call = std::make_shared<detail::BlockingCall<R>>();
  std::packaged_task<void()> job([call, f = std::move(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
      } else {
        call->value.emplace(f());
      }
    } catch (const std::exception& e) {
      call->failed = true;
      call->error = e.what();
    } catch (...) {
      call->failed = true;
      call->error = "unknown exception";
    }
    call->done.wake();
  });
  if (!pool.post(std::move(job))) throw BlockingTaskError("blocking pool is shut down");
  co_await call->done.wait();
  if (call->failed) throw BlockingTaskError(call->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*call->value);
}

// As above, on the pool of the runtime the awaiting coroutine runs on.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await run_blocking(blocking_pool_of(ex), std::move(f));
}

}  // namespace molvex::async
