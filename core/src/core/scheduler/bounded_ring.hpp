// A bounded first-in first-out buffer: once it holds `bound` items, each new item replaces
// the oldest. Storage grows with use, doubling up to the bound, so a very large bound costs
// nothing until the items are there; once full, appending is a constant-time overwrite.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace molvex::scheduler {

template <class T>
class BoundedRing {
 public:
  // A bound of 0 means no bound.
  explicit BoundedRing(size_t bound = 0, size_t initial_room = 0) : bound_(bound) {
    if (initial_room != 0) items_.reserve(bound_ == 0 ? initial_room : std::min(initial_room, bound_));
  }

  void push(const T& item) { push(T(item)); }
  void push(T&& item) {
    if (bound_ == 0 || items_.size() < bound_) {
      if (items_.size() == items_.capacity()) {
        size_t want = std::max<size_t>(16, items_.size() * 2);
        if (bound_ != 0) want = std::min(want, bound_);
        items_.reserve(want);
      }
      items_.push_back(std::move(item));
      return;
    }
    items_[head_] = std::move(item);
    head_ = head_ + 1 == items_.size() ? 0 : head_ + 1;
  }

  size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  size_t bound() const noexcept { return bound_; }
  size_t room() const noexcept { return items_.capacity(); }

  // The i-th oldest item.
  const T& operator[](size_t i) const {
    size_t j = head_ + i;
    return items_[j >= items_.size() ? j - items_.size() : j];
  }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[items_.size() - 1]; }

  template <class F>
  void for_each(F&& fn) const {
    for (size_t i = head_; i < items_.size(); ++i) fn(items_[i]);
    for (size_t i = 0; i < head_; ++i) fn(items_[i]);
  }

  // Moves every item out, oldest first; the buffer is left empty with its storage kept.
  std::vector<T> drain() {
    std::vector<T> out;
    out.reserve(items_.size());
    for (size_t i = head_; i < items_.size(); ++i) out.push_back(std::move(items_[i]));
    for (size_t i = 0; i < head_; ++i) out.push_back(std::move(items_[i]));
    items_.clear();
    head_ = 0;
    return out;
  }
  void clear() noexcept {
    items_.clear();
    head_ = 0;
  }

 private:
  std::vector<T> items_;
  size_t head_ = 0;  // oldest item once the buffer is full
  size_t bound_;
};

}  // namespace molvex::scheduler
