// The positional byte encoding shared by every message, record and value that crosses a connection.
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
// and, for its debug text, `template <> struct molvex::wire::Debug<MyType> { static void print(std::string&,
// const MyType&); }`. Encoders must write the same bytes in both passes: the Writer counts in the first
// pass and fills an exactly sized buffer in the second. Decoders read through the Reader, which records the
// first failure with its error text; after a failure every further read fails, so a decoder may simply
// check `r.ok()` between items. Counts from the input never size an allocation beyond what the remaining
// input can hold: use `r.prealloc_limit(count, min_size_v<T>, sizeof(T))` before reserving.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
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

#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/describe/class.hpp>
#include <boost/mp11/algorithm.hpp>

#include "types/task_key.hpp"

static_assert(std::endian::native == std::endian::little, "the wire encoding assumes a little-endian host");

namespace molvex {

// Addresses and client ids are immutable shared strings, like task keys: copies share storage.
using WorkerAddress = TaskKey;
using ClientId = TaskKey;

namespace wire {

// An owned byte string.
using Bytes = std::vector<uint8_t>;

// An immutable byte buffer whose copies share storage (one atomic increment per copy). It may view a
// range of memory kept alive by any owner, so a slice of a larger buffer costs no copy.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(Bytes bytes);
  explicit SharedBytes(std::span<const uint8_t> bytes);  // copies
  explicit SharedBytes(std::string_view bytes);           // copies
  SharedBytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size) noexcept
      : owner_(std::move(owner)), data_(data), size_(size) {}

  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const uint8_t> span() const noexcept { return {data_, size_}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
  const uint8_t* begin() const noexcept { return data_; }
  const uint8_t* end() const noexcept { return data_ + size_; }
  uint8_t operator[](size_t i) const noexcept { return data_[i]; }
  // A view of [offset, offset + length) sharing this buffer's owner; clamps to the buffer.
  SharedBytes slice(size_t offset, size_t length) const noexcept;
  Bytes to_vector() const { return Bytes(begin(), end()); }
  // Number of handles sharing the storage (0 for an empty default value).
  long use_count() const noexcept { return owner_.use_count(); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    return a.size_ == b.size_ && (a.data_ == b.data_ || a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// The decoder's error texts. Connection layers report them verbatim as their serialization error.
std::string truncated_text();                                          // input ended early
std::string variant_index_text(uint64_t index, uint64_t count);        // index out of range
std::string bool_byte_text(uint8_t byte);                              // boolean byte not 0/1
std::string option_tag_text(uint8_t byte);                             // option marker not 0/1

// Checks UTF-8 exactly as the decoder does; on failure returns the reason without the
// "string is not valid utf8: " prefix ("invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I").
std::optional<std::string> utf8_error(std::string_view bytes) noexcept;

// Appends the encoding into a buffer sized by a previous counting pass, or only counts bytes.
class Writer {
 public:
  Writer() = default;  // counting pass
  Writer(uint8_t* dst, size_t capacity) noexcept : dst_(dst), cap_(capacity) {}

  bool counting() const noexcept { return dst_ == nullptr; }
  size_t size() const noexcept { return pos_; }

  void put(const void* src, size_t n) {
    if (dst_ != nullptr && n != 0) {
      if (n > cap_ - pos_) overflow();
      std::memcpy(dst_ + pos_, src, n);
    }
    pos_ += n;
  }
  template <class I>
  void put_int(I v) {
    static_assert(std::is_integral_v<I> || std::is_enum_v<I>);
    put(&v, sizeof v);
  }
  void put_u8(uint8_t v) { put_int(v); }
  void put_bool(bool v) { put_u8(v ? 1 : 0); }
  void put_u32(uint32_t v) { put_int(v); }
  void put_i32(int32_t v) { put_int(v); }
  void put_u64(uint64_t v) { put_int(v); }
  void put_i64(int64_t v) { put_int(v); }
  void put_f64(double v) { put_int(std::bit_cast<uint64_t>(v)); }
  void put_len(size_t n) { put_u64(static_cast<uint64_t>(n)); }
  void put_bytes(std::span<const uint8_t> b) {
    put_len(b.size());
    put(b.data(), b.size());
  }
  void put_str(std::string_view s) {
    put_len(s.size());
    put(s.data(), s.size());
  }

 private:
  [[noreturn]] static void overflow();
  uint8_t* dst_ = nullptr;
  size_t cap_ = std::numeric_limits<size_t>::max();
  size_t pos_ = 0;
};

// A cursor over untrusted input. The first failure is kept with its text; afterwards every read fails.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> input) noexcept
      : begin_(input.data()), cur_(input.data()), end_(input.data() + input.size()) {}

  bool ok() const noexcept { return !failed_; }
  const std::string& error() const noexcept { return error_; }
  size_t remaining() const noexcept { return static_cast<size_t>(end_ - cur_); }
  size_t position() const noexcept { return static_cast<size_t>(cur_ - begin_); }

  // Records `text` unless an earlier failure is already recorded, and stops further reads.
  void fail(std::string text);
  void fail_truncated() { fail(truncated_text()); }

  // The next n bytes (valid as long as the input is), or nullptr after recording a failure.
  const uint8_t* take(size_t n) {
    if (failed_) return nullptr;
    if (n > remaining()) {
      fail_truncated();
      return nullptr;
    }
    const uint8_t* p = cur_;
    cur_ += n;
    return p;
  }
  bool read(void* dst, size_t n) {
    const uint8_t* p = take(n);
    if (p == nullptr) return false;
    if (n != 0) std::memcpy(dst, p, n);
    return true;
  }
  template <class I>
  bool get_int(I& v) {
    static_assert(std::is_integral_v<I>);
    return read(&v, sizeof v);
  }
  bool get_u8(uint8_t& v) { return get_int(v); }
  bool get_u32(uint32_t& v) { return get_int(v); }
  bool get_i32(int32_t& v) { return get_int(v); }
  bool get_u64(uint64_t& v) { return get_int(v); }
  bool get_i64(int64_t& v) { return get_int(v); }
  bool get_f64(double& v) {
    uint64_t bits = 0;
    if (!get_int(bits)) return false;
    v = std::bit_cast<double>(bits);
    return true;
  }
  bool get_bool(bool& v);
  // An option marker: false on failure, otherwise `present` says whether a value follows.
  bool get_option(bool& present);
  // A u32 variant index that must be below `count`.
  bool get_variant_index(uint32_t& index, size_t count);
  bool get_len(uint64_t& n) { return get_u64(n); }
  // A length-prefixed byte string as a view into the input.
  bool get_bytes_view(std::span<const uint8_t>& out);
  // A length-prefixed UTF-8 string as a view into the input; invalid UTF-8 fails.
  bool get_str_view(std::string_view& out);

  // How many items of a container announced with `count` may be reserved up front: never more than
  // the remaining input can hold (at `min_item_size` wire bytes each) and never more than about 1 MiB
  // of memory (`item_mem_size` bytes each). Containers grow past this as items actually decode.
  size_t prealloc_limit(uint64_t count, size_t min_item_size, size_t item_mem_size) const noexcept {
    uint64_t cap = count;
    if (min_item_size > 0) cap = std::min<uint64_t>(cap, remaining() / min_item_size);
    cap = std::min<uint64_t>(cap, kMaxPrealloc / std::max<size_t>(item_mem_size, 1));
    return static_cast<size_t>(cap);
  }
  // Items whose encoding may take no bytes at all cannot be bounded by the input; a count of them
  // beyond this is treated as corrupt input.
  static constexpr uint64_t kMaxZeroSizeItems = uint64_t{1} << 20;
  static constexpr size_t kMaxPrealloc = size_t{1} << 20;

 private:
  const uint8_t* begin_;
  const uint8_t* cur_;
  const uint8_t* end_;
  bool failed_ = false;
  std::string error_;
};

template <class T, class = void>
struct Codec;  // specialised per type below, and by users for special forms

template <class T, class = void>
struct Debug;  // debug text form, `Name { field: value }`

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
    if (r.get_str_view(s)) v = TaskKey(s);
  }
};

template <>
struct Codec<Bytes> {
  static constexpr size_t min_size = 8;
  static void encode(Writer& w, const Bytes& v) { w.put_bytes(v); }
  static void decode(Reader& r, Bytes& v) {
    std::span<const uint8_t> s;
    if (r.get_bytes_view(s)) v.assign(s.begin(), s.end());
  }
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
void encode_append(std::vector<uint8_t>& out, const T& v) {
  const size_t n = encoded_size(v);
  const size_t old = out.size();
  out.resize(old + n);
  Writer w(out.data() + old, n);
  encode_value(w, v);
}

// The encoding of `v` in one exactly sized allocation.
template <class T>
std::vector<uint8_t> encode(const T& v) {
  std::vector<uint8_t> out;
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

// Decodes one T from the start of `input`. On failure nothing of the partial value is kept.
template <class T>
DecodeResult<T> decode(std::span<const uint8_t> input) {
  DecodeResult<T> result;
  Reader r(input);
  decode_value(r, result.value);
  if (!r.ok()) {
    result.value = T{};
    result.error = r.error();
    return result;
  }
  result.consumed = r.position();
  return result;
}

// ---- debug text ----

namespace detail {
template <class T>
constexpr std::string_view raw_type_name() {
  std::string_view p = __PRETTY_FUNCTION__;
  size_t start = p.find("T = ");
  if (start == std::string_view::npos) return p;
  start += 4;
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
template <class T>
struct is_newtype<T, std::void_t<decltype(T::wire_newtype)>> : std::bool_constant<T::wire_newtype> {};
}  // namespace detail

// The name a record or variant prints under: `T::wire_name` when given, else the unqualified type name.
template <class T>
constexpr std::string_view type_name() {
  if constexpr (detail::has_wire_name<T>::value) {
    return T::wire_name;
  } else {
    return detail::unqualified(detail::raw_type_name<T>());
  }
}

void debug_quoted(std::string& out, std::string_view text);  // "..." with escapes
void debug_f64(std::string& out, double v);                  // 1.0, 0.1, 1e16, NaN, inf
void debug_bytes(std::string& out, std::span<const uint8_t> bytes);  // [1, 2, 3]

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
  static void print(std::string& out, const std::string& v) { debug_quoted(out, v); }
};
template <>
struct Debug<TaskKey> {
  static void print(std::string& out, const TaskKey& v) { debug_quoted(out, v.view()); }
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
      if (!found && D.value == v) {
        out += D.name;
        found = true;
      }
    });
    if (!found) out += std::to_string(static_cast<std::underlying_type_t<E>>(v));
  }
};

namespace detail {
template <class Range>
void debug_list(std::string& out, const Range& r, char open, char close) {
  out += open;
  bool first = true;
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
    std::visit([&](const auto& alt) { debug_append(out, alt); }, v);
  }
};

template <class T>
struct Debug<T, std::enable_if_t<is_variant_wrapper_v<T>>> : Debug<typename T::variant_type> {};

// `Name { a: 1, b: "x" }`; `Name` alone without fields; `Name(value)` for a one-value wrapper.
template <class T>
struct Debug<T, std::enable_if_t<is_described_struct_v<T>>> {
  static void print(std::string& out, const T& v) {
    out += type_name<T>();
    using Members = described_members_t<T>;
    if constexpr (detail::is_newtype<T>::value) {
      static_assert(boost::mp11::mp_size<Members>::value == 1, "a wrapper holds exactly one value");
      out += '(';
      boost::mp11::mp_for_each<Members>([&](auto D) { debug_append(out, v.*D.pointer); });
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

}  // namespace wire
}  // namespace molvex
