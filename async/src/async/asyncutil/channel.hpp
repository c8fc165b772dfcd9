// Multi-producer, single-consumer queues between tasks on any threads, and a one-shot
// reply slot.
//
// Channel: `channel<T>()` is unbounded (send never waits); `channel<T>(n)` holds at most n
// items and `async_send` waits for room. The queue closes for the receiver when every
// sender is gone or a sender calls close(): what is queued is still received, then recv()
// returns nullopt. When the receiver is gone (or calls close()), sends fail and hand
// nothing over.
//
// OneShot: one value from one sender to one receiver; a sender dropped without sending
// is noticed by the receiver (recv() returns nullopt).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "async/asyncutil/park.hpp"
#include "async/asyncutil/ring.hpp"

namespace molvex::async {

enum class TryRecv { Item, Empty, Closed };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}
  std::mutex m;
  Ring<T> items;
  size_t capacity;  // 0: unbounded
  size_t senders = 1;
  bool send_closed = false;  // no more items will come
  bool rx_closed = false;    // nobody will receive
  std::optional<Parker> rx_waiter;
  std::deque<Parker> tx_waiters;  // senders waiting for room, first come first
  // The receiver's wake-up slot, kept from one wait to the next (a new slot per wait costs an
  // allocation); touched only by the receive in progress, never under `m`.
  std::optional<Parker> rx_slot;

  // The receiver's slot, ready for a new wait. A late wake meant for an earlier wait ends the
  // new one early; the receive then looks at the queue again and parks anew.
  Parker& rearmed_rx_slot() {
    if (rx_slot) rx_slot->rearm();
    else rx_slot.emplace();
    return *rx_slot;
  }

  // Called with `m` held; returns the parker to wake after unlocking.
  std::optional<Parker> take_rx_waiter() {
    std::optional<Parker> p = std::move(rx_waiter);
    rx_waiter.reset();
    return p;
  }
  std::deque<Parker> take_tx_waiters() { return std::exchange(tx_waiters, {}); }
  // Called with `m` held: the first waiting sender, if any.
  std::optional<Parker> take_tx_waiter() {
    if (tx_waiters.empty()) return std::nullopt;
    std::optional<Parker> p = std::move(tx_waiters.front());
    tx_waiters.pop_front();
    return p;
  }

  // Called without `m` held, with `first` taken from the queue under it: one slot was freed,
  // so one waiting sender is woken. A sender that was cancelled before the wake refuses it
  // and the next one gets it.
  void admit_sender(std::optional<Parker> first) {
    while (first && !first->wake()) {
      std::lock_guard l(m);
      first = take_tx_waiter();
    }
  }

  // A waiting send that ends without using its wake-up (cancelled, or its frame destroyed
  // with its event loop) leaves the queue, or hands on a wake-up that was already its own.
  void abandon_send(const Parker& p) {
    std::optional<Parker> next;
    {
      std::lock_guard l(m);
      for (auto it = tx_waiters.begin(); it != tx_waiters.end(); ++it) {
        if (it->same(p)) {
          tx_waiters.erase(it);
          return;
        }
      }
      if (!p.woken()) return;
      next = take_tx_waiter();
    }
    admit_sender(std::move(next));
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard l(s_->m);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender; the last one to go closes the queue for the receiver.
  void reset() {
    if (!s_) return;
    std::optional<Parker> w;
    {
      std::lock_guard l(s_->m);
      if (--s_->senders == 0) {
        s_->send_closed = true;
        w = s_->take_rx_waiter();
      }
    }
    if (w) w->wake();
    s_.reset();
  }

  // Queues `v` without waiting. Returns false (and drops `v`) when the receiver is gone or
  // the queue was closed. A bounded queue that is full also refuses.
  bool send(T v) const {
    if (!s_) return false;
    std::optional<Parker> w;
    {
      std::lock_guard l(s_->m);
      if (s_->rx_closed || s_->send_closed) return false;
      if (s_->capacity && s_->items.size() >= s_->capacity) return false;
      s_->items.push_back(std::move(v));
      w = s_->take_rx_waiter();
    }
    if (w) w->wake();
    return true;
  }

  // Queues every item of `vs`, in order, under one lock and with at most one wake-up of the
  // receiver. All or nothing: false (and `vs` untouched) when the receiver is gone, the queue
  // was closed, or a bounded queue has no room for all of them.
  bool send_all(std::vector<T>& vs) const {
    if (!s_) return false;
    if (vs.empty()) return !is_closed();
    std::optional<Parker> w;
    {
      std::lock_guard l(s_->m);
      if (s_->rx_closed || s_->send_closed) return false;
      if (s_->capacity && s_->items.size() + vs.size() > s_->capacity) return false;
      for (auto& v : vs) s_->items.push_back(std::move(v));
      w = s_->take_rx_waiter();
    }
    vs.clear();
    if (w) w->wake();
    return true;
  }

  // Queues `v`, waiting while a bounded queue is full; waiting senders get freed slots one
  // each, in arrival order. Returns false when the receiver is gone or the queue was closed.
  boost::asio::awaitable<bool> async_send(T v) const {
    // The frame keeps the queue alive: it may be unwound after this sender is gone.
    auto s = s_;
    if (!s) co_return false;
    bool was_woken = false;
    for (;;) {
      Parker p;
      std::optional<Parker> w;
      bool queued = false;
      {
        std::lock_guard l(s->m);
        if (s->rx_closed || s->send_closed) co_return false;
        if (!s->capacity || s->items.size() < s->capacity) {
          s->items.push_back(std::move(v));
          w = s->take_rx_waiter();
          queued = true;
        } else if (was_woken) {
          // A send that does not wait took the slot first: keep our place at the front.
          s->tx_waiters.push_front(p);
        } else {
          s->tx_waiters.push_back(p);
        }
      }
      if (queued) {
        if (w) w->wake();
        co_return true;
      }
      // If the wait ends by an exception (cancellation) or the frame is destroyed while
      // suspended, leave the queue or pass on a wake-up that was already ours.
      struct Leave {
        detail::ChannelState<T>& s;
        const Parker& p;
        bool armed = true;
        ~Leave() {
          if (armed) s.abandon_send(p);
        }
      } leave{*s, p};
      co_await p.wait();
      leave.armed = false;
      was_woken = true;
    }
  }

  // Closes the queue for every sender: the receiver drains what is queued, then sees the end.
  void close() const {
    if (!s_) return;
    std::optional<Parker> w;
    std::deque<Parker> tx;
    {
      std::lock_guard l(s_->m);
      s_->send_closed = true;
      w = s_->take_rx_waiter();
      tx = s_->take_tx_waiters();
    }
    if (w) w->wake();
    for (auto& p : tx) p.wake();
  }

  // True when nothing sent from now on can be received.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard l(s_->m);
    return s_->rx_closed || s_->send_closed;
  }

  bool same_channel(const Sender& o) const { return s_ == o.s_; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // Drops the receiver and everything still queued; later sends fail.
  void reset() {
    if (!s_) return;
    detail::Ring<T> dropped;
    std::deque<Parker> tx;
    {
      std::lock_guard l(s_->m);
      s_->rx_closed = true;
      dropped.swap(s_->items);
      tx = s_->take_tx_waiters();
    }
    for (auto& p : tx) p.wake();
    s_.reset();
  }

  // Refuses further sends; what is already queued can still be received.
  void close() {
    if (!s_) return;
    std::deque<Parker> tx;
    {
      std::lock_guard l(s_->m);
      s_->rx_closed = true;
      tx = s_->take_tx_waiters();
    }
    for (auto& p : tx) p.wake();
  }

  // Closes both ways at once: sends fail, what is queued is dropped, and a receive in
  // progress ends with nullopt.
  void shutdown() {
    if (!s_) return;
    detail::Ring<T> dropped;
    std::deque<Parker> tx;
    std::optional<Parker> w;
    {
      std::lock_guard l(s_->m);
      s_->rx_closed = true;
      s_->send_closed = true;
      dropped.swap(s_->items);
      tx = s_->take_tx_waiters();
      w = s_->take_rx_waiter();
    }
    for (auto& p : tx) p.wake();
    if (w) w->wake();
  }

  // The next item, or nullopt once the queue is closed and drained. One receive at a time
  // (callers serialise receives). Cancellation loses no item.
  boost::asio::awaitable<std::optional<T>> recv() {
    std::optional<T> out;
    // The first look takes an item already queued without touching the wake-up slot: a busy
    // receiver mostly finds one.
    Parker* p = nullptr;
    for (;;) {
      switch (p ? try_recv_or_park(out, *p) : try_recv(out)) {
        case TryRecv::Item:
          co_return out;
        case TryRecv::Closed:
          co_return std::nullopt;
        case TryRecv::Empty:
          break;
      }
      if (p) co_await p->wait();
      if (!s_) co_return std::nullopt;
      p = &s_->rearmed_rx_slot();
    }
  }

  // Waits for at least one item, then appends up to `max` queued items to `out` (reserving
  // room for what it takes, not for `max`), under one lock when items are already there.
  // Returns how many it took: 0 once the queue is closed and drained (or `max` is 0). One
  // receive at a time; cancellation loses no item.
  boost::asio::awaitable<size_t> recv_many(std::vector<T>& out, size_t max) {
    if (!s_ || max == 0) co_return 0;
    size_t taken = 0;
    if (take_many(out, max, nullptr, taken) == TryRecv::Item) co_return taken;
    for (;;) {
      if (!s_) co_return 0;
      Parker& p = s_->rearmed_rx_slot();
      switch (take_many(out, max, &p, taken)) {
        case TryRecv::Item:
          co_return taken;
        case TryRecv::Closed:
          co_return 0;
        case TryRecv::Empty:
          break;
      }
      co_await p.wait();
    }
  }

  // Item (into `out`), Empty, or Closed once the queue is closed and drained.
  TryRecv try_recv(std::optional<T>& out) {
    if (!s_) return TryRecv::Closed;
    return pop(out, nullptr);
  }

  // Appends up to `max` queued items to `out` under one lock, without waiting; returns how
  // many it took. A bounded queue admits one waiting sender per slot freed.
  size_t try_recv_many(std::vector<T>& out, size_t max) {
    if (!s_ || max == 0) return 0;
    size_t taken = 0;
    take_many(out, max, nullptr, taken);
    return taken;
  }

  // Hands every item queued now to `fn`, in order, without waiting; returns how many.
  template <class F>
  size_t drain(F&& fn) {
    std::vector<T> taken;
    const size_t n = try_recv_many(taken, SIZE_MAX);
    for (auto& v : taken) fn(std::move(v));
    return n;
  }

  size_t size() const {
    if (!s_) return 0;
    std::lock_guard l(s_->m);
    return s_->items.size();
  }

  bool valid() const { return s_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  TryRecv try_recv_or_park(std::optional<T>& out, Parker& p) {
    if (!s_) return TryRecv::Closed;
    return pop(out, &p);
  }

  // Under one lock: up to `max` items appended to `out` (Item, `taken` set), Closed, or Empty
  // with `park` left as the receiver's wake-up slot when there is one.
  TryRecv take_many(std::vector<T>& out, size_t max, Parker* park, size_t& taken) {
    std::vector<Parker> admit;
    TryRecv r;
    {
      std::lock_guard l(s_->m);
      if (!s_->items.empty()) {
        const size_t n = std::min(max, s_->items.size());
        out.reserve(out.size() + n);
        for (size_t i = 0; i < n; ++i) {
          out.push_back(s_->items.pop_front());
          if (s_->capacity)
            if (std::optional<Parker> p = s_->take_tx_waiter()) admit.push_back(std::move(*p));
        }
        taken = n;
        r = TryRecv::Item;
      } else if (s_->send_closed) {
        r = TryRecv::Closed;
      } else {
        if (park) s_->rx_waiter = *park;
        r = TryRecv::Empty;
      }
    }
    for (auto& p : admit) s_->admit_sender(std::move(p));
    return r;
  }

  TryRecv pop(std::optional<T>& out, Parker* park) {
    std::optional<Parker> tx;
    TryRecv r;
    {
      std::lock_guard l(s_->m);
      if (!s_->items.empty()) {
        out.emplace(s_->items.pop_front());
        if (s_->capacity) tx = s_->take_tx_waiter();
        r = TryRecv::Item;
      } else if (s_->send_closed) {
        r = TryRecv::Closed;
      } else {
        if (park) s_->rx_waiter = *park;
        r = TryRecv::Empty;
      }
    }
    if (tx) s_->admit_sender(std::move(tx));
    return r;
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity = 0) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

namespace detail {
template <class T>
struct OneShotState {
  std::mutex m;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  Parker parker;
};
}  // namespace detail

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&& o) noexcept : s_(std::move(o.s_)) {}
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Hands the value over; false when the receiver is gone (the value is dropped) or a
  // value was already sent.
  bool send(T v) {
    if (!s_) return false;
    {
      std::lock_guard l(s_->m);
      if (s_->receiver_gone) return false;
      s_->value.emplace(std::move(v));
      s_->sender_gone = true;
    }
    s_->parker.wake();
    s_.reset();
    return true;
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard l(s_->m);
    return s_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  void drop() {
    if (!s_) return;
    {
      std::lock_guard l(s_->m);
      s_->sender_gone = true;
    }
    s_->parker.wake();
    s_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&& o) noexcept : s_(std::move(o.s_)) {}
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotReceiver() { drop(); }

  // The value, or nullopt when the sender went away without sending.
  boost::asio::awaitable<std::optional<T>> recv() {
    if (!s_) co_return std::nullopt;
    co_await s_->parker.wait();
    std::lock_guard l(s_->m);
    co_return std::exchange(s_->value, std::nullopt);
  }

  // Item with the value, Empty while the sender may still send, Closed when it never will.
  TryRecv try_recv(std::optional<T>& out) {
    if (!s_) return TryRecv::Closed;
    std::lock_guard l(s_->m);
    if (s_->value) {
      out.emplace(std::move(*s_->value));
      s_->value.reset();
      return TryRecv::Item;
    }
    return s_->sender_gone ? TryRecv::Closed : TryRecv::Empty;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  void drop() {
    if (!s_) return;
    std::lock_guard l(s_->m);
    s_->receiver_gone = true;
    s_->value.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace molvex::async
