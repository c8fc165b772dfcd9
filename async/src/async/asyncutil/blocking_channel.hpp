// A blocking, unbounded queue with many producers and many consumers, for plain threads
// that take work from async tasks (the worker's executor threads).
//
// `blocking_channel<T>()` gives a sender and a receiver; both are copyable and every copy
// shares the queue. Each item goes to exactly one receive, in first-in first-out order.
// Receivers block until an item arrives, or return nullopt once every sender is gone and
// the queue is empty. Sends never wait; they fail (dropping the item) once every receiver
// is gone.
//
// A receiver that has just taken an item looks for the next one for a bounded time before it
// blocks (look_first.hpp): an executor thread that finished a task is then still awake when
// the worker hands it the next, and the hand-over wakes nobody.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/asyncutil/look_first.hpp"

namespace molvex::async {

namespace detail {
template <class T>
struct BlockingChannelState {
  std::mutex m;
  std::condition_variable cv;
  std::deque<T> items;
  size_t senders = 1;
  size_t receivers = 1;
  // Read by a looking receiver without the lock: queued items, and whether every sender is gone.
  std::atomic<size_t> queued{0};
  std::atomic<bool> no_senders{false};
  LookLimit* look_limit;
  std::chrono::nanoseconds look_bound;
};
}  // namespace detail

template <class T>
class BlockingReceiver;
template <class T>
class BlockingSender;

// `limit` and `bound` govern a receiver's looks.
template <class T>
std::pair<BlockingSender<T>, BlockingReceiver<T>> blocking_channel(LookLimit& limit = LookLimit::process(),
                                                                   std::chrono::nanoseconds bound = kLookAfterWork);

template <class T>
class BlockingSender {
 public:
  BlockingSender() = default;
  BlockingSender(const BlockingSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard l(s_->m);
      ++s_->senders;
    }
  }
  BlockingSender(BlockingSender&& o) noexcept : s_(std::move(o.s_)) {}
  BlockingSender& operator=(BlockingSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BlockingSender() { reset(); }

  // Drops this sender; the last one to go wakes every blocked receiver.
  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard l(s_->m);
      last = --s_->senders == 0;
      if (last) s_->no_senders.store(true, std::memory_order_release);
    }
    if (last) s_->cv.notify_all();
    s_.reset();
  }

  // Queues `v`; false (and `v` dropped) when every receiver is gone.
  bool send(T v) const {
    if (!s_) return false;
    {
      std::lock_guard l(s_->m);
      if (s_->receivers == 0) return false;
      s_->items.push_back(std::move(v));
      s_->queued.fetch_add(1, std::memory_order_release);
    }
    s_->cv.notify_one();
    return true;
  }

 private:
  template <class U>
  friend std::pair<BlockingSender<U>, BlockingReceiver<U>> blocking_channel(LookLimit&, std::chrono::nanoseconds);
  explicit BlockingSender(std::shared_ptr<detail::BlockingChannelState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::BlockingChannelState<T>> s_;
};

template <class T>
class BlockingReceiver {
 public:
  BlockingReceiver() = default;
  BlockingReceiver(const BlockingReceiver& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard l(s_->m);
      ++s_->receivers;
    }
  }
  BlockingReceiver(BlockingReceiver&& o) noexcept : s_(std::move(o.s_)) {}
  BlockingReceiver& operator=(BlockingReceiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BlockingReceiver() { reset(); }

  // Drops this receiver; when it was the last one, what is queued is dropped too.
  void reset() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard l(s_->m);
      if (--s_->receivers == 0) dropped.swap(s_->items);
    }
    s_.reset();
  }

  // Blocks for the next item; nullopt once every sender is gone and nothing is queued.
  std::optional<T> recv() {
    if (!s_) return std::nullopt;
    if (took_) {
      look_for_work(
          *s_->look_limit, s_->look_bound,
          [&] { return s_->queued.load(std::memory_order_acquire) > 0; },
          [&] { return s_->no_senders.load(std::memory_order_acquire); });
    }
    std::unique_lock l(s_->m);
    s_->cv.wait(l, [&] { return !s_->items.empty() || s_->senders == 0; });
    took_ = !s_->items.empty();
    return take_front();
  }

  // The next item if one is queued now.
  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::lock_guard l(s_->m);
    return take_front();
  }

  size_t size() const {
    if (!s_) return 0;
    std::lock_guard l(s_->m);
    return s_->items.size();
  }

  bool valid() const { return s_ != nullptr; }

 private:
  template <class U>
  friend std::pair<BlockingSender<U>, BlockingReceiver<U>> blocking_channel(LookLimit&, std::chrono::nanoseconds);
  explicit BlockingReceiver(std::shared_ptr<detail::BlockingChannelState<T>> s) : s_(std::move(s)) {}

  // With the lock held.
  std::optional<T> take_front() {
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(s_->items.front()));
    s_->items.pop_front();
    s_->queued.fetch_sub(1, std::memory_order_relaxed);
    return out;
  }

  std::shared_ptr<detail::BlockingChannelState<T>> s_;
  // Whether this receiver's last receive took an item: only then does the next one look.
  bool took_ = false;
};

template <class T>
std::pair<BlockingSender<T>, BlockingReceiver<T>> blocking_channel(LookLimit& limit, std::chrono::nanoseconds bound) {
  auto s = std::make_shared<detail::BlockingChannelState<T>>();
  s->look_limit = &limit;
  s->look_bound = bound;
  return {BlockingSender<T>(s), BlockingReceiver<T>(s)};
}

}  // namespace molvex::async
