// Scope guards and tasks that can be cancelled from any thread.
//
// Cancelling a task ends the wait it is suspended in by throwing operation_aborted into
// it; the coroutine unwinds, so every scope guard and destructor on its frames runs.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/asyncutil/notify.hpp"

namespace molvex::async {

template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (armed_) f_();
  }
  void dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

template <class F>
ScopeGuard<F> on_scope_exit(F f) {
  return ScopeGuard<F>(std::move(f));
}

// Runs `task`; `on_end` runs the moment its body is over (returned, thrown, or destroyed
// unfinished), on the task's own executor, before the spawned coroutine winds down.
//
// A cancellation emitted into a spawned coroutine's slot after its body ended but before its
// completion handler ran reaches handlers of a coroutine that is being torn down, and
// crashes. Whoever emits must do so on the task's (serialised) executor and only while the
// mark set here says the body is still running: the completion handler comes too late.
template <class T, class F>
boost::asio::awaitable<T> with_end_mark(boost::asio::awaitable<T> task, F on_end) {
  auto mark = on_scope_exit(std::move(on_end));
  co_return co_await std::move(task);
}

// A detached task with a handle to cancel it and to wait for its end.
class TaskHandle {
 public:
  TaskHandle() = default;
  // Asks the task to stop (thread-safe; does nothing once it has ended).
  void cancel() const;
  bool finished() const;
  // Waits until the task has ended, however it ended.
  boost::asio::awaitable<void> join() const;
  struct State;

 private:
  friend TaskHandle spawn(boost::asio::any_io_executor, boost::asio::awaitable<void>);
  std::shared_ptr<State> state_;
};

// Starts `task` on `ex`, on a strand of it unless `ex` is a strand already, so that it can
// be cancelled from any thread even when `ex` is run by several. An exception that escapes
// the task ends it quietly (cancellation is expected); the handle tells that it has finished.
TaskHandle spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task);

// A new strand of what `ex` runs on (of its inner executor when `ex` is a strand: a strand of a
// strand would pay for both on every handler). A strand of an io_context is made over the
// context's own executor type rather than over the type-erased `ex`: that strand fits in an
// any_io_executor's inline storage, so the copies, `post`s and `defer`s that every hand-off
// makes of it allocate nothing, and the strand asks the context whether it may run a handler at
// once without a query through type erasure (which allocates its answer on the heap).
boost::asio::any_io_executor new_strand(boost::asio::any_io_executor ex);
// `ex` when it is a strand already, else new_strand(ex).
boost::asio::any_io_executor strand_of(boost::asio::any_io_executor ex);

}  // namespace molvex::async
