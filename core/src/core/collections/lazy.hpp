// LazySet and LazyMap: hash collections that take no heap storage until they outgrow a few
// members. Most task records never fill theirs and most of the rest hold one or two members,
// so those live inline in the collection itself; past that, the members move to an
// open-addressing table (one allocation for the table, none per member).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include "core/types/debug_text.hpp"
#include "core/types/task_key.hpp"

namespace molvex {

namespace detail {
template <class T>
struct LazyHash : std::hash<T> {};
template <>
struct LazyHash<TaskKey> : TaskKeyHash {};
template <class T>
struct LazyEq : std::equal_to<T> {};
template <>
struct LazyEq<TaskKey> : TaskKeyEq {};

// Text of one element in state dumps: strings quoted with backslash escapes.
template <class T>
void append_element_text(std::string& out, const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>)
    append_debug_quoted(out, std::string_view(v));
  else
    out += fmt::format("{}", v);
}

// Members kept inline: as many as fit in two pointers, at least one.
template <class V>
inline constexpr size_t kLazyInline = sizeof(V) <= 2 * sizeof(void*) ? 2 * sizeof(void*) / sizeof(V) : 1;

// The storage both collections share: up to N values inline, or a pointer to a table.
// `count_` is the number of inline values, or kInTable while the table holds them.
template <class V, class Table, size_t N>
class LazyStore {
 public:
  static constexpr size_t kInlineCapacity = N;

  LazyStore() noexcept {}
  LazyStore(const LazyStore& o) { copy_from(o); }
  LazyStore(LazyStore&& o) noexcept { steal(o); }
  LazyStore& operator=(const LazyStore& o) {
    if (this != &o) {
      LazyStore tmp(o);
      reset();
      steal(tmp);
    }
    return *this;
  }
  LazyStore& operator=(LazyStore&& o) noexcept {
    if (this != &o) {
      reset();
      steal(o);
    }
    return *this;
  }
  ~LazyStore() { reset(); }

  bool in_table() const noexcept { return count_ == kInTable; }
  size_t size() const noexcept { return in_table() ? table_->size() : count_; }
  // True once the members have moved out to a table.
  bool allocated() const noexcept { return in_table(); }

  V* inline_begin() noexcept { return std::launder(reinterpret_cast<V*>(slots_)); }
  const V* inline_begin() const noexcept { return std::launder(reinterpret_cast<const V*>(slots_)); }
  Table& table() noexcept { return *table_; }
  const Table& table() const noexcept { return *table_; }

  // Index of the inline value equal to `k` under `same`, or N when there is none.
  template <class Q, class Same>
  size_t find_inline(const Q& k, Same&& same) const {
    const V* v = inline_begin();
    for (size_t i = 0; i < count_; ++i)
      if (same(v[i], k)) return i;
    return N;
  }
  template <class... A>
  V& emplace_inline(A&&... args) {
    V* slot = std::construct_at(inline_begin() + count_, std::forward<A>(args)...);
    ++count_;
    return *slot;
  }
  // Removes inline value `i`; the last value takes its place.
  void erase_inline(size_t i) noexcept {
    V* v = inline_begin();
    std::destroy_at(v + i);
    if (i + 1 != count_) {
      std::construct_at(v + i, std::move(v[count_ - 1]));
      std::destroy_at(v + count_ - 1);
    }
    --count_;
  }
  // Moves the inline values into a new table, which then holds every member.
  void spill_to_table() {
    auto t = std::make_unique<Table>();
    t->reserve(2 * N + 2);
    V* v = inline_begin();
    for (size_t i = 0; i < count_; ++i) t->insert(std::move(v[i]));
    destroy_inline();
    table_ = t.release();
    count_ = kInTable;
  }
  // Moves a small table's members back inline and frees the table.
  void return_from_table() {
    Table* t = table_;
    count_ = 0;
    for (auto it = t->begin(); it != t->end(); ++it) std::construct_at(inline_begin() + count_++, std::move(*it));
    delete t;
  }
  void reset() noexcept {
    if (in_table()) {
      delete table_;
      count_ = 0;
    } else {
      destroy_inline();
    }
  }

 private:
  static constexpr size_t kInTable = ~size_t{0};
  void destroy_inline() noexcept {
    V* v = inline_begin();
    for (size_t i = 0; i < count_; ++i) std::destroy_at(v + i);
    count_ = 0;
  }
  void copy_from(const LazyStore& o) {
    if (o.in_table()) {
      table_ = new Table(*o.table_);
      count_ = kInTable;
      return;
    }
    const V* src = o.inline_begin();
    for (size_t i = 0; i < o.count_; ++i) emplace_inline(src[i]);
  }
  void steal(LazyStore& o) noexcept {
    if (o.in_table()) {
      table_ = o.table_;
      count_ = kInTable;
      o.count_ = 0;
      return;
    }
    V* src = o.inline_begin();
    for (size_t i = 0; i < o.count_; ++i) emplace_inline(std::move(src[i]));
    o.destroy_inline();
  }

  size_t count_ = 0;
  union {
    alignas(V) unsigned char slots_[N * sizeof(V)];
    Table* table_;
  };
};

// Walks the inline values as a range, or the table with its own iterator.
template <class V, class TableIt>
class LazyIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = V;
  using difference_type = std::ptrdiff_t;
  using pointer = const V*;
  using reference = const V&;

  LazyIterator() = default;
  explicit LazyIterator(const V* p) noexcept : p_(p) {}
  explicit LazyIterator(TableIt it) noexcept : it_(it), in_table_(true) {}

  reference operator*() const { return in_table_ ? *it_ : *p_; }
  pointer operator->() const { return &**this; }
  LazyIterator& operator++() {
    if (in_table_)
      ++it_;
    else
      ++p_;
    return *this;
  }
  LazyIterator operator++(int) {
    LazyIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const LazyIterator& a, const LazyIterator& b) {
    return a.in_table_ == b.in_table_ && (a.in_table_ ? a.it_ == b.it_ : a.p_ == b.p_);
  }

 private:
  const V* p_ = nullptr;
  TableIt it_{};
  bool in_table_ = false;
};
}  // namespace detail

template <class T, class Hash = detail::LazyHash<T>, class Eq = detail::LazyEq<T>>
class LazySet {
 public:
  using Table = boost::unordered_flat_set<T, Hash, Eq>;
  using const_iterator = detail::LazyIterator<T, typename Table::const_iterator>;
  static constexpr size_t kInlineCapacity = detail::kLazyInline<T>;

  bool insert(T v) {
    if (!store_.in_table()) {
      if (store_.find_inline(v, Eq{}) != kInlineCapacity) return false;
      if (store_.size() < kInlineCapacity) {
        store_.emplace_inline(std::move(v));
        return true;
      }
      store_.spill_to_table();
    }
    return store_.table().insert(std::move(v)).second;
  }
  // Removing the last element frees the storage.
  template <class Q>
  bool remove(const Q& v) {
    if (!store_.in_table()) {
      size_t i = store_.find_inline(v, Eq{});
      if (i == kInlineCapacity) return false;
      store_.erase_inline(i);
      return true;
    }
    if (store_.table().erase(v) == 0) return false;
    if (store_.table().size() <= kInlineCapacity / 2) store_.return_from_table();
    return true;
  }
  template <class Q>
  bool contains(const Q& v) const {
    if (!store_.in_table()) return store_.find_inline(v, Eq{}) != kInlineCapacity;
    return store_.table().contains(v);
  }
  size_t size() const noexcept { return store_.size(); }
  size_t len() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  // True while the members live in a heap table rather than inline.
  bool allocated() const noexcept { return store_.allocated(); }

  // Takes every element out at once and returns the collection to its absent state.
  std::vector<T> take() {
    std::vector<T> out;
    out.reserve(size());
    if (store_.in_table()) {
      for (auto it = store_.table().begin(); it != store_.table().end(); ++it) out.push_back(std::move(*it));
    } else {
      T* v = store_.inline_begin();
      for (size_t i = 0; i < store_.size(); ++i) out.push_back(std::move(v[i]));
    }
    store_.reset();
    return out;
  }
  void clear() noexcept { store_.reset(); }

  const_iterator begin() const {
    return store_.in_table() ? const_iterator(store_.table().cbegin()) : const_iterator(store_.inline_begin());
  }
  const_iterator end() const {
    return store_.in_table() ? const_iterator(store_.table().cend())
                             : const_iterator(store_.inline_begin() + store_.size());
  }

  // {"a", "b"} in iteration order; {} when empty.
  std::string to_string() const {
    std::string out = "{";
    bool first = true;
    for (const auto& v : *this) {
      if (!first) out += ", ";
      first = false;
      detail::append_element_text(out, v);
    }
    return out + "}";
  }

 private:
  detail::LazyStore<T, Table, kInlineCapacity> store_;
};

template <class K, class V, class Hash = detail::LazyHash<K>, class Eq = detail::LazyEq<K>>
class LazyMap {
 public:
  using Table = boost::unordered_flat_map<K, V, Hash, Eq>;
  using value_type = std::pair<const K, V>;
  using const_iterator = detail::LazyIterator<value_type, typename Table::const_iterator>;
  static constexpr size_t kInlineCapacity = detail::kLazyInline<value_type>;

  // Inserts or replaces; returns the previous value.
  std::optional<V> insert(K k, V v) {
    if (V* cur = get_mut(k)) {
      std::optional<V> old(std::move(*cur));
      *cur = std::move(v);
      return old;
    }
    if (!store_.in_table()) {
      if (store_.size() < kInlineCapacity) {
        store_.emplace_inline(std::move(k), std::move(v));
        return std::nullopt;
      }
      store_.spill_to_table();
    }
    store_.table().emplace(std::move(k), std::move(v));
    return std::nullopt;
  }
  // Removes and returns the value; removing the last entry frees the storage.
  template <class Q>
  std::optional<V> remove(const Q& k) {
    if (!store_.in_table()) {
      size_t i = store_.find_inline(k, same_key{});
      if (i == kInlineCapacity) return std::nullopt;
      std::optional<V> old(std::move(store_.inline_begin()[i].second));
      store_.erase_inline(i);
      return old;
    }
    auto it = store_.table().find(k);
    if (it == store_.table().end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    store_.table().erase(it);
    if (store_.table().size() <= kInlineCapacity / 2) store_.return_from_table();
    return old;
  }
  template <class Q>
  const V* get(const Q& k) const {
    return const_cast<LazyMap*>(this)->get_mut(k);
  }
  template <class Q>
  V* get_mut(const Q& k) {
    if (!store_.in_table()) {
      size_t i = store_.find_inline(k, same_key{});
      return i == kInlineCapacity ? nullptr : &store_.inline_begin()[i].second;
    }
    auto it = store_.table().find(k);
    return it == store_.table().end() ? nullptr : &it->second;
  }
  template <class Q>
  bool contains(const Q& k) const {
    return get(k) != nullptr;
  }
  size_t size() const noexcept { return store_.size(); }
  size_t len() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  bool allocated() const noexcept { return store_.allocated(); }

  std::vector<std::pair<K, V>> take() {
    std::vector<std::pair<K, V>> out;
    out.reserve(size());
    for (const auto& [k, v] : *this) out.emplace_back(k, std::move(const_cast<V&>(v)));
    store_.reset();
    return out;
  }
  void clear() noexcept { store_.reset(); }

  const_iterator begin() const {
    return store_.in_table() ? const_iterator(store_.table().cbegin()) : const_iterator(store_.inline_begin());
  }
  const_iterator end() const {
    return store_.in_table() ? const_iterator(store_.table().cend())
                             : const_iterator(store_.inline_begin() + store_.size());
  }

  // {"k": "v", ...} in iteration order; {} when empty.
  std::string to_string() const {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : *this) {
      if (!first) out += ", ";
      first = false;
      detail::append_element_text(out, k);
      out += ": ";
      detail::append_element_text(out, v);
    }
    return out + "}";
  }

 private:
  struct same_key {
    template <class Q>
    bool operator()(const value_type& entry, const Q& k) const {
      return Eq{}(entry.first, k);
    }
  };
  detail::LazyStore<value_type, Table, kInlineCapacity> store_;
};

}  // namespace molvex
