// An asynchronous mutex that serves waiters strictly in arrival order.
//
// Unlocking hands the lock straight to the oldest waiter, so no later arrival can barge in.
// A waiter that is cancelled or destroyed while queued leaves the queue; if the lock had
// already been handed to it, it passes the lock on.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/asyncutil/park.hpp"

namespace molvex::async {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  bool is_locked() const {
    std::lock_guard l(m_);
    return locked_;
  }

 private:
  void unlock();
  void abandon(const Parker& p);

  mutable std::mutex m_;
  bool locked_ = false;
  std::deque<Parker> waiters_;
};

// An async mutex around a value, for state that tasks on several threads share.
template <class T>
class AsyncLocked {
 public:
  template <class... A>
  explicit AsyncLocked(A&&... a) : value_(std::forward<A>(a)...) {}

  class Access {
   public:
    T& operator*() { return *v_; }
    T* operator->() { return v_; }
    void unlock() { g_.unlock(); }

   private:
    friend class AsyncLocked;
    Access(AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
    AsyncMutex::Guard g_;
    T* v_;
  };

  boost::asio::awaitable<Access> lock() { co_return Access(co_await mutex_.lock(), &value_); }
  std::optional<Access> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return Access(std::move(*g), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace molvex::async
