// Argument trees that are written straight to pickle bytes, with no Python
// object made on the way (see emit.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace molvex::pickle_emit {

struct PickleValue;
using PickleItems = std::vector<PickleValue>;

// A dependency placeholder for the task `key`: loads as a
// types.SimpleNamespace whose only attribute __molvex_future_key__ is the key.
struct FutureKey {
  std::string key;
  friend bool operator==(const FutureKey&, const FutureKey&) = default;
};

// slice(start, stop, step); an absent part is None.
struct Slice {
  std::optional<int64_t> start, stop, step;
  friend bool operator==(const Slice&, const Slice&) = default;
};

struct Tuple {
  PickleItems items;
  friend bool operator==(const Tuple&, const Tuple&) = default;
};

struct List {
  PickleItems items;
  friend bool operator==(const List&, const List&) = default;
};

// None, bool, int, float, str, placeholder, slice, tuple, list — in this
// order. A node owns its children.
using PickleVariant =
    std::variant<std::monostate, bool, int64_t, double, std::string, FutureKey, Slice, Tuple, List>;

struct PickleValue : PickleVariant {
  using PickleVariant::PickleVariant;
  PickleValue() = default;
  PickleValue(const PickleValue&) = default;
  PickleValue(PickleValue&&) noexcept = default;
  PickleValue& operator=(const PickleValue&) = default;
  PickleValue& operator=(PickleValue&&) noexcept = default;
  // Dismantles nested containers with a work list, so a deep tree does not
  // run the native stack out on its way down.
  ~PickleValue() {
    if (PickleItems* items = children(); items && !items->empty()) release_deep(*items);
  }

  friend bool operator==(const PickleValue& a, const PickleValue& b) {
    return static_cast<const PickleVariant&>(a) == static_cast<const PickleVariant&>(b);
  }

 private:
  PickleItems* children() noexcept;
  static void release_deep(PickleItems& items) noexcept;
};

inline PickleItems* PickleValue::children() noexcept {
  if (auto* t = std::get_if<Tuple>(this)) return &t->items;
  if (auto* l = std::get_if<List>(this)) return &l->items;
  return nullptr;
}

inline void PickleValue::release_deep(PickleItems& items) noexcept {
  PickleItems work = std::move(items);
  while (!work.empty()) {
    PickleValue last = std::move(work.back());
    work.pop_back();
    if (PickleItems* inner = last.children()) {
      for (PickleValue& v : *inner) work.push_back(std::move(v));
      inner->clear();
    }
  }
}

inline PickleValue make_tuple(PickleItems items) { return PickleValue(Tuple{std::move(items)}); }
inline PickleValue make_list(PickleItems items) { return PickleValue(List{std::move(items)}); }

}  // namespace molvex::pickle_emit
