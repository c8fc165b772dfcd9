// Fills any record of the vocabulary with varied random contents, for
// round-trip properties over the wire encoding.
#pragma once

#include <random>
#include <string>

#include "core/records/task_records.hpp"
#include "core/records/worker_metrics.hpp"
#include "core/values/serialized_value.hpp"
#include "core/wire/wire.hpp"

namespace molvex::testing {

using Rng = std::mt19937_64;

// Fills a value by recursion over its type: fill hands it to Filler, whose primary template picks
// a branch at compile time, while partial specializations take the containers and wrappers. Both
// come back through fill for the parts, so it must be declared ahead of them. The randomness comes
// from the one generator passed down, so its state and the order of calls fix the contents.
template <class T>
void fill(T& v, Rng& rng);

inline std::string random_text(Rng& rng) {
  static const char* const pieces[] = {"a", "x-1", "é", "日本", "(", "'", "\"", "\\", "\n", "", "load-data"};
  std::string s;
  // Joins zero to three pieces, so the text may be empty.
  for (size_t n = rng() % 4; n > 0; --n) s += pieces[rng() % std::size(pieces)];
  return s;
}

inline wire::Bytes random_bytes(Rng& rng) {
  wire::Bytes b(rng() % 6, 0);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

template <class T>
struct Filler {
  static void fill(T& v, Rng& rng) {
    // Tested before the integral branch, which would also accept bool.
    if constexpr (std::is_same_v<T, bool>) {
      v = rng() & 1;
    } else if constexpr (std::is_integral_v<T>) {
      // Edge values as often as arbitrary ones.
      switch (rng() % 3) {
        case 0: v = static_cast<T>(rng()); break;
        case 1: v = std::numeric_limits<T>::max(); break;
        // For unsigned types this is zero.
        default: v = std::numeric_limits<T>::min(); break;
      }
    } else if constexpr (std::is_same_v<T, double>) {
      static const double values[] = {0.0, -0.0, 1.5, -2.25, 1e300, 5e-324, std::numeric_limits<double>::infinity()};
      // The factor of 1 to 3 leaves signed zero and infinity as they are. NaN is not in the table:
      // it never equals itself, so comparing after a round trip would fail.
      v = values[rng() % std::size(values)] * static_cast<double>(1 + rng() % 3);
    } else if constexpr (std::is_enum_v<T>) {
      using List = boost::describe::describe_enumerators<T>;
      constexpr size_t n = boost::mp11::mp_size<List>::value;
      // Turns the runtime index into a compile-time one, so only described enumerators come out.
      boost::mp11::mp_with_index<n>(rng() % n, [&](auto I) { v = boost::mp11::mp_at_c<List, I>::value; });
    } else if constexpr (std::is_same_v<T, std::string>) {
      v = random_text(rng);
    } else if constexpr (std::is_same_v<T, TaskKey>) {
      v = TaskKey(random_text(rng));
    } else if constexpr (std::is_same_v<T, wire::Bytes>) {
      v = random_bytes(rng);
    } else if constexpr (std::is_same_v<T, wire::SharedBytes>) {
      v = wire::SharedBytes(random_bytes(rng));
    } else if constexpr (std::is_same_v<T, Priority>) {
      // Qualified because the static member fill hides the free function here.
      testing::fill(v.first, rng);
      testing::fill(v.second, rng);
    } else if constexpr (std::is_same_v<T, SerializedValue>) {
      // What survives the wire: the header and owned buffers.
      testing::fill(v.header, rng);
      testing::fill(v.buffers, rng);
    } else if constexpr (std::is_same_v<T, WorkerMetrics>) {
      for_each_field(v, [&](std::string_view, auto& f) { testing::fill(f, rng); });
    } else if constexpr (wire::is_described_struct_v<T>) {
      boost::mp11::mp_for_each<wire::described_members_t<T>>([&](auto D) { testing::fill(v.*D.pointer, rng); });
    } else {
      // The condition depends on T, so it fires only for a type that reaches this branch.
      static_assert(sizeof(T) == 0, "no filler for this type");
    }
  }
};

template <class T>
struct Filler<std::vector<T>> {
  static void fill(std::vector<T>& v, Rng& rng) {
    v.resize(rng() % 4);
    for (auto& x : v) testing::fill(x, rng);
  }
};
template <class T>
struct Filler<std::optional<T>> {
  static void fill(std::optional<T>& v, Rng& rng) {
    if (rng() & 1) {
      // emplace drops any old value, so filling starts from a fresh one.
      testing::fill(v.emplace(), rng);
    } else {
      v.reset();
    }
  }
};
template <class A, class B>
struct Filler<std::pair<A, B>> {
  static void fill(std::pair<A, B>& v, Rng& rng) {
    testing::fill(v.first, rng);
    testing::fill(v.second, rng);
  }
};
template <class T, size_t N>
struct Filler<std::array<T, N>> {
  static void fill(std::array<T, N>& v, Rng& rng) {
    for (auto& x : v) testing::fill(x, rng);
  }
};
template <class T>
struct Filler<Shared<T>> {
  static void fill(Shared<T>& v, Rng& rng) {
    // Filled before it is wrapped, so T needs a default constructor.
    T inner{};
    testing::fill(inner, rng);
    v = Shared<T>(std::move(inner));
  }
};

template <class T>
void fill(T& v, Rng& rng) {
  // Goes through a class because function templates cannot be partially specialized.
  Filler<T>::fill(v, rng);
}

}  // namespace molvex::testing
