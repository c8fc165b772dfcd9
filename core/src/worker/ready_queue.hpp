// The worker's task queues: (key, priority) elements, smallest priority first, equal
// priorities in insertion order, constant-time membership and lazy removal.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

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
  // Does nothing when the element is already queued.
  void add(const TaskKey& key, Priority priority) { push(ReadyTask{key, priority}); }
  void push(ReadyTask task) {
    if (!members_.insert(task).second) return;
    heap_.push_back(Entry{std::move(task), seq_++});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
  }
  void discard(const TaskKey& key, Priority priority) { members_.erase(ReadyTask{key, priority}); }
  bool contains(const TaskKey& key, Priority priority) const {
    return members_.count(ReadyTask{key, priority}) != 0;
  }
  std::optional<ReadyTask> pop() {
    while (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end(), Later{});
      Entry e = std::move(heap_.back());
      heap_.pop_back();
      auto it = members_.find(e.task);
      if (it != members_.end()) {
        members_.erase(it);
        return std::move(e.task);
      }
    }
    return std::nullopt;
  }
  // Drops stale entries at the head; true when a live element is left.
  bool drop_stale_head() {
    while (!heap_.empty() && !members_.count(heap_.front().task)) {
      std::pop_heap(heap_.begin(), heap_.end(), Later{});
      heap_.pop_back();
    }
    return !heap_.empty();
  }
  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  size_t heap_len() const { return heap_.size(); }
  // The live elements, in no particular order.
  const std::unordered_set<ReadyTask, ReadyTaskHash>& members() const { return members_; }

 private:
  struct Entry {
    ReadyTask task;
    uint64_t seq;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      if (a.task.priority != b.task.priority) return b.task.priority < a.task.priority;
      return b.seq < a.seq;
    }
  };
  std::vector<Entry> heap_;
  std::unordered_set<ReadyTask, ReadyTaskHash> members_;
  uint64_t seq_ = 0;
};

}  // namespace molvex::worker
