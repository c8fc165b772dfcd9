// Insertion-ordered map and set: entries live in a vector in insertion order, and an
// open-addressing index maps each key to its position (for a map, once it holds more than a
// few entries). Lookups cost one probe, iteration is
// a walk over the vector, and removal swaps the last entry into the hole (so removal moves
// one entry, and the order after a removal is no longer pure insertion order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/types/task_key.hpp"

namespace molvex::scheduler {

// Up to `ScanUpTo` entries a lookup walks the vector and no index is kept. Most maps are a
// handler's outbox, which names one peer or a few: building a hash index for each of them (an
// allocation, then a probe per lookup) cost more than the walk it replaces. A long-lived map
// of large values that is looked up all the time (the worker table) keeps its index from the
// first entry.
template <class K, class V, class Hash = TaskKeyHash, class Eq = TaskKeyEq, size_t ScanUpTo = 8>
class OrderedMap {
 public:
  using Entry = std::pair<K, V>;
  static constexpr size_t kScanUpTo = ScanUpTo;

  template <class Q>
  V* find(const Q& k) {
    const size_t pos = index_of(k);
    return pos == entries_.size() ? nullptr : &entries_[pos].second;
  }
  template <class Q>
  const V* find(const Q& k) const {
    const size_t pos = index_of(k);
    return pos == entries_.size() ? nullptr : &entries_[pos].second;
  }
  template <class Q>
  bool contains(const Q& k) const {
    return index_of(k) != entries_.size();
  }
  // Position of the key, or size() when absent.
  template <class Q>
  size_t index_of(const Q& k) const {
    if (!indexed_) {
      const Eq eq;
      for (size_t i = 0; i < entries_.size(); ++i)
        if (eq(entries_[i].first, k)) return i;
      return entries_.size();
    }
    auto it = index_.find(k);
    return it == index_.end() ? entries_.size() : it->second;
  }
  // The value under k, default-constructed at the back when new.
  V& operator[](const K& k) { return try_emplace(k).first; }
  // (value, inserted); an existing entry keeps its value and place.
  template <class... Args>
  std::pair<V&, bool> try_emplace(const K& k, Args&&... args) {
    const size_t pos = index_of(k);
    if (pos != entries_.size()) return {entries_[pos].second, false};
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(k),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    // Indexed under the entry's own copy: `k` may belong to an argument the entry has just
    // been moved from.
    if (indexed_)
      index_.emplace(entries_.back().first, static_cast<uint32_t>(pos));
    else if (entries_.size() > kScanUpTo)
      build_index();
    return {entries_.back().second, true};
  }
  // Inserts or replaces; a replaced entry keeps its place.
  void insert_or_assign(const K& k, V v) {
    auto [slot, inserted] = try_emplace(k);
    slot = std::move(v);
    (void)inserted;
  }
  template <class Q>
  bool swap_remove(const Q& k) {
    const size_t pos = index_of(k);
    if (pos == entries_.size()) return false;
    if (indexed_) index_.erase(entries_[pos].first);
    if (pos + 1 != entries_.size()) {
      entries_[pos] = std::move(entries_.back());
      if (indexed_) index_[entries_[pos].first] = static_cast<uint32_t>(pos);
    }
    entries_.pop_back();
    return true;
  }
  void clear() {
    entries_.clear();
    index_.clear();
    indexed_ = false;
  }
  void reserve(size_t n) {
    entries_.reserve(n);
    if (n <= kScanUpTo) return;
    if (!indexed_) build_index();
    index_.reserve(n);
  }
  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const Entry& at(size_t i) const { return entries_[i]; }
  Entry& at(size_t i) { return entries_[i]; }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  // Moves every entry out in order into `out` (whose old contents are dropped) and leaves
  // the map empty; the map takes over `out`'s storage, so draining in a loop allocates once.
  void drain_into(std::vector<Entry>& out) {
    out.clear();
    out.swap(entries_);
    index_.clear();
    indexed_ = false;
  }

 private:
  void build_index() {
    index_.reserve(entries_.size() * 2);
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, static_cast<uint32_t>(i));
    indexed_ = true;
  }

  std::vector<Entry> entries_;
  boost::unordered_flat_map<K, uint32_t, Hash, Eq> index_;
  bool indexed_ = false;
};

template <class K, class Hash = TaskKeyHash, class Eq = TaskKeyEq>
class OrderedSet {
 public:
  bool insert(const K& k) {
    auto [it, inserted] = index_.try_emplace(k, static_cast<uint32_t>(items_.size()));
    if (inserted) items_.push_back(k);
    return inserted;
  }
  template <class Q>
  bool contains(const Q& k) const {
    return !index_.empty() && index_.find(k) != index_.end();
  }
  template <class Q>
  bool swap_remove(const Q& k) {
    if (index_.empty()) return false;
    auto it = index_.find(k);
    if (it == index_.end()) return false;
    const uint32_t pos = it->second;
    index_.erase(it);
    if (pos + 1 != items_.size()) {
      items_[pos] = std::move(items_.back());
      index_[items_[pos]] = pos;
    }
    items_.pop_back();
    return true;
  }
  void clear() {
    items_.clear();
    index_.clear();
  }
  size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  const K& at(size_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<K> items_;
  boost::unordered_flat_map<K, uint32_t, Hash, Eq> index_;
};

}  // namespace molvex::scheduler
