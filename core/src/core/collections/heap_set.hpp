// HeapSet: a binary min-heap with a member set.
//
// Items leave in (priority, insertion order). Membership tests and removals cost constant
// time: `discard` only forgets the item, and its heap entry becomes stale; stale entries are
// skipped when they reach the root. The member set remembers the sequence number of each
// item's live entry, so an item discarded and pushed again leaves at its new priority, never
// through the stale entry of its old one. The member table is open-addressing (no
// allocation per item) and is probed with a borrowed key when Hash and Eq are transparent.
//
// Items pushed in order (each at or after the priority of the previous one in order, the
// common case of a graph's tasks queued by priority) go to a sorted run beside the heap
// instead of into it: pushing and taking them costs no sift through a heap of a million
// entries. The smallest item is the smaller of the heap's root and the run's head.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/types/task_key.hpp"

namespace molvex {

namespace detail {
template <class T>
struct HeapSetHash : std::hash<T> {};
template <>
struct HeapSetHash<TaskKey> : TaskKeyHash {};
template <class T>
struct HeapSetEq : std::equal_to<T> {};
template <>
struct HeapSetEq<TaskKey> : TaskKeyEq {};
}  // namespace detail

template <class T, class K = Priority, class Hash = detail::HeapSetHash<T>,
          class Eq = detail::HeapSetEq<T>>
class HeapSet {
 public:
  using KeyFn = K (*)(const T&);

  HeapSet() = default;
  static HeapSet with_key_fn(KeyFn fn) {
    HeapSet h;
    h.key_fn_ = fn;
    return h;
  }

  // Inserts with an explicit priority. An item that is already a member keeps its entry
  // and priority; the passed item is released. True when inserted.
  bool push(T item, K priority) {
    // One hash lookup: claim the member slot first, then add the heap entry.
    auto [it, inserted] = members_.try_emplace(item, next_seq_);
    if (!inserted) return false;
    append(std::move(item), std::move(priority), next_seq_++);
    return true;
  }

  // Inserts with the priority of key_fn. Fails on a set built without one.
  bool add(T item) {
    if (!members_.empty() && members_.find(item) != members_.end()) return false;
    if (!key_fn_) throw std::logic_error("add() requires key_fn; use push() instead");
    K priority = key_fn_(item);
    uint64_t seq = next_seq_++;
    members_.insert_or_assign(item, seq);
    append(std::move(item), std::move(priority), seq);
    return true;
  }

  // Removes and returns the live item with the smallest (priority, sequence).
  std::optional<std::pair<T, K>> pop() {
    while (least()) {
      Entry e = take_root();
      auto it = members_.find(e.item);
      if (it != members_.end() && it->second == e.seq) {
        members_.erase(it);
        return std::pair<T, K>(std::move(e.item), std::move(e.priority));
      }
      // Stale: discarded, or superseded by a later push of the same item.
    }
    return std::nullopt;
  }

  // The live item with the smallest (priority, sequence), left in place; stale entries met
  // at the root are dropped on the way.
  std::optional<std::pair<T, K>> peek() {
    while (const Entry* root = least()) {
      auto it = members_.find(root->item);
      if (it != members_.end() && it->second == root->seq) return std::pair<T, K>(root->item, root->priority);
      take_root();
    }
    return std::nullopt;
  }

  // As peek(), without copying: the item and its priority where they lie, valid until the
  // set next changes.
  std::optional<std::pair<const T*, const K*>> peek_in_place() {
    if (!drop_stale_head()) return std::nullopt;
    const Entry* root = least();
    return std::pair<const T*, const K*>(&root->item, &root->priority);
  }

  // Forgets the item; its heap entry goes stale. True when it was a member.
  template <class Q>
  bool discard(const Q& item) {
    if (members_.empty()) return false;
    auto it = members_.find(item);
    if (it == members_.end()) return false;
    members_.erase(it);
    return true;
  }

  // Drops stale entries at the head; true when a live item is left.
  bool drop_stale_head() {
    while (const Entry* root = least()) {
      if (live(*root)) return true;
      take_root();
    }
    return false;
  }

  // True when no other entry, live or stale, has the smallest entry's priority: pushing that
  // item again after discarding it would put it back in the same place.
  bool least_is_alone() const {
    const Entry* least_entry = least();
    if (!least_entry) return true;
    const K& p = least_entry->priority;
    auto above = [&](const Entry& e) { return p < e.priority; };
    if (!heap_.empty() && least_entry == &heap_.front()) {
      for (size_t i : {size_t{1}, size_t{2}})
        if (i < heap_.size() && !above(heap_[i])) return false;
      return run_head_ == run_.size() || above(run_[run_head_]);
    }
    if (run_head_ + 1 < run_.size() && !above(run_[run_head_ + 1])) return false;
    return heap_.empty() || above(heap_.front());
  }

  template <class Q>
  bool contains(const Q& item) const {
    return !members_.empty() && members_.find(item) != members_.end();
  }

  size_t size() const noexcept { return members_.size(); }
  size_t len() const noexcept { return members_.size(); }
  bool empty() const noexcept { return members_.empty(); }
  bool is_empty() const noexcept { return members_.empty(); }
  // Entries held, stale ones included.
  size_t heap_len() const noexcept { return heap_.size() + run_.size() - run_head_; }

  // Up to n of the smallest live items in pop order, left in the set. They are re-inserted
  // with fresh sequence numbers, so they now follow other live items of the same priority.
  std::vector<T> peek_smallest(size_t n) {
    std::vector<std::pair<T, K>> taken;
    while (taken.size() < n) {
      auto p = pop();
      if (!p) break;
      taken.push_back(std::move(*p));
    }
    std::vector<T> out;
    out.reserve(taken.size());
    for (auto& [item, priority] : taken) {
      out.push_back(item);
      push(std::move(item), std::move(priority));
    }
    return out;
  }

  // Every live item with its priority: the smallest first when it is live (a caller that
  // takes the first match gets the best one), the rest in no particular order.
  template <class F>
  void for_each(F&& fn) const {
    auto heap = [&] {
      for (const Entry& e : heap_)
        if (live(e)) fn(e.item, e.priority);
    };
    auto run = [&] {
      for (size_t i = run_head_; i < run_.size(); ++i)
        if (live(run_[i])) fn(run_[i].item, run_[i].priority);
    };
    if (!heap_.empty() && least() == &heap_.front()) {
      heap();
      run();
    } else {
      run();
      heap();
    }
  }

  void clear() {
    heap_.clear();
    run_.clear();
    run_head_ = 0;
    members_.clear();
  }

  // Drops every stale entry in one pass over the heap and restores the heap order in linear
  // time. Live items keep their entries, so the pop order does not change.
  void compact() {
    if (members_.empty()) {
      heap_.clear();
      run_.clear();
      run_head_ = 0;
      return;
    }
    std::erase_if(heap_, [this](const Entry& e) { return !live(e); });
    std::make_heap(heap_.begin(), heap_.end(), [](const Entry& a, const Entry& b) { return less(b, a); });
    run_.erase(run_.begin(), run_.begin() + static_cast<std::ptrdiff_t>(run_head_));
    run_head_ = 0;
    std::erase_if(run_, [this](const Entry& e) { return !live(e); });
  }

 private:
  struct Entry {
    T item;
    K priority;
    uint64_t seq;
  };
  bool live(const Entry& e) const {
    if (members_.empty()) return false;
    auto it = members_.find(e.item);
    return it != members_.end() && it->second == e.seq;
  }

  static bool less(const Entry& a, const Entry& b) {
    if (a.priority < b.priority) return true;
    if (b.priority < a.priority) return false;
    return a.seq < b.seq;
  }

  void append(T item, K priority, uint64_t seq) {
    // Sequence numbers only grow: an item at or after the run's last priority follows it.
    if (run_head_ == run_.size() || !(priority < run_.back().priority)) {
      run_.push_back(Entry{std::move(item), std::move(priority), seq});
      return;
    }
    heap_.push_back(Entry{std::move(item), std::move(priority), seq});
    sift_up(heap_.size() - 1);
  }

  // The entry with the smallest (priority, sequence), stale or not; null when none is held.
  const Entry* least() const {
    const bool run = run_head_ < run_.size();
    if (heap_.empty()) return run ? &run_[run_head_] : nullptr;
    if (run && less(run_[run_head_], heap_.front())) return &run_[run_head_];
    return &heap_.front();
  }

  void sift_up(size_t i) {
    Entry moving = std::move(heap_[i]);
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!less(moving, heap_[parent])) break;
      heap_[i] = std::move(heap_[parent]);
      i = parent;
    }
    heap_[i] = std::move(moving);
  }

  // Removes the smallest entry, the run's head or the heap's root.
  Entry take_root() {
    if (run_head_ < run_.size() && (heap_.empty() || less(run_[run_head_], heap_.front()))) {
      Entry head = std::move(run_[run_head_++]);
      if (run_head_ == run_.size()) {
        run_.clear();
        run_head_ = 0;
      } else if (run_head_ >= 64 && run_head_ * 2 >= run_.size()) {
        run_.erase(run_.begin(), run_.begin() + static_cast<std::ptrdiff_t>(run_head_));
        run_head_ = 0;
      }
      return head;
    }
    return take_heap_root();
  }

  // The hole left at the root walks down along the smaller children to a leaf, and the last
  // entry then rises from there: the last entry almost always belongs near the bottom, so
  // this costs about half the comparisons of a plain sift-down.
  Entry take_heap_root() {
    Entry root = std::move(heap_.front());
    Entry last = std::move(heap_.back());
    heap_.pop_back();
    const size_t n = heap_.size();
    if (n == 0) return root;
    size_t hole = 0;
    for (;;) {
      size_t child = 2 * hole + 1;
      if (child >= n) break;
      if (child + 1 < n && less(heap_[child + 1], heap_[child])) ++child;
      heap_[hole] = std::move(heap_[child]);
      hole = child;
    }
    heap_[hole] = std::move(last);
    sift_up(hole);
    return root;
  }

  std::vector<Entry> heap_;
  // Entries in ascending (priority, sequence) order from run_head_ on; those before it are
  // taken and wait to be dropped.
  std::vector<Entry> run_;
  size_t run_head_ = 0;
  boost::unordered_flat_map<T, uint64_t, Hash, Eq> members_;  // item -> sequence of its live entry
  KeyFn key_fn_ = nullptr;
  uint64_t next_seq_ = 0;
};

}  // namespace molvex
