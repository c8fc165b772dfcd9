// Fills any message type with varied values: every described field, every container size from empty to a
// few items, absent and present options, multi-byte UTF-8 text and byte strings with every byte value.
#pragma once

#include <cmath>
#include <random>
#include <string>
#include <type_traits>

#include "core/messages/message.hpp"

namespace molvex::msgtest {

// The primary template has no `type`, so the `requires` test in `fill` holds only for `Shared<T>`.
// The specialization names the inner type that has to be made before it can be wrapped.
template <class T>
struct SharedOf {};
template <class T>
struct SharedOf<Shared<T>> {
  using type = T;
};

// All draws come from one engine, so the values depend on the seed and on the order of calls.
// Adding a draw anywhere shifts what follows it.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // Draws from 0 to n - 1. Zero is handled apart because n - 1 would wrap to the largest uint64_t
  // and open the full range.
  uint64_t below(uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 1; }

  template <class T>
  T make() {
    T v{};
    fill(v);
    return v;
  }

  // The first matching branch wins, so types with rules of their own stand before the general
  // struct and container branches. Expects a freshly made value: containers are added to without
  // being cleared, and an optional may be left as it was.
  template <class T>
  void fill(T& v) {
    // bool also counts as integral, so it has to be caught before the next branch.
    if constexpr (std::is_same_v<T, bool>) {
      v = coin();
    } else if constexpr (std::is_integral_v<T>) {
      // Edge values as often as ordinary ones.
      switch (below(4)) {
        case 0: v = std::numeric_limits<T>::min(); break;
        case 1: v = std::numeric_limits<T>::max(); break;
        // For 8-bit types the cast wraps: 299 becomes 43 in a uint8_t.
        case 2: v = static_cast<T>(below(300)); break;
        default: v = static_cast<T>(rng_());
      }
    } else if constexpr (std::is_same_v<T, double>) {
      switch (below(4)) {
        // NaN is not among the choices, since it is unequal to itself and would fail a comparison
        // by ==.
        case 0: v = -0.0; break;
        case 1: v = std::numeric_limits<double>::infinity(); break;
        case 2: v = 1e300; break;
        default: v = std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
      }
    } else if constexpr (std::is_enum_v<T>) {
      fill_enum(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      v = text();
    } else if constexpr (std::is_same_v<T, TaskKey>) {
      v = TaskKey(text());
    } else if constexpr (std::is_same_v<T, wire::Bytes>) {
      v = bytes();
    } else if constexpr (std::is_same_v<T, wire::SharedBytes>) {
      v = wire::SharedBytes(bytes());
    } else if constexpr (std::is_same_v<T, Priority>) {
      fill(v.first);
      fill(v.second);
    } else if constexpr (std::is_same_v<T, SerializedValue>) {
      // Only the header and owned buffers cross the wire.
      fill(v.header);
      fill(v.buffers);
    } else if constexpr (std::is_same_v<T, WorkerMetrics>) {
      for_each_field(v, [&](std::string_view, auto& field) { fill(field); });
    } else if constexpr (std::is_same_v<T, LogSource>) {
      v = coin() ? LogSource::scheduler() : LogSource::worker(text());
    } else if constexpr (std::is_same_v<T, LogEntry>) {
      fill(v.timestamp_ns);
      // Drawing a number below the count relies on the levels running from 0 without gaps.
      v.level = static_cast<LogLevel>(below(kLogLevelCount));
      fill(v.target);
      fill(v.message);
      fill(v.source);
    } else if constexpr (requires { v.get_mut(); }) {  // a boxed record
      fill(v.get_mut());
    } else if constexpr (requires { typename SharedOf<T>::type; }) {
      v = T(make<typename SharedOf<T>::type>());
    } else if constexpr (wire::is_variant_wrapper_v<T>) {
      fill_variant(static_cast<typename T::variant_type&>(v), below(std::variant_size_v<typename T::variant_type>));
    } else if constexpr (wire::is_described_struct_v<T>) {
      // Walks the described members at compile time, so a newly described field is filled without
      // a change here, provided `fill` can handle its type.
      boost::mp11::mp_for_each<wire::described_members_t<T>>([&](auto D) { fill(v.*D.pointer); });
    } else {
      fill_container(v);
    }
  }

  // Fills alternative `index` of a variant.
  template <class... Ts>
  void fill_variant(std::variant<Ts...>& v, size_t index) {
    // `emplace<I>` needs a compile-time index, which mp_with_index makes from the runtime one.
    // `index` must be below the number of alternatives. The new alternative is then filled in
    // place.
    boost::mp11::mp_with_index<sizeof...(Ts)>(index, [&](auto I) { fill(v.template emplace<I>()); });
  }

 private:
  // Joins zero to four whole pieces, so a multi-byte character is never split and the result stays
  // valid UTF-8.
  std::string text() {
    static const char* const pieces[] = {"a", "key-1", "x", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                         "\"", "\\", "\n", " ", "(", "'", "tcp://127.0.0.1:8786"};
    std::string s;
    const uint64_t n = below(5);
    for (uint64_t i = 0; i < n; ++i) s += pieces[below(std::size(pieces))];
    return s;
  }
  wire::Bytes bytes() {
    wire::Bytes b(below(6), 0);
    for (auto& x : b) x = static_cast<uint8_t>(below(256));
    return b;
  }
  template <class E>
  void fill_enum(E& v) {
    // Described enums are picked from their list of enumerators, so gaps between values do no
    // harm. The two state enums are cast from a number below their count and must therefore be
    // contiguous from 0.
    if constexpr (boost::describe::has_describe_enumerators<E>::value) {
      using L = boost::describe::describe_enumerators<E>;
      boost::mp11::mp_with_index<boost::mp11::mp_size<L>::value>(
          below(boost::mp11::mp_size<L>::value), [&](auto I) { v = boost::mp11::mp_at_c<L, I>::value; });
    } else if constexpr (std::is_same_v<E, SchedulerTaskState>) {
      v = static_cast<E>(below(kSchedulerTaskStateCount));
    } else if constexpr (std::is_same_v<E, WorkerTaskState>) {
      v = static_cast<E>(below(kWorkerTaskStateCount));
    } else {
      // The condition depends on E, so it fails only when an enum without a branch reaches it, and
      // then at compile time.
      static_assert(sizeof(E) == 0, "no generator for this enum");
    }
  }
  template <class C>
  void fill_container(C& v) {
    if constexpr (requires { typename C::mapped_type; }) {
      const uint64_t n = below(4);
      // A repeated key overwrites the earlier entry, so the map can end up with fewer than n
      // items. The order in which key and value are made is up to the compiler, so one seed may
      // give different maps under different compilers.
      for (uint64_t i = 0; i < n; ++i) v.insert_or_assign(make<typename C::key_type>(), make<typename C::mapped_type>());
    } else if constexpr (requires { v.has_value(); }) {  // optional
      if (coin()) v.emplace(make<typename C::value_type>());
    } else if constexpr (requires { std::tuple_size<C>::value; }) {  // tuple, pair, array
      // The comma fold fills the items from left to right.
      std::apply([&](auto&... items) { (fill(items), ...); }, v);
    } else {
      const uint64_t n = below(4);
      for (uint64_t i = 0; i < n; ++i) v.push_back(make<typename C::value_type>());
    }
  }

  std::mt19937_64 rng_;
};

}  // namespace molvex::msgtest
