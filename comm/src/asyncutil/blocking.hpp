// A pool of plain threads for work that must not occupy an async runtime thread
// (compression, decompression, file I/O), awaited from coroutines.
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

#include "asyncutil/park.hpp"

namespace molvex::async {

// The failure of a task run on the pool: its own exception's text, or a note that the
// pool dropped it unrun.
class BlockingTaskError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BlockingPool {
 public:
  // `on_thread_start` runs first on every pool thread (CPU affinity, log capture, ...); the
  // threads carry `name` (at most 15 bytes are kept).
  explicit BlockingPool(size_t threads, std::function<void()> on_thread_start = {},
                        std::string name = "mvx-blocking");
  ~BlockingPool();  // runs what is queued, then joins
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job; false when the pool is shutting down (the job is dropped unrun).
  bool post(std::packaged_task<void()> job);
  size_t size() const { return threads_.size(); }

  // The process-wide pool, created at first use and never torn down.
  static BlockingPool& shared();

 private:
  void run(std::function<void()> hook);
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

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

}  // namespace molvex::async
