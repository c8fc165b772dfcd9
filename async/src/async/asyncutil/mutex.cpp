#include "async/asyncutil/mutex.hpp"

#include <algorithm>

namespace molvex::async {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // A free lock is taken without a wake-up slot (which costs an allocation): most locks are.
  if (std::optional<Guard> g = try_lock()) co_return std::move(*g);
  Parker p;
  {
    std::lock_guard l(m_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    waiters_.push_back(p);
  }
  // If the wait ends by an exception (cancellation) or the frame is destroyed while
  // suspended, leave the queue or pass on a lock that was already handed to us.
  struct Abandon {
    AsyncMutex* self;
    const Parker& p;
    bool armed = true;
    ~Abandon() {
      if (armed) self->abandon(p);
    }
  } abandon_guard{this, p};
  co_await p.wait();
  abandon_guard.armed = false;
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard l(m_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::unique_lock l(m_);
  while (!waiters_.empty()) {
    Parker next = std::move(waiters_.front());
    waiters_.pop_front();
    // Ownership moves to `next`; locked_ stays true. A waiter that was cancelled before
    // this point refuses the wake-up and the lock goes to the one after it.
    if (next.hand_over()) return;
  }
  locked_ = false;
}

void AsyncMutex::abandon(const Parker& p) {
  {
    std::lock_guard l(m_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Parker& w) { return w.same(p); });
    if (it != waiters_.end()) {
      waiters_.erase(it);
      return;
    }
    // Taken off the queue but refused (cancelled first): the lock went elsewhere.
    if (!p.woken()) return;
  }
  // The lock was handed to us: give it to the next waiter.
  unlock();
}

}  // namespace molvex::async
