// A cell filled once and then read by everyone. The first task that asks for it with
// `get_or_init` runs the initialiser; tasks that ask meanwhile wait for that result. An
// initialiser that fails (throws or is cancelled) leaves the cell empty, and the next
// waiter runs its own.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/asyncutil/cancel.hpp"
#include "async/asyncutil/notify.hpp"

namespace molvex::async {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, or null while the cell is empty. The value never moves once set.
  T* get() {
    std::lock_guard l(m_);
    return value_ ? &*value_ : nullptr;
  }

  // Fills an empty cell; false (and `v` dropped) when it already holds a value or an
  // initialisation is running.
  bool set(T v) {
    {
      std::lock_guard l(m_);
      if (value_ || initialising_) return false;
      value_.emplace(std::move(v));
    }
    filled_.notify_all();
    return true;
  }

  // The value (never null), running `init` (an awaitable-returning callable) when the cell
  // is empty and nobody else is filling it.
  template <class F>
  boost::asio::awaitable<T*> get_or_init(F init) {
    for (;;) {
      auto ticket = filled_.subscribe();
      bool mine = false;
      {
        std::lock_guard l(m_);
        if (value_) co_return &*value_;
        if (!initialising_) initialising_ = mine = true;
      }
      if (!mine) {
        co_await ticket.wait();
        continue;
      }
      auto release = on_scope_exit([this] {
        {
          std::lock_guard l(m_);
          initialising_ = false;
        }
        filled_.notify_all();
      });
      T v = co_await init();
      std::lock_guard l(m_);
      value_.emplace(std::move(v));
      co_return &*value_;
    }
  }

 private:
  std::mutex m_;
  std::optional<T> value_;
  bool initialising_ = false;
  Notify filled_;
};

}  // namespace molvex::async
