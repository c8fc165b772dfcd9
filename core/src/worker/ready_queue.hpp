// The worker's task queues: (key, priority) elements, smallest priority first, equal
// priorities in insertion order, constant-time membership and lazy removal.
//
// A binary min-heap of (element, sequence) entries beside an open-addressing member table
// that maps each live element to the sequence of its live entry. Removal only forgets the
// member; its heap entry goes stale and is skipped when it reaches the root. An element
// removed and added again leaves at its new place, never through its stale entry. Every
// task passes through the ready queue, so the member table allocates nothing per element
// and is probed with a borrowed key instead of a copy.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "types/task_key.hpp"

namespace molvex::worker {

struct ReadyTask {
  TaskKey key;
  Priority priority;
  friend bool operator==(const ReadyTask& a, const ReadyTask& b) {
    return a.priority == b.priority && a.key == b.key;
  }
};

// A (key, priority) pair to look an element up by, without copying the key.
struct ReadyTaskRef {
  const TaskKey& key;
  Priority priority;
};

struct ReadyTaskHash {
  using is_transparent = void;
  static size_t combine(size_t h, Priority p) noexcept {
    h ^= std::hash<int64_t>{}(p.first) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<int32_t>{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
  size_t operator()(const ReadyTask& t) const noexcept { return combine(t.key.hash(), t.priority); }
  size_t operator()(const ReadyTaskRef& t) const noexcept { return combine(t.key.hash(), t.priority); }
};

struct ReadyTaskEq {
  using is_transparent = void;
  bool operator()(const ReadyTask& a, const ReadyTask& b) const noexcept { return a == b; }
  bool operator()(const ReadyTaskRef& a, const ReadyTask& b) const noexcept {
    return a.priority == b.priority && a.key == b.key;
  }
  bool operator()(const ReadyTask& a, const ReadyTaskRef& b) const noexcept {
    return a.priority == b.priority && a.key == b.key;
  }
};

class ReadyQueue {
 public:
  // Does nothing when the element is already queued.
  void add(const TaskKey& key, Priority priority) {
    if (contains(key, priority)) return;
    const uint64_t seq = next_seq_++;
    members_.emplace(ReadyTask{key, priority}, seq);
    append(ReadyTask{key, priority}, seq);
  }
  // Puts an element back with its own priority behind the others of that priority.
  void push(ReadyTask task) {
    if (contains(task.key, task.priority)) return;
    const uint64_t seq = next_seq_++;
    members_.emplace(task, seq);
    append(std::move(task), seq);
  }
  void discard(const TaskKey& key, Priority priority) {
    if (members_.empty()) return;
    auto it = members_.find(ReadyTaskRef{key, priority});
    if (it == members_.end()) return;
    members_.erase(it);
    forget_stale();
  }
  bool contains(const TaskKey& key, Priority priority) const {
    return !members_.empty() && members_.find(ReadyTaskRef{key, priority}) != members_.end();
  }
  // Removes and returns the live element that leaves first.
  std::optional<ReadyTask> pop() {
    while (!heap_.empty()) {
      Entry e = take_root();
      auto it = members_.find(e.task);
      if (it != members_.end() && it->second == e.seq) {
        members_.erase(it);
        forget_stale();
        return std::move(e.task);
      }
      // Stale: discarded, or superseded by a later add of the same element.
    }
    return std::nullopt;
  }
  // Drops stale entries at the head; true when a live element is left.
  bool drop_stale_head() {
    while (!heap_.empty()) {
      if (live(heap_.front())) return true;
      take_root();
    }
    return false;
  }
  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  // Entries in the heap array, stale ones included.
  size_t heap_len() const { return heap_.size(); }
  // Every live element, in no particular order.
  template <class F>
  void for_each(F&& fn) const {
    for (const Entry& e : heap_)
      if (live(e)) fn(e.task);
  }

 private:
  struct Entry {
    ReadyTask task;
    uint64_t seq;
  };
  static bool less(const Entry& a, const Entry& b) {
    if (a.task.priority < b.task.priority) return true;
    if (b.task.priority < a.task.priority) return false;
    return a.seq < b.seq;
  }
  // Once no element is live every heap entry is stale: drop them all at once.
  void forget_stale() {
    if (members_.empty()) heap_.clear();
  }
  bool live(const Entry& e) const {
    if (members_.empty()) return false;
    auto it = members_.find(e.task);
    return it != members_.end() && it->second == e.seq;
  }

  void append(ReadyTask task, uint64_t seq) {
    heap_.push_back(Entry{std::move(task), seq});
    sift_up(heap_.size() - 1);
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

  // Removes the root. The hole left at the root walks down along the smaller children to
  // a leaf and the last entry rises from there: the last entry almost always belongs near
  // the bottom, so this costs about half the comparisons of a plain sift-down.
  Entry take_root() {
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
  boost::unordered_flat_map<ReadyTask, uint64_t, ReadyTaskHash, ReadyTaskEq> members_;  // live entry's sequence
  uint64_t next_seq_ = 0;
};

}  // namespace molvex::worker
