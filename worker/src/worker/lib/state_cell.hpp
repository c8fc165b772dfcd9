// The worker task state behind its one async mutex. Every loop, the dispatch, the peer
// tasks and the host's getters lock it briefly, and never across I/O or the carrying out
// of instructions.
//
// A hold observer (benchmarks, diagnostics) is told how long each hold lasted; without one
// no clock is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/asyncutil/mutex.hpp"
#include "core/worker/state.hpp"

namespace molvex::worker {

class StateCell {
 public:
  using HoldObserver = std::function<void(uint64_t held_ns)>;

  template <class... A>
  explicit StateCell(A&&... a) : state_(std::forward<A>(a)...) {}
  StateCell(const StateCell&) = delete;
  StateCell& operator=(const StateCell&) = delete;

  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : g_(std::move(o.g_)), cell_(std::exchange(o.cell_, nullptr)), since_(o.since_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }
    WorkerStateData& operator*() { return cell_->state_; }
    WorkerStateData* operator->() { return &cell_->state_; }
    void unlock() {
      if (!cell_) return;
      StateCell* c = std::exchange(cell_, nullptr);
      uint64_t held = c->observer_ ? elapsed() : 0;
      g_.unlock();
      if (c->observer_) c->observer_(held);
    }

   private:
    friend class StateCell;
    Guard(async::AsyncMutex::Guard g, StateCell* c)
        : g_(std::move(g)), cell_(c),
          since_(c->observer_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}) {}
    uint64_t elapsed() const {
      auto d = std::chrono::steady_clock::now() - since_;
      return d.count() > 0 ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())
                           : 0;
    }
    async::AsyncMutex::Guard g_;
    StateCell* cell_;
    std::chrono::steady_clock::time_point since_;
  };

  boost::asio::awaitable<Guard> lock() { co_return Guard(co_await mutex_.lock(), this); }
  std::optional<Guard> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return Guard(std::move(*g), this);
  }

  // Set before the worker runs; not changed while anyone may hold the lock.
  void set_hold_observer(HoldObserver observer) { observer_ = std::move(observer); }

  // The state without the lock, for code that owns the cell outright (construction, tests).
  WorkerStateData& unlocked() { return state_; }

 private:
  async::AsyncMutex mutex_;
  WorkerStateData state_;
  HoldObserver observer_;
};

}  // namespace molvex::worker
