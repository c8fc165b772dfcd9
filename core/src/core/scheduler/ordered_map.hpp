// Insertion-ordered map and set: entries live in a vector in insertion order, and an
// open-addressing index maps each key to its position. Lookups cost one probe, iteration is
// a walk over the vector, and removal swaps the last entry into the hole (so removal moves
// one entry, and the order after a removal is no longer pure insertion order).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/types/task_key.hpp"

namespace molvex::scheduler {

template <class K, class V, class Hash = TaskKeyHash, class Eq = TaskKeyEq>
class OrderedMap {
 public:
  using Entry = std::pair<K, V>;

  template <class Q>
  V* find(const Q& k) {
    if (index_.empty()) return nullptr;
    auto it = index_.find(k);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  template <class Q>
  const V* find(const Q& k) const {
    if (index_.empty()) return nullptr;
    auto it = index_.find(k);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  template <class Q>
  bool contains(const Q& k) const {
    return find(k) != nullptr;
  }
  // Position of the key, or size() when absent.
  template <class Q>
  size_t index_of(const Q& k) const {
    if (index_.empty()) return entries_.size();
    auto it = index_.find(k);
    return it == index_.end() ? entries_.size() : it->second;
  }
  // The value under k, default-constructed at the back when new.
  V& operator[](const K& k) { return try_emplace(k).first; }
  // (value, inserted); an existing entry keeps its value and place.
  template <class... Args>
  std::pair<V&, bool> try_emplace(const K& k, Args&&... args) {
    auto [it, inserted] = index_.try_emplace(k, static_cast<uint32_t>(entries_.size()));
    if (!inserted) return {entries_[it->second].second, false};
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(k),
                          std::forward_as_tuple(std::forward<Args>(args)...));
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
    if (index_.empty()) return false;
    auto it = index_.find(k);
    if (it == index_.end()) return false;
    const uint32_t pos = it->second;
    index_.erase(it);
    if (pos + 1 != entries_.size()) {
      entries_[pos] = std::move(entries_.back());
      index_[entries_[pos].first] = pos;
    }
    entries_.pop_back();
    return true;
  }
  void clear() {
    entries_.clear();
    index_.clear();
  }
  void reserve(size_t n) {
    entries_.reserve(n);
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
  }

 private:
  std::vector<Entry> entries_;
  boost::unordered_flat_map<K, uint32_t, Hash, Eq> index_;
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
