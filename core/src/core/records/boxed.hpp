// An owned value kept on the heap, so that a large record inside a message variant does not
// widen every message. Copies copy the value; on the wire it is the value itself.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/wire/wire.hpp"

namespace molvex {

template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;

  // A box that never received a value (or was moved from) reads as a default value; the
  // first write allocates.
  const T& get() const noexcept { return p_ ? *p_ : empty_value(); }
  T& get_mut() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  const T& operator*() const noexcept { return get(); }
  const T* operator->() const noexcept { return &get(); }
  T& operator*() { return get_mut(); }
  T* operator->() { return &get_mut(); }

  friend bool operator==(const Boxed& a, const Boxed& b) { return a.get() == b.get(); }

 private:
  static const T& empty_value() noexcept {
    static const T empty{};
    return empty;
  }
  std::unique_ptr<T> p_;
};

}  // namespace molvex

namespace molvex::wire {

template <class T>
struct Codec<Boxed<T>> {
  static constexpr size_t min_size = min_size_v<T>;
  static void encode(Writer& w, const Boxed<T>& v) { encode_value(w, v.get()); }
  static void decode(Reader& r, Boxed<T>& v) { decode_value(r, v.get_mut()); }
};

template <class T>
struct Debug<Boxed<T>> {
  static void print(std::string& out, const Boxed<T>& v) { debug_append(out, v.get()); }
};

}  // namespace molvex::wire
