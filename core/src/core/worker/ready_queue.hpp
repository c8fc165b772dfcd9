// The worker's task queues: (key, priority) elements, smallest priority first, equal
// priorities in insertion order, constant-time membership and lazy removal. Every task
// passes through the ready queue, so membership is probed with a borrowed key instead of
// a copy.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/collections/heap_set.hpp"
#include "core/types/task_key.hpp"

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

// The shared HeapSet over (key, priority) elements, ordered by the element's priority.
class ReadyQueue {
 public:
  // Does nothing when the element is already queued.
  void add(const TaskKey& key, Priority priority) {
    if (contains(key, priority)) return;
    set_.push(ReadyTask{key, priority}, priority);
  }
  // Puts an element back with its own priority behind the others of that priority.
  void push(ReadyTask task) {
    const Priority priority = task.priority;
    set_.push(std::move(task), priority);
  }
  void discard(const TaskKey& key, Priority priority) { set_.discard(ReadyTaskRef{key, priority}); }
  bool contains(const TaskKey& key, Priority priority) const { return set_.contains(ReadyTaskRef{key, priority}); }
  // Removes and returns the live element that leaves first.
  std::optional<ReadyTask> pop() {
    auto top = set_.pop();
    if (!top) return std::nullopt;
    return std::move(top->first);
  }
  // Drops stale entries at the head; true when a live element is left.
  bool drop_stale_head() { return set_.drop_stale_head(); }
  size_t size() const { return set_.size(); }
  bool empty() const { return set_.empty(); }
  // Entries in the heap array, stale ones included.
  size_t heap_len() const { return set_.heap_len(); }
  // Every live element, in no particular order.
  template <class F>
  void for_each(F&& fn) const {
    set_.for_each([&](const ReadyTask& task, const Priority&) { fn(task); });
  }

 private:
  HeapSet<ReadyTask, Priority, ReadyTaskHash, ReadyTaskEq> set_;
};

}  // namespace molvex::worker
