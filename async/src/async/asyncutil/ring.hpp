// A first-in first-out queue kept in one ring of slots.
//
// The queues between tasks pass items from one thread to another at a high rate. A queue
// that allocates per item (or per small block of items) frees that memory on the consuming
// thread, which is the expensive path of a general-purpose allocator. The ring allocates
// only when it grows (doubling), and reuses its slots as items come and go. A ring that
// grew large for a burst gives its slots back once it runs empty, so one burst does not pin
// its memory for the queue's whole life.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace molvex::async::detail {

template <class T>
class Ring {
 public:
  // Slots a ring keeps when it runs empty; a larger ring is freed then.
  static constexpr size_t kRetainedSlots = 1024;
  static constexpr size_t kFirstSlots = 8;

  Ring() = default;
  Ring(Ring&& o) noexcept
      : slots_(std::exchange(o.slots_, nullptr)),
        capacity_(std::exchange(o.capacity_, 0)),
        head_(std::exchange(o.head_, 0)),
        size_(std::exchange(o.size_, 0)) {}
  Ring& operator=(Ring&& o) noexcept {
    if (this != &o) {
      release();
      slots_ = std::exchange(o.slots_, nullptr);
      capacity_ = std::exchange(o.capacity_, 0);
      head_ = std::exchange(o.head_, 0);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() { release(); }

  bool empty() const noexcept { return size_ == 0; }
  size_t size() const noexcept { return size_; }
  // Slots allocated (for tests of the growth and release policy).
  size_t capacity() const noexcept { return capacity_; }

  void push_back(T v) {
    if (size_ == capacity_) grow(capacity_ ? capacity_ * 2 : kFirstSlots);
    ::new (static_cast<void*>(slot(head_ + size_))) T(std::move(v));
    ++size_;
  }

  T& front() noexcept { return *slot(head_); }

  // Removes the first item and returns it. The ring must not be empty.
  T pop_front() {
    T* p = slot(head_);
    T v(std::move(*p));
    p->~T();
    head_ = (head_ + 1) & (capacity_ - 1);
    if (--size_ == 0) {
      head_ = 0;
      if (capacity_ > kRetainedSlots) release();
    }
    return v;
  }

  void swap(Ring& o) noexcept {
    std::swap(slots_, o.slots_);
    std::swap(capacity_, o.capacity_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
  }

 private:
  // Capacity is a power of two, so that an index wraps with a mask.
  T* slot(size_t i) const noexcept { return slots_ + (i & (capacity_ - 1)); }

  void grow(size_t capacity) {
    T* fresh = std::allocator<T>().allocate(capacity);
    size_t moved = 0;
    try {
      for (; moved < size_; ++moved) ::new (static_cast<void*>(fresh + moved)) T(std::move_if_noexcept(*slot(head_ + moved)));
    } catch (...) {
      std::destroy_n(fresh, moved);
      std::allocator<T>().deallocate(fresh, capacity);
      throw;
    }
    const size_t n = size_;
    release();
    slots_ = fresh;
    capacity_ = capacity;
    head_ = 0;
    size_ = n;
  }

  void release() noexcept {
    for (size_t i = 0; i < size_; ++i) slot(head_ + i)->~T();
    if (slots_) std::allocator<T>().deallocate(slots_, capacity_);
    slots_ = nullptr;
    capacity_ = head_ = size_ = 0;
  }

  T* slots_ = nullptr;
  size_t capacity_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace molvex::async::detail
