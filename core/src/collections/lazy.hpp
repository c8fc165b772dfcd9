// LazySet and LazyMap: hash collections that take no storage until their first element.
// Most task records never fill theirs, so an empty one costs one pointer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "types/task_key.hpp"

namespace molvex {

namespace detail {
// Deriving from the base hash, rather than wrapping it, also passes on any is_transparent member,
// which unordered containers need on both the hash and the equality before they look up a borrowed
// key without building a T.
template <class T>
struct LazyHash : std::hash<T> {};
template <>
struct LazyHash<TaskKey> : TaskKeyHash {};
template <class T>
struct LazyEq : std::equal_to<T> {};
template <>
struct LazyEq<TaskKey> : TaskKeyEq {};

// Text of one element in state dumps: strings quoted with backslash escapes.
std::string quoted(std::string_view s);
template <class T>
std::string element_text(const T& v) {
  // Anything that converts to string_view is quoted, so the text a prints as "a" while the int 1
  // prints as 1; other types need an fmt formatter.
  if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return quoted(std::string_view(v));
  else
    return fmt::format("{}", v);
}
}  // namespace detail

template <class T, class Hash = detail::LazyHash<T>, class Eq = detail::LazyEq<T>>
class LazySet {
 public:
  using Set = std::unordered_set<T, Hash, Eq>;

  LazySet() = default;
  LazySet(const LazySet& o) : set_(o.set_ ? std::make_unique<Set>(*o.set_) : nullptr) {}
  // The copy is built before the old set is released, so a throwing copy leaves this set as it
  // was.
  LazySet& operator=(const LazySet& o) {
    if (this != &o) set_ = o.set_ ? std::make_unique<Set>(*o.set_) : nullptr;
    return *this;
  }
  // Moving hands over the pointer alone: the source becomes null, which is a valid empty set that
  // can be filled again.
  LazySet(LazySet&&) noexcept = default;
  LazySet& operator=(LazySet&&) noexcept = default;

  // True when v was new; an equal element already stored stays and v is dropped.
  bool insert(T v) {
    if (!set_) set_ = std::make_unique<Set>();
    return set_->insert(std::move(v)).second;
  }
  // Removing the last element frees the storage.
  template <class Q>
  bool remove(const Q& v) {
    if (!set_) return false;
    auto it = set_->find(v);
    if (it == set_->end()) return false;
    set_->erase(it);
    // This invalidates end() as well as the erased iterator, so a loop over the set must not go on
    // after removing the last element.
    if (set_->empty()) set_.reset();
    return true;
  }
  template <class Q>
  bool contains(const Q& v) const {
    return set_ && set_->find(v) != set_->end();
  }
  size_t size() const noexcept { return set_ ? set_->size() : 0; }
  size_t len() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  bool allocated() const noexcept { return set_ != nullptr; }

  // Takes every element out at once and returns the collection to its absent state.
  Set take() {
    Set out;
    if (set_) out = std::move(*set_);
    set_.reset();
    return out;
  }
  void clear() noexcept { set_.reset(); }

  // With no storage, begin() and end() both come from the one shared empty set, so they compare
  // equal. Both must be obtained in the same storage state, since iterators of different
  // containers must not be compared.
  typename Set::const_iterator begin() const { return set_ ? set_->cbegin() : empty_set().cbegin(); }
  typename Set::const_iterator end() const { return set_ ? set_->cend() : empty_set().cend(); }

  // {"a", "b"} in iteration order; {} when empty.
  std::string to_string() const {
    std::string out = "{";
    bool first = true;
    for (const auto& v : *this) {
      if (!first) out += ", ";
      first = false;
      out += detail::element_text(v);
    }
    return out + "}";
  }

 private:
  static const Set& empty_set() {
    static const Set s;
    return s;
  }
  // Null means empty, so every access tests the pointer first.
  std::unique_ptr<Set> set_;
};

// Follows the same storage scheme as LazySet, with null standing for the empty map.
template <class K, class V, class Hash = detail::LazyHash<K>, class Eq = detail::LazyEq<K>>
class LazyMap {
 public:
  using Map = std::unordered_map<K, V, Hash, Eq>;

  LazyMap() = default;
  LazyMap(const LazyMap& o) : map_(o.map_ ? std::make_unique<Map>(*o.map_) : nullptr) {}
  LazyMap& operator=(const LazyMap& o) {
    if (this != &o) map_ = o.map_ ? std::make_unique<Map>(*o.map_) : nullptr;
    return *this;
  }
  LazyMap(LazyMap&&) noexcept = default;
  LazyMap& operator=(LazyMap&&) noexcept = default;

  // Inserts or replaces; returns the previous value.
  std::optional<V> insert(K k, V v) {
    if (!map_) map_ = std::make_unique<Map>();
    // try_emplace leaves k and v unmoved when the key already exists, which is why v can still be
    // stored below. Inserting 1 and then 2 under "a" returns nullopt, then 1, and leaves 2 in the
    // map.
    auto [it, inserted] = map_->try_emplace(std::move(k), std::move(v));
    if (inserted) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    it->second = std::move(v);
    return old;
  }
  // Removes and returns the value; removing the last entry frees the storage.
  template <class Q>
  std::optional<V> remove(const Q& k) {
    if (!map_) return std::nullopt;
    auto it = map_->find(k);
    if (it == map_->end()) return std::nullopt;
    // The value has to be moved out before erase destroys its node.
    std::optional<V> old(std::move(it->second));
    map_->erase(it);
    if (map_->empty()) map_.reset();
    return old;
  }
  // Null when the key is absent. The pointer survives rehashing and a move of the whole map,
  // because entries live in nodes, but not removal of its entry, clear() or take(). A replacing
  // insert() changes the value it points to.
  template <class Q>
  const V* get(const Q& k) const {
    if (!map_) return nullptr;
    auto it = map_->find(k);
    return it == map_->end() ? nullptr : &it->second;
  }
  template <class Q>
  V* get_mut(const Q& k) {
    if (!map_) return nullptr;
    auto it = map_->find(k);
    return it == map_->end() ? nullptr : &it->second;
  }
  template <class Q>
  bool contains(const Q& k) const {
    return get(k) != nullptr;
  }
  size_t size() const noexcept { return map_ ? map_->size() : 0; }
  size_t len() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  bool allocated() const noexcept { return map_ != nullptr; }

  Map take() {
    Map out;
    // Moves the whole table without copying entries; the reset then discards the moved-from map,
    // whose contents are unspecified.
    if (map_) out = std::move(*map_);
    map_.reset();
    return out;
  }
  void clear() noexcept { map_.reset(); }

  typename Map::const_iterator begin() const { return map_ ? map_->cbegin() : empty_map().cbegin(); }
  typename Map::const_iterator end() const { return map_ ? map_->cend() : empty_map().cend(); }

  // {"k": "v", ...} in iteration order; {} when empty.
  std::string to_string() const {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : *this) {
      if (!first) out += ", ";
      first = false;
      out += detail::element_text(k);
      out += ": ";
      out += detail::element_text(v);
    }
    return out + "}";
  }

 private:
  static const Map& empty_map() {
    static const Map m;
    return m;
  }
  std::unique_ptr<Map> map_;
};

}  // namespace molvex
