// Broadcast: one publisher, any number of receivers on any threads. It keeps the newest
// `capacity` values; each receiver reads them in order from the moment it subscribed (never
// one published before), and a receiver that fell more than `capacity` behind is told how
// many it missed and goes on from the oldest one kept. Publishing never waits for a
// receiver. Values are copied to every receiver: hold something cheap to copy (a shared
// pointer to what is large).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "async/asyncutil/notify.hpp"

namespace molvex::async {

template <class T>
class Broadcast {
 public:
  struct Lagged {
    uint64_t skipped = 0;
  };
  using Item = std::variant<T, Lagged>;

  class Receiver {
   public:
    Receiver(Receiver&& o) noexcept : ch_(std::move(o.ch_)), next_(o.next_) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!ch_) return;
      std::lock_guard l(ch_->m_);
      --ch_->receivers_;
    }
    // The next value, or how many were skipped; waits until one is published. Cancellable
    // (throws operation_aborted).
    boost::asio::awaitable<Item> recv() {
      for (;;) {
        // Register before looking, so a publish between the look and the wait still wakes us.
        auto ticket = ch_->notify_.subscribe();
        if (auto item = try_recv()) co_return std::move(*item);
        co_await ticket.wait();
      }
    }
    // The same without waiting; none when nothing new is held.
    std::optional<Item> try_recv() {
      std::lock_guard l(ch_->m_);
      return ch_->take_locked(next_);
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Broadcast> ch, uint64_t next) : ch_(std::move(ch)), next_(next) {}
    std::shared_ptr<Broadcast> ch_;
    uint64_t next_;  // sequence number of the next value to hand out
  };

  explicit Broadcast(size_t capacity) : capacity_(capacity ? capacity : 1) {}
  static std::shared_ptr<Broadcast> create(size_t capacity) { return std::make_shared<Broadcast>(capacity); }

  // A receiver positioned at the current end.
  static Receiver subscribe(const std::shared_ptr<Broadcast>& ch) {
    std::lock_guard l(ch->m_);
    ++ch->receivers_;
    return Receiver(ch, ch->end_seq_);
  }
  size_t receiver_count() const {
    std::lock_guard l(m_);
    return receivers_;
  }
  // False (and the value dropped) when nobody is subscribed.
  bool publish(T value) {
    {
      std::lock_guard l(m_);
      if (receivers_ == 0) return false;
      if (held_.size() == capacity_) held_.pop_front();
      held_.push_back(std::move(value));
      ++end_seq_;
    }
    notify_.notify_all();
    return true;
  }

 private:
  std::optional<Item> take_locked(uint64_t& next) {
    uint64_t oldest = end_seq_ - held_.size();
    if (next < oldest) {
      Lagged lag{oldest - next};
      next = oldest;
      return Item(lag);
    }
    if (next < end_seq_) return Item(std::in_place_index<0>, held_[next++ - oldest]);
    return std::nullopt;
  }

  mutable std::mutex m_;
  std::deque<T> held_;
  uint64_t end_seq_ = 0;  // sequence number the next publish gets
  size_t receivers_ = 0;
  size_t capacity_;
  Notify notify_;
};

}  // namespace molvex::async
