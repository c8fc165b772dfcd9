// The tasks one owner started, to be cancelled and awaited together when the owner stops.
//
// A task spawned into the set runs on a strand of its own over the given executor, so a
// cancellation (delivered on that strand) never races the task's own resumption. A strand
// given as the executor is looked through: a task started from inside another (or from a
// loop on a shared strand) runs beside it, not behind it. Once the
// set is closed it starts nothing more: a spawn after `close_and_cancel` is refused and the
// task never runs. `join` waits until every task the set started has ended, however it
// ended; the owner keeps what the tasks reference alive until then.
//
// The set is a handle: copies share the same tasks, so a helper that starts tasks of its
// own (a pipeline's stages) can hold one without holding its owner.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace molvex::async {

class TaskSet {
 public:
  TaskSet();

  // Starts `task` on `ex`; false (and `task` dropped unrun) once the set is closed. An
  // exception escaping the task ends it quietly, as for a detached task.
  bool spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task) const;

  // Refuses new tasks from now on and asks every running one to stop (any thread,
  // idempotent). A task stops at its next wait, unwinding its scope guards.
  void close_and_cancel() const;

  // Waits until no task of the set is running.
  boost::asio::awaitable<void> join() const;

  // Blocks the calling thread until no task is running (for an owner shutting down off its
  // async threads); must not be called from a thread the tasks need to finish.
  void wait_idle() const;

  size_t running() const;
  bool closed() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace molvex::async
