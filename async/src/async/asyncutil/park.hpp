// The one wake-up primitive the async layer is built on.
//
// A Parker is a single-use slot that a coroutine waits on and any thread wakes. A wake that
// comes before the wait is remembered, so "register, check state, wait" patterns lose no
// wake-up. Waking never resumes the waiter inline: its coroutine is posted to its own
// executor, so wakers may hold their own locks.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace molvex::async {

class Parker {
 public:
  Parker();

  // Completes the wait (now or when it starts). Returns false when the waiter had already
  // given up through cancellation, so that whoever hands ownership over with the wake-up
  // (a mutex) can pass it on instead.
  bool wake() const;
  // As wake(), but the waiter never waits for the waking handler to return: a wake from a
  // thread of the waiter's own loop is otherwise queued behind that handler (see park.cpp).
  // For hand-overs that others queue behind (a lock), whose waker may go on to block.
  bool hand_over() const;

  // Resumes after wake(). When the awaiting operation is cancelled first (a cancellation
  // slot fires), it throws boost::system::system_error with operation_aborted, so that the
  // coroutine unwinds and its clean-up guards run. While it waits it keeps its executor's
  // run loop alive, as pending I/O would.
  boost::asio::awaitable<void> wait() const;
  // As wait(), but a cancellation ends it with false instead of an exception (cheaper where
  // losing a race is the normal outcome).
  boost::asio::awaitable<bool> wait_or_cancelled() const;

  bool woken() const;

  // Readies a slot whose wait is over (or never started) for another wait, so that a waiter
  // that parks again and again keeps one slot instead of making one per wait. A wake taken
  // for the earlier wait that lands after this ends the next wait at once: only for waiters
  // that look at their condition again after every wake-up, and whose wakers hand nothing
  // over with the wake (the return value of wake() is then meaningless).
  void rearm() const;
  bool same(const Parker& other) const { return state_ == other.state_; }

  struct State;

 private:
  bool wake(bool as_continuation) const;
  std::shared_ptr<State> state_;
};

}  // namespace molvex::async
