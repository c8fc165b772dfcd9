// The debug form of wire values: `Name { field: value }` for records, `Name(value)` for one-value
// wrappers, quoted and escaped texts, shortest round-trip numbers. Logs and error texts show
// messages this way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>

#include "core/types/debug_text.hpp"
#include "core/types/task_key.hpp"
#include "core/wire/bytes.hpp"
#include "core/wire/codec.hpp"

namespace molvex::wire {

// The primary template is declared but never defined, so printing a type without a matching
// specialisation fails to compile instead of producing vague text. The second parameter exists for
// the enable_if specialisations below. Their conditions must not overlap, because a type that
// satisfies two of them is ambiguous.
template <class T, class = void>
struct Debug;  // debug text form, `Name { field: value }`

namespace detail {
template <class T>
constexpr std::string_view raw_type_name() {
  // GCC and Clang spell the template argument inside this string, after `T = `. The string has
  // static storage, so the views cut from it stay valid for the whole run.
  std::string_view p = __PRETTY_FUNCTION__;
  size_t start = p.find("T = ");
  // Without the marker the whole signature serves as the name.
  if (start == std::string_view::npos) return p;
  start += 4;
  // Clang closes the argument with `]`, while GCC may list further aliases after a `;`, so
  // whichever comes first ends the name.
  size_t end = p.find_first_of(";]", start);
  return p.substr(start, end - start);
}
constexpr std::string_view unqualified(std::string_view name) {
  // The last `::` component outside template arguments.
  int depth = 0;
  size_t cut = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    // For `a::B<c::D>` the `::` at index 1 sets cut to 3. The one inside the angle brackets is
    // skipped because depth is 1 there, which leaves `B<c::D>`.
    if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') cut = i + 2;
  }
  return name.substr(cut);
}
template <class T, class = void>
struct has_wire_name : std::false_type {};
template <class T>
struct has_wire_name<T, std::void_t<decltype(T::wire_name)>> : std::true_type {};
template <class T, class = void>
struct is_newtype : std::false_type {};
// Declaring the member is not enough: its value decides, so `wire_newtype = false` keeps the
// braced form.
template <class T>
struct is_newtype<T, std::void_t<decltype(T::wire_newtype)>> : std::bool_constant<T::wire_newtype> {};
}  // namespace detail

// The name a record or variant prints under: `T::wire_name` when given, else the unqualified type name.
template <class T>
constexpr std::string_view type_name() {
  if constexpr (detail::has_wire_name<T>::value) {
    return T::wire_name;
  } else {
    // Without a wire_name the printed text follows the C++ identifier, so renaming the type
    // changes its debug output.
    return detail::unqualified(detail::raw_type_name<T>());
  }
}

// 123.45 is first written as 1.2345e+02, giving digits 12345 and exponent 2, so the point goes
// after three digits. 0.00005 lies below 1e-4 and prints as 5e-5. Negative zero keeps its sign and
// prints as -0.0.
void debug_f64(std::string& out, double v);                  // 1.0, 0.1, 1e16, NaN, inf
// Nothing is shortened: each byte takes up to five characters with its separator, so a large
// payload makes a much larger text.
void debug_bytes(std::string& out, std::span<const uint8_t> bytes);  // [1, 2, 3]

// Containers and records call back into this for their elements, which is how nested values print.
// Text is only added to `out`, never cleared, so callers can build a line piece by piece.
template <class T>
void debug_append(std::string& out, const T& v) {
  Debug<T>::print(out, v);
}
template <class T>
std::string debug_string(const T& v) {
  std::string out;
  debug_append(out, v);
  return out;
}

template <>
struct Debug<bool> {
  static void print(std::string& out, bool v) { out += v ? "true" : "false"; }
};
template <class T>
struct Debug<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void print(std::string& out, T v) {
    // One-byte integers print as numbers, not characters: a uint8_t of 65 gives 65, not A.
    if constexpr (sizeof(T) == 1) {
      out += std::to_string(static_cast<int>(v));
    } else {
      out += std::to_string(v);
    }
  }
};
template <>
struct Debug<double> {
  static void print(std::string& out, double v) { debug_f64(out, v); }
};
template <>
struct Debug<std::string> {
  static void print(std::string& out, const std::string& v) { append_debug_quoted(out, v); }
};
template <>
struct Debug<TaskKey> {
  static void print(std::string& out, const TaskKey& v) { append_debug_quoted(out, v.view()); }
};
template <>
struct Debug<Bytes> {
  static void print(std::string& out, const Bytes& v) { debug_bytes(out, v); }
};
template <>
struct Debug<SharedBytes> {
  static void print(std::string& out, const SharedBytes& v) { debug_bytes(out, v.span()); }
};
template <>
struct Debug<Priority> {
  static void print(std::string& out, const Priority& v) {
    out += '(';
    out += std::to_string(v.first);
    out += ", ";
    out += std::to_string(v.second);
    out += ')';
  }
};
template <>
struct Debug<SchedulerTaskState> {
  static void print(std::string& out, SchedulerTaskState v) { out += to_string(v); }
};
template <>
struct Debug<WorkerTaskState> {
  static void print(std::string& out, WorkerTaskState v) { out += to_string(v); }
};
template <class E>
struct Debug<E, std::enable_if_t<std::is_enum_v<E> && boost::describe::has_describe_enumerators<E>::value>> {
  static void print(std::string& out, E v) {
    bool found = false;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
      // If two enumerators share a value, the first one described supplies the name, and the flag
      // stops the second from being appended too.
      if (!found && D.value == v) {
        out += D.name;
        found = true;
      }
    });
    // A value outside the description still prints, as its underlying number.
    if (!found) out += std::to_string(static_cast<std::underlying_type_t<E>>(v));
  }
};

namespace detail {
template <class Range>
void debug_list(std::string& out, const Range& r, char open, char close) {
  out += open;
  bool first = true;
  // Items appear in iteration order. For unordered sets that order is unspecified, so equal sets
  // may print differently and their texts should not be compared.
  for (const auto& item : r) {
    if (!first) out += ", ";
    first = false;
    debug_append(out, item);
  }
  out += close;
}
template <class Map>
void debug_map(std::string& out, const Map& m) {
  out += '{';
  bool first = true;
  // A map from 1 to true and 2 to false prints as `{1: true, 2: false}`, and an empty one as `{}`.
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    debug_append(out, k);
    out += ": ";
    debug_append(out, v);
  }
  out += '}';
}
}  // namespace detail

template <class T, class A>
struct Debug<std::vector<T, A>, std::enable_if_t<!std::is_same_v<std::vector<T, A>, Bytes>>> {
  static void print(std::string& out, const std::vector<T, A>& v) { detail::debug_list(out, v, '[', ']'); }
};
template <class T, size_t N>
struct Debug<std::array<T, N>> {
  static void print(std::string& out, const std::array<T, N>& v) { detail::debug_list(out, v, '[', ']'); }
};
template <class K, class C, class A>
struct Debug<std::set<K, C, A>> {
  static void print(std::string& out, const std::set<K, C, A>& v) { detail::debug_list(out, v, '{', '}'); }
};
template <class K, class H, class E, class A>
struct Debug<std::unordered_set<K, H, E, A>> {
  static void print(std::string& out, const std::unordered_set<K, H, E, A>& v) {
    detail::debug_list(out, v, '{', '}');
  }
};
template <class K, class V, class C, class A>
struct Debug<std::map<K, V, C, A>> {
  static void print(std::string& out, const std::map<K, V, C, A>& v) { detail::debug_map(out, v); }
};
template <class K, class V, class H, class E, class A>
struct Debug<std::unordered_map<K, V, H, E, A>> {
  static void print(std::string& out, const std::unordered_map<K, V, H, E, A>& v) { detail::debug_map(out, v); }
};
template <class T>
struct Debug<std::optional<T>> {
  static void print(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    // The wrapper keeps nested optionals apart: an outer value holding an empty inner one prints
    // as `Some(None)`.
    out += "Some(";
    debug_append(out, *v);
    out += ')';
  }
};
template <class... Ts>
struct Debug<std::tuple<Ts...>> {
  static void print(std::string& out, const std::tuple<Ts...>& v) {
    out += '(';
    bool first = true;
    // The comma fold runs strictly left to right, so `first` is cleared before the second element
    // picks its separator. An empty tuple prints as `()`.
    std::apply(
        [&](const auto&... items) {
          ((out += first ? "" : ", ", first = false, debug_append(out, items)), ...);
        },
        v);
    out += ')';
  }
};
template <class A, class B>
struct Debug<std::pair<A, B>> {
  static void print(std::string& out, const std::pair<A, B>& v) {
    out += '(';
    debug_append(out, v.first);
    out += ", ";
    debug_append(out, v.second);
    out += ')';
  }
};
template <class... Ts>
struct Debug<std::variant<Ts...>> {
  static void print(std::string& out, const std::variant<Ts...>& v) {
    // Only the active alternative prints, without its index, so two alternatives of the same type
    // look alike. std::visit throws if the variant is valueless.
    std::visit([&](const auto& alt) { debug_append(out, alt); }, v);
  }
};

// The value prints through its variant base, so the wrapper's own name does not appear. Such a
// type must not also be a described struct, or both specialisations would match.
template <class T>
struct Debug<T, std::enable_if_t<is_variant_wrapper_v<T>>> : Debug<typename T::variant_type> {};

// `Name { a: 1, b: "x" }`; `Name` alone without fields; `Name(value)` for a one-value wrapper.
template <class T>
struct Debug<T, std::enable_if_t<is_described_struct_v<T>>> {
  // The member list is the one the Codec walks, so fields show in wire order. A member left out of
  // the description is missing from both the text and the encoding.
  static void print(std::string& out, const T& v) {
    out += type_name<T>();
    using Members = described_members_t<T>;
    if constexpr (detail::is_newtype<T>::value) {
      // Marking a struct with no field or several as a wrapper stops the build here.
      static_assert(boost::mp11::mp_size<Members>::value == 1, "a wrapper holds exactly one value");
      out += '(';
      boost::mp11::mp_for_each<Members>([&](auto D) { debug_append(out, v.*D.pointer); });
      // A struct without members matches neither branch, so nothing follows its name.
      out += ')';
    } else if constexpr (boost::mp11::mp_size<Members>::value > 0) {
      out += " { ";
      bool first = true;
      boost::mp11::mp_for_each<Members>([&](auto D) {
        if (!first) out += ", ";
        first = false;
        out += D.name;
        out += ": ";
        debug_append(out, v.*D.pointer);
      });
      out += " }";
    }
  }
};


}  // namespace molvex::wire
