// Notify-all: wakes every task currently registered, and stores nothing for later ones.
//
// A task registers first (subscribe), then checks whatever condition it waits for, then
// waits on its ticket: a notify_all that happens anywhere after the registration completes
// the wait, even one that comes before the wait starts. Tickets withdraw their registration
// when destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "async/asyncutil/park.hpp"

namespace molvex::async {

class Notify {
  struct State {
    std::mutex m;
    uint64_t next_id = 0;
    std::unordered_map<uint64_t, Parker> waiters;
  };

 public:
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept
        : state_(std::move(other.state_)), parker_(other.parker_), id_(other.id_) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      if (state_) {
        std::lock_guard lock(state_->m);
        state_->waiters.erase(id_);
      }
    }
    // Completes once a notify_all issued after subscribe() has happened; throws
    // operation_aborted when cancelled (see Parker::wait).
    boost::asio::awaitable<void> wait() const { return parker_.wait(); }
    // False when cancelled instead of throwing.
    boost::asio::awaitable<bool> wait_or_cancelled() const { return parker_.wait_or_cancelled(); }
    bool notified() const { return parker_.woken(); }

   private:
    friend class Notify;
    Ticket(std::shared_ptr<State> s, Parker p, uint64_t id) : state_(std::move(s)), parker_(std::move(p)), id_(id) {}
    std::shared_ptr<State> state_;
    Parker parker_;
    uint64_t id_;
  };

  Notify() : state_(std::make_shared<State>()) {}

  Ticket subscribe() {
    Parker p;
    std::lock_guard lock(state_->m);
    uint64_t id = state_->next_id++;
    state_->waiters.emplace(id, p);
    return Ticket(state_, p, id);
  }

  void notify_all() {
    std::unordered_map<uint64_t, Parker> woken;
    {
      std::lock_guard lock(state_->m);
      woken.swap(state_->waiters);
    }
    for (auto& [id, p] : woken) p.wake();
  }

  size_t waiter_count() const {
    std::lock_guard lock(state_->m);
    return state_->waiters.size();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace molvex::async
