// The positional byte encoding shared by every message, record and value that crosses a connection:
// the Codec of each type and the calls that encode and decode whole values.
//
// Every type is written as its fields in order, with no names, no tags beyond variant indexes and no
// version: both ends are built from the same definitions, so declaration order is the wire contract.
//
//   bool               1 byte, 0 or 1 (decode rejects anything else)
//   integers           fixed width, little-endian (u8 1, i32/u32 4, i64/u64/size_t 8)
//   double             IEEE 754 bit pattern, 8 bytes little-endian
//   std::string        u64 byte count, then UTF-8 bytes (checked on decode)
//   TaskKey            as a string
//   Bytes, SharedBytes u64 byte count, then the raw bytes
//   std::vector<T>     u64 count, then the items (also sets)
//   maps               u64 count, then key and value of each entry; a repeated key keeps the last value
//   std::optional<T>   marker byte 0 (absent) or 1 followed by the value
//   pair/tuple/array   the elements, no count
//   std::variant<...>  u32 index of the alternative, then the alternative (also a struct derived
//                      from a variant that names it as `using variant_type = std::variant<...>;`)
//   described struct   its members in declaration order (BOOST_DESCRIBE_STRUCT(T, (), (a, b, c)))
//   described enum     u32 position of the enumerator in the BOOST_DESCRIBE_ENUM list
//   Priority           i64 then i32
//
// A struct whose variant wraps exactly one value prints as `Name(value)` in the debug form instead of
// `Name { field: value }`; mark it with `static constexpr bool wire_newtype = true;`.
//
// Customization point for types with a special form: specialise
//
//   template <> struct molvex::wire::Codec<MyType> {
//     static constexpr size_t min_size = 8;              // optional: least bytes one value takes
//     static void encode(Writer& w, const MyType& v);     // called twice: size pass, then write pass
//     static void decode(Reader& r, MyType& v);           // stop at the first failure (r.ok())
//   };
//
// and, for its debug text (wire/debug_form.hpp), `template <> struct molvex::wire::Debug<MyType> {
// static void print(std::string&, const MyType&); }`. Encoders must write the same bytes in both passes:
// the Writer counts in the first pass and appends exactly that many bytes in the second. Decoders read through the Reader, which records the
// first failure with its error text; after a failure every further read fails, so a decoder may simply
// check `r.ok()` between items. Counts from the input never size an allocation beyond what the remaining
// input can hold: use `r.prealloc_limit(count, min_size_v<T>, sizeof(T))` before reserving.
#pragma once

#include <algorithm>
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

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>

#include "core/types/task_key.hpp"
#include "core/wire/bytes.hpp"

namespace molvex::wire {

template <class T, class = void>
struct Codec;  // specialised per type below, and by users for special forms

namespace detail {
template <class T, class = void>
struct has_min_size : std::false_type {};
template <class T>
struct has_min_size<T, std::void_t<decltype(Codec<T>::min_size)>> : std::true_type {};
}  // namespace detail

// The least number of bytes any value of T encodes to (0 when a custom codec does not say).
template <class T>
constexpr size_t min_size() {
  if constexpr (detail::has_min_size<T>::value) {
    return Codec<T>::min_size;
  } else {
    return 0;
  }
}
template <class T>
inline constexpr size_t min_size_v = min_size<T>();

template <class T>
void encode_value(Writer& w, const T& v) {
  Codec<T>::encode(w, v);
}
template <class T>
void decode_value(Reader& r, T& v) {
  Codec<T>::decode(r, v);
}

// ---- primitives ----

template <>
struct Codec<bool> {
  static constexpr size_t min_size = 1;
  static void encode(Writer& w, bool v) { w.put_bool(v); }
  static void decode(Reader& r, bool& v) { r.get_bool(v); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr size_t min_size = sizeof(T);
  static void encode(Writer& w, T v) { w.put_int(v); }
  static void decode(Reader& r, T& v) { r.get_int(v); }
};

template <>
struct Codec<double> {
  static constexpr size_t min_size = 8;
  static void encode(Writer& w, double v) { w.put_f64(v); }
  static void decode(Reader& r, double& v) { r.get_f64(v); }
};

template <>
struct Codec<std::string> {
  static constexpr size_t min_size = 8;
  static void encode(Writer& w, const std::string& v) { w.put_str(v); }
  static void decode(Reader& r, std::string& v) {
    std::string_view s;
    if (r.get_str_view(s)) v.assign(s);
  }
};

template <>
struct Codec<TaskKey> {
  static constexpr size_t min_size = 8;
  static void encode(Writer& w, const TaskKey& v) { w.put_str(v.view()); }
  static void decode(Reader& r, TaskKey& v) {
    std::string_view s;
    if (r.get_str_view(s, TaskKey::kMaxSize)) v = TaskKey(s);
  }
};

template <>
struct Codec<Bytes> {
  static constexpr size_t min_size = 8;
  static void encode(Writer& w, const Bytes& v) { w.put_bytes(v); }
  static void decode(Reader& r, Bytes& v) { r.get_bytes(v); }
};

template <>
struct Codec<SharedBytes> {
  static constexpr size_t min_size = 8;
  static void encode(Writer& w, const SharedBytes& v) { w.put_bytes(v.span()); }
  static void decode(Reader& r, SharedBytes& v) {
    std::span<const uint8_t> s;
    if (r.get_bytes_view(s)) v = SharedBytes(s);
  }
};

template <>
struct Codec<Priority> {
  static constexpr size_t min_size = 12;
  static void encode(Writer& w, const Priority& v) {
    w.put_i64(v.first);
    w.put_i32(v.second);
  }
  static void decode(Reader& r, Priority& v) {
    r.get_i64(v.first);
    r.get_i32(v.second);
  }
};

// An enum without description, encoded as its underlying value, which must be below Count.
template <class E, size_t Count>
struct IndexEnumCodec {
  static constexpr size_t min_size = 4;
  static void encode(Writer& w, E v) { w.put_u32(static_cast<uint32_t>(v)); }
  static void decode(Reader& r, E& v) {
    uint32_t i = 0;
    if (r.get_variant_index(i, Count)) v = static_cast<E>(i);
  }
};
template <>
struct Codec<SchedulerTaskState> : IndexEnumCodec<SchedulerTaskState, kSchedulerTaskStateCount> {};
template <>
struct Codec<WorkerTaskState> : IndexEnumCodec<WorkerTaskState, kWorkerTaskStateCount> {};

// A described enum: the position of the enumerator in its description.
template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E> && boost::describe::has_describe_enumerators<E>::value>> {
  using List = boost::describe::describe_enumerators<E>;
  static constexpr size_t count = boost::mp11::mp_size<List>::value;
  static constexpr size_t min_size = 4;
  static void encode(Writer& w, E v) {
    uint32_t index = 0;
    uint32_t i = 0;
    boost::mp11::mp_for_each<List>([&](auto D) {
      if (D.value == v) index = i;
      ++i;
    });
    w.put_u32(index);
  }
  static void decode(Reader& r, E& v) {
    uint32_t index = 0;
    if (!r.get_variant_index(index, count)) return;
    boost::mp11::mp_with_index<count>(index, [&](auto I) { v = boost::mp11::mp_at_c<List, I>::value; });
  }
};

// ---- containers ----

namespace detail {
template <class C>
void decode_sequence(Reader& r, C& out) {
  using T = typename C::value_type;
  out.clear();
  uint64_t count = 0;
  if (!r.get_len(count)) return;
  if constexpr (min_size_v<T> == 0) {
    if (count > Reader::kMaxZeroSizeItems) {
      r.fail_truncated();
      return;
    }
  }
  if constexpr (requires { out.reserve(size_t{}); }) out.reserve(r.prealloc_limit(count, min_size_v<T>, sizeof(T)));
  for (uint64_t i = 0; i < count; ++i) {
    T item{};
    decode_value(r, item);
    if (!r.ok()) return;
    if constexpr (requires { out.push_back(std::move(item)); }) {
      out.push_back(std::move(item));
    } else {
      out.insert(std::move(item));
    }
  }
}

template <class M>
void decode_map(Reader& r, M& out) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  constexpr size_t entry_min = min_size_v<K> + min_size_v<V>;
  out.clear();
  uint64_t count = 0;
  if (!r.get_len(count)) return;
  if constexpr (entry_min == 0) {
    if (count > Reader::kMaxZeroSizeItems) {
      r.fail_truncated();
      return;
    }
  }
  // A node holds the entry and about two pointers of bookkeeping.
  if constexpr (requires { out.reserve(size_t{}); })
    out.reserve(r.prealloc_limit(count, entry_min, sizeof(std::pair<K, V>) + 2 * sizeof(void*)));
  for (uint64_t i = 0; i < count; ++i) {
    K key{};
    V value{};
    decode_value(r, key);
    decode_value(r, value);
    if (!r.ok()) return;
    out.insert_or_assign(std::move(key), std::move(value));  // a repeated key keeps the last value
  }
}
}  // namespace detail

template <class T, class A>
struct Codec<std::vector<T, A>, std::enable_if_t<!std::is_same_v<std::vector<T, A>, Bytes>>> {
  static constexpr size_t min_size = 8;
  static void encode(Writer& w, const std::vector<T, A>& v) {
    w.put_len(v.size());
    for (const auto& item : v) encode_value(w, item);
  }
  static void decode(Reader& r, std::vector<T, A>& v) { detail::decode_sequence(r, v); }
};

template <class Set>
struct SetCodec {
  static constexpr size_t min_size = 8;
  static void encode(Writer& w, const Set& v) {
    w.put_len(v.size());
    for (const auto& item : v) encode_value(w, item);
  }
  static void decode(Reader& r, Set& v) { detail::decode_sequence(r, v); }
};
template <class K, class C, class A>
struct Codec<std::set<K, C, A>> : SetCodec<std::set<K, C, A>> {};
template <class K, class H, class E, class A>
struct Codec<std::unordered_set<K, H, E, A>> : SetCodec<std::unordered_set<K, H, E, A>> {};

template <class Map>
struct MapCodec {
  static constexpr size_t min_size = 8;
  static void encode(Writer& w, const Map& v) {
    w.put_len(v.size());
    for (const auto& [key, value] : v) {
      encode_value(w, key);
      encode_value(w, value);
    }
  }
  static void decode(Reader& r, Map& v) { detail::decode_map(r, v); }
};
template <class K, class V, class C, class A>
struct Codec<std::map<K, V, C, A>> : MapCodec<std::map<K, V, C, A>> {};
template <class K, class V, class H, class E, class A>
struct Codec<std::unordered_map<K, V, H, E, A>> : MapCodec<std::unordered_map<K, V, H, E, A>> {};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr size_t min_size = 1;
  static void encode(Writer& w, const std::optional<T>& v) {
    w.put_u8(v.has_value() ? 1 : 0);
    if (v) encode_value(w, *v);
  }
  static void decode(Reader& r, std::optional<T>& v) {
    v.reset();
    bool present = false;
    if (!r.get_option(present) || !present) return;
    decode_value(r, v.emplace());
    if (!r.ok()) v.reset();
  }
};

template <class... Ts>
struct Codec<std::tuple<Ts...>> {
  static constexpr size_t min_size = (size_t{0} + ... + min_size_v<Ts>);
  static void encode(Writer& w, const std::tuple<Ts...>& v) {
    std::apply([&](const auto&... items) { (encode_value(w, items), ...); }, v);
  }
  static void decode(Reader& r, std::tuple<Ts...>& v) {
    std::apply([&](auto&... items) { (decode_value(r, items), ...); }, v);
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static constexpr size_t min_size = min_size_v<A> + min_size_v<B>;
  static void encode(Writer& w, const std::pair<A, B>& v) {
    encode_value(w, v.first);
    encode_value(w, v.second);
  }
  static void decode(Reader& r, std::pair<A, B>& v) {
    decode_value(r, v.first);
    decode_value(r, v.second);
  }
};

template <class T, size_t N>
struct Codec<std::array<T, N>> {
  static constexpr size_t min_size = N * min_size_v<T>;
  static void encode(Writer& w, const std::array<T, N>& v) {
    for (const auto& item : v) encode_value(w, item);
  }
  static void decode(Reader& r, std::array<T, N>& v) {
    for (auto& item : v) {
      decode_value(r, item);
      if (!r.ok()) return;
    }
  }
};

template <class... Ts>
struct Codec<std::variant<Ts...>> {
  static constexpr size_t min_size = 4 + std::min({min_size_v<Ts>...});
  static void encode(Writer& w, const std::variant<Ts...>& v) {
    w.put_u32(static_cast<uint32_t>(v.index()));
    std::visit([&](const auto& alt) { encode_value(w, alt); }, v);
  }
  static void decode(Reader& r, std::variant<Ts...>& v) {
    uint32_t index = 0;
    if (!r.get_variant_index(index, sizeof...(Ts))) return;
    boost::mp11::mp_with_index<sizeof...(Ts)>(index, [&](auto I) { decode_value(r, v.template emplace<I>()); });
  }
};

// A named enum type derived from std::variant (so it can be forward-declared), marked with
// `using variant_type = std::variant<...>;`: encoded exactly as its variant.
namespace detail {
template <class T, class = void>
struct is_variant_wrapper : std::false_type {};
template <class T>
struct is_variant_wrapper<T, std::void_t<typename T::variant_type>>
    : std::bool_constant<std::is_base_of_v<typename T::variant_type, T> &&
                         !std::is_same_v<typename T::variant_type, T>> {};
}  // namespace detail
template <class T>
inline constexpr bool is_variant_wrapper_v = detail::is_variant_wrapper<T>::value;

template <class T>
struct Codec<T, std::enable_if_t<is_variant_wrapper_v<T>>> : Codec<typename T::variant_type> {};

// ---- described structs ----

template <class T>
inline constexpr bool is_described_struct_v =
    std::is_class_v<T> && boost::describe::has_describe_members<T>::value;

template <class T>
using described_members_t = boost::describe::describe_members<T, boost::describe::mod_public>;

template <class T>
struct Codec<T, std::enable_if_t<is_described_struct_v<T>>> {
  using Members = described_members_t<T>;
  static constexpr size_t compute_min_size() {
    size_t total = 0;
    boost::mp11::mp_for_each<Members>([&](auto D) {
      using F = std::remove_cvref_t<decltype(std::declval<const T&>().*D.pointer)>;
      total += min_size_v<F>;
    });
    return total;
  }
  static constexpr size_t min_size = compute_min_size();
  static void encode(Writer& w, const T& v) {
    boost::mp11::mp_for_each<Members>([&](auto D) { encode_value(w, v.*D.pointer); });
  }
  static void decode(Reader& r, T& v) {
    boost::mp11::mp_for_each<Members>([&](auto D) {
      if (r.ok()) decode_value(r, v.*D.pointer);
    });
  }
};

// ---- top level ----

template <class T>
size_t encoded_size(const T& v) {
  Writer w;
  encode_value(w, v);
  return w.size();
}

// Appends the encoding of `v` to `out`, growing `out` once by the exact size.
template <class T>
void encode_append(Bytes& out, const T& v) {
  const size_t n = encoded_size(v);
  // Geometric growth: a batch buffer filled message by message moves only a few times.
  if (out.size() + n > out.capacity()) out.reserve(std::max(out.size() + n, 2 * out.capacity()));
  Writer w(out, n);
  encode_value(w, v);
  w.finish();
}

// Appends the encoding of `v` to `out` but for the byte strings of `ref_from` bytes or more
// that its codecs write with put_bytes_large: those are recorded in `refs`, at their
// positions in `out`, and left where they lie. Returns the size of the whole encoding,
// referenced bytes included.
template <class T>
size_t encode_append_referencing(Bytes& out, const T& v, std::vector<Writer::Ref>& refs,
                                 size_t ref_from) {
  Writer count(nullptr, std::numeric_limits<size_t>::max(), refs, ref_from);
  encode_value(count, v);
  const size_t n = count.size(), copied = n - count.referenced();
  if (out.size() + copied > out.capacity()) out.reserve(std::max(out.size() + copied, 2 * out.capacity()));
  Writer w(&out, copied, refs, ref_from);
  encode_value(w, v);
  w.finish();
  return n;
}

// The encoding of `v` in one exactly sized allocation.
template <class T>
Bytes encode(const T& v) {
  Bytes out;
  encode_append(out, v);
  return out;
}

template <class T>
struct DecodeResult {
  T value{};
  std::string error;   // empty on success
  size_t consumed = 0; // bytes read; bytes after a complete value are ignored
  bool ok() const noexcept { return error.empty(); }
  explicit operator bool() const noexcept { return ok(); }
};

namespace detail {
template <class T>
DecodeResult<T> decode_with(Reader& r) {
  DecodeResult<T> result;
  decode_value(r, result.value);
  if (!r.ok()) {
    result.value = T{};
    result.error = r.error();
    return result;
  }
  result.consumed = r.position();
  return result;
}
}  // namespace detail

// Decodes one T from the start of `input`. On failure nothing of the partial value is kept.
template <class T>
DecodeResult<T> decode(std::span<const uint8_t> input) {
  Reader r(input);
  return detail::decode_with<T>(r);
}

// Decodes one T from `input`, which lies inside `buffer`: one byte string of at least
// `min_size` bytes that fills half of the buffer or more takes the buffer over (see
// Reader::donate) instead of being copied. `buffer` may be left empty.
template <class T>
DecodeResult<T> decode_taking(std::span<const uint8_t> input, Bytes& buffer, size_t min_size) {
  Reader r(input);
  r.donate(buffer, min_size);
  return detail::decode_with<T>(r);
}

// Decodes one T from `input` like decode_taking, with the byte string handed over with
// Reader::splice: it is missing from `input` and must be read exactly there, or the
// decoding fails.
template <class T>
DecodeResult<T> decode_spliced(std::span<const uint8_t> input, Bytes& buffer, size_t min_size,
                               size_t spliced_at, Bytes& spliced) {
  Reader r(input);
  r.donate(buffer, min_size);
  r.splice(spliced_at, spliced);
  auto result = detail::decode_with<T>(r);
  if (result.ok() && !r.spliced_taken()) {
    result.value = T{};
    result.error = "a byte string taken apart was not where its value is";
  }
  return result;
}

// Decodes what it can of a T from the start of `input`, which holds only the beginning of
// one, and says where the byte string that `input` ends inside of begins and how long it
// is; nullopt when the decoding stops for another reason.
template <class T>
std::optional<Reader::Cut> find_cut_bytes(std::span<const uint8_t> input) {
  Reader r(input);
  (void)detail::decode_with<T>(r);
  return r.cut();
}

}  // namespace molvex::wire
