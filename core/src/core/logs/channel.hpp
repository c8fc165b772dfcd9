// A bounded many-producer channel whose send never waits: a full channel, or one whose
// receiver is gone, refuses the value. Logging threads must never stall on the drain.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace molvex::logs {

// Lock-free bounded queue (sequence-numbered cells), safe for many producers and consumers;
// the capacity need not be a power of two.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity ? capacity : 1), cells_(new Cell[capacity_]) {
    for (size_t i = 0; i < capacity_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  ~BoundedQueue() {
    while (try_pop()) {
    }
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t capacity() const noexcept { return capacity_; }

  // False when the queue is full; the value is then left untouched.
  bool try_push(T& value) {
    size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos % capacity_];
      size_t seq = c.seq.load(std::memory_order_acquire);
      auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          ::new (c.storage) T(std::move(value));
          c.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // full
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  std::optional<T> try_pop() {
    size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos % capacity_];
      size_t seq = c.seq.load(std::memory_order_acquire);
      auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          T* p = std::launder(reinterpret_cast<T*>(c.storage));
          std::optional<T> out(std::move(*p));
          p->~T();
          c.seq.store(pos + capacity_, std::memory_order_release);
          return out;
        }
      } else if (diff < 0) {
        return std::nullopt;  // empty
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

 private:
  struct Cell {
    std::atomic<size_t> seq;
    alignas(T) unsigned char storage[sizeof(T)];
  };
  const size_t capacity_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<size_t> tail_{0};
  alignas(64) std::atomic<size_t> head_{0};
};

template <class T>
struct ChannelState {
  explicit ChannelState(size_t capacity) : queue(capacity) {}
  BoundedQueue<T> queue;
  std::atomic<bool> receiver_alive{true};
};

template <class T>
class Receiver;

// The sending end; copies share the channel.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : state_(std::move(s)) {}
  // Never waits. False (value dropped) when the channel is full or the receiver is gone.
  bool try_send(T value) const {
    if (!state_ || !state_->receiver_alive.load(std::memory_order_acquire)) return false;
    return state_->queue.try_push(value);
  }
  bool receiver_alive() const noexcept {
    return state_ && state_->receiver_alive.load(std::memory_order_acquire);
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

// The receiving end; dropping it makes later sends fail.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  std::optional<T> try_recv() { return state_ ? state_->queue.try_pop() : std::nullopt; }
  // Hands every value waiting now to `fn`; returns how many.
  template <class F>
  size_t drain(F&& fn) {
    size_t n = 0;
    while (auto v = try_recv()) {
      fn(std::move(*v));
      ++n;
    }
    return n;
  }
  void close() {
    if (state_) state_->receiver_alive.store(false, std::memory_order_release);
    state_.reset();
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  auto s = std::make_shared<ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace molvex::logs
