// An immutable value shared between copies (one atomic increment per copy),
// such as the dependency list that a compute order shares with the
// scheduler's task record. On the wire it is the value itself.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/wire/wire.hpp"

namespace molvex {

template <class T>
class Shared {
 public:
  Shared() = default;
  Shared(T value) : p_(std::make_shared<const T>(std::move(value))) {}
  explicit Shared(std::shared_ptr<const T> p) noexcept : p_(std::move(p)) {}

  const T& get() const noexcept { return p_ ? *p_ : empty_value(); }
  const T& operator*() const noexcept { return get(); }
  const T* operator->() const noexcept { return &get(); }
  operator const T&() const noexcept { return get(); }

  auto begin() const noexcept { return get().begin(); }
  auto end() const noexcept { return get().end(); }
  size_t size() const noexcept { return get().size(); }
  bool empty() const noexcept { return get().empty(); }

  // Handles sharing the value (0 for a default-constructed empty one).
  long use_count() const noexcept { return p_.use_count(); }

  friend bool operator==(const Shared& a, const Shared& b) { return a.p_ == b.p_ || a.get() == b.get(); }

 private:
  static const T& empty_value() noexcept {
    static const T empty{};
    return empty;
  }
  std::shared_ptr<const T> p_;
};

}  // namespace molvex

namespace molvex::wire {

template <class T>
struct Codec<Shared<T>> {
  static constexpr size_t min_size = min_size_v<T>;
  static void encode(Writer& w, const Shared<T>& v) { encode_value(w, v.get()); }
  static void decode(Reader& r, Shared<T>& v) {
    T value{};
    decode_value(r, value);
    v = r.ok() ? Shared<T>(std::move(value)) : Shared<T>();
  }
};

template <class T>
struct Debug<Shared<T>> {
  static void print(std::string& out, const Shared<T>& v) { debug_append(out, v.get()); }
};

}  // namespace molvex::wire
