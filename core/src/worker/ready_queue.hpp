// The worker's task queues: (key, priority) elements, smallest priority first, equal
// priorities in insertion order, constant-time membership and lazy removal.
#pragma once

#include <cstdint>
#include <optional>

#include "collections/heap_set.hpp"
#include "types/task_key.hpp"

namespace molvex::worker {

struct ReadyTask {
  TaskKey key;
  Priority priority;
  friend bool operator==(const ReadyTask& a, const ReadyTask& b) {
    return a.priority == b.priority && a.key == b.key;
  }
};

struct ReadyTaskHash {
  size_t operator()(const ReadyTask& t) const noexcept {
    size_t h = t.key.hash();
    h ^= std::hash<int64_t>{}(t.priority.first) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<int32_t>{}(t.priority.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

class ReadyQueue {
 public:
  ReadyQueue() : set_(Set::with_key_fn(&priority_of)) {}

  // Does nothing when the element is already queued.
  void add(const TaskKey& key, Priority priority) { set_.add(ReadyTask{key, priority}); }
  // Puts an element back with its own priority behind the others of that priority.
  void push(ReadyTask task) {
    Priority p = task.priority;
    set_.push(std::move(task), p);
  }
  void discard(const TaskKey& key, Priority priority) { set_.discard(ReadyTask{key, priority}); }
  bool contains(const TaskKey& key, Priority priority) const { return set_.contains(ReadyTask{key, priority}); }
  std::optional<ReadyTask> pop() {
    auto p = set_.pop();
    if (!p) return std::nullopt;
    return std::move(p->first);
  }
  // Drops stale entries at the head; true when a live element is left.
  bool drop_stale_head() { return set_.peek().has_value(); }
  size_t size() const { return set_.size(); }
  bool empty() const { return set_.empty(); }
  size_t heap_len() const { return set_.heap_len(); }
  // Every live element, in no particular order.
  template <class F>
  void for_each(F&& fn) const {
    set_.for_each([&](const ReadyTask& t, const Priority&) { fn(t); });
  }

 private:
  using Set = HeapSet<ReadyTask, Priority, ReadyTaskHash>;
  static Priority priority_of(const ReadyTask& t) { return t.priority; }
  Set set_;
};

}  // namespace molvex::worker
