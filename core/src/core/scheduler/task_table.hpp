// The task table: an open-addressing index from key to slot, and the records themselves in
// fixed-size chunks. A record never moves while it lives, and the index holds 16 bytes per
// entry, so the slack an open-addressing table keeps costs 16 bytes a slot rather than a
// whole record. Slots of erased records are reused.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/types/task_key.hpp"

namespace molvex::scheduler {

template <class V>
class TaskTable {
  using Index = boost::unordered_flat_map<TaskKey, uint32_t, TaskKeyHash, TaskKeyEq>;
  static constexpr uint32_t kChunkBits = 12;
  static constexpr uint32_t kChunk = 1u << kChunkBits;

 public:
  using value_type = std::pair<const TaskKey&, V&>;

  TaskTable() = default;
  // The table moved from is a new, empty one: it must not keep the version it handed on.
  TaskTable(TaskTable&& o) noexcept { *this = std::move(o); }
  TaskTable& operator=(TaskTable&& o) noexcept {
    if (this == &o) return *this;
    index_ = std::exchange(o.index_, Index());
    chunks_ = std::exchange(o.chunks_, {});
    free_ = std::exchange(o.free_, {});
    used_ = std::exchange(o.used_, 0);
    id_ = std::exchange(o.id_, next_id());
    changes_ = std::exchange(o.changes_, 0);
    return *this;
  }

  template <class IndexIt, class Table, class Ref>
  class Iter {
   public:
    Iter() = default;
    Iter(IndexIt it, Table* table) : it_(it), table_(table) {}
    Ref& operator*() const {
      ref_.reset();
      ref_.emplace(it_->first, table_->slot(it_->second));
      return *ref_;
    }
    Ref* operator->() const { return &**this; }
    Iter& operator++() {
      ++it_;
      return *this;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.it_ == b.it_; }

   private:
    friend class TaskTable;
    IndexIt it_{};
    Table* table_ = nullptr;
    mutable std::optional<Ref> ref_;
  };
  using iterator = Iter<typename Index::iterator, TaskTable, std::pair<const TaskKey&, V&>>;
  using const_iterator = Iter<typename Index::const_iterator, const TaskTable, std::pair<const TaskKey&, const V&>>;

  template <class Q>
  iterator find(const Q& key) {
    return iterator(index_.find(key), this);
  }
  template <class Q>
  const_iterator find(const Q& key) const {
    return const_iterator(index_.find(key), this);
  }
  template <class Q>
  bool contains(const Q& key) const {
    return index_.contains(key);
  }
  iterator begin() { return iterator(index_.begin(), this); }
  iterator end() { return iterator(index_.end(), this); }
  const_iterator begin() const { return const_iterator(index_.begin(), this); }
  const_iterator end() const { return const_iterator(index_.end(), this); }

  // Inserts the record unless the key is present; (position, inserted).
  std::pair<iterator, bool> emplace(const TaskKey& key, V&& value) {
    auto [it, inserted] = index_.try_emplace(key, 0u);
    if (!inserted) return {iterator(it, this), false};
    const uint32_t s = take_slot(it);
    slot(s) = std::move(value);
    return {iterator(it, this), true};
  }
  // As emplace, with the new record left as a default one for the caller to fill in place:
  // a slot is default whenever it is free, so nothing is built or moved. (record, inserted).
  std::pair<V*, bool> emplace_default(const TaskKey& key) {
    auto [it, inserted] = index_.try_emplace(key, 0u);
    if (!inserted) return {&slot(it->second), false};
    return {&slot(take_slot(it)), true};
  }
  void erase(iterator it) {
    const uint32_t s = it.it_->second;
    index_.erase(it.it_);
    slot(s) = V();
    free_.push_back(s);
    ++changes_;
  }
  // Names the set of keys: it changes with every key added or removed, and no two tables
  // share one, so a reader that kept records' addresses may use them again while the
  // version it saw is still the table's.
  struct KeySetVersion {
    uint64_t table = 0;
    uint64_t changes = 0;
    friend bool operator==(const KeySetVersion&, const KeySetVersion&) = default;
  };
  KeySetVersion key_set_version() const noexcept { return {id_, changes_}; }

  void reserve(size_t n) { index_.reserve(n); }
  // How many keys fit before the index grows.
  size_t max_load() const noexcept { return index_.max_load(); }
  size_t size() const noexcept { return index_.size(); }
  bool empty() const noexcept { return index_.empty(); }

 private:
  // A free slot for the key just added at `it`; a failure to grow takes the key out again.
  uint32_t take_slot(typename Index::iterator it) {
    uint32_t s;
    if (!free_.empty()) {
      s = free_.back();
      free_.pop_back();
    } else {
      if ((used_ & (kChunk - 1)) == 0 && (used_ >> kChunkBits) == chunks_.size()) {
        try {
          chunks_.push_back(std::make_unique<V[]>(kChunk));
        } catch (...) {
          index_.erase(it);
          throw;
        }
      }
      s = used_++;
    }
    it->second = s;
    ++changes_;
    return s;
  }
  V& slot(uint32_t s) { return chunks_[s >> kChunkBits][s & (kChunk - 1)]; }
  const V& slot(uint32_t s) const { return chunks_[s >> kChunkBits][s & (kChunk - 1)]; }

  Index index_;
  std::vector<std::unique_ptr<V[]>> chunks_;
  std::vector<uint32_t> free_;
  uint32_t used_ = 0;
  static uint64_t next_id() noexcept {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t id_ = next_id();
  uint64_t changes_ = 0;
};

}  // namespace molvex::scheduler
