/*
 * Pins down the binary wire format, its decoder and the debug printer. Described fixture types are
 * encoded and compared with literal bytes, or taken through a round trip, while damaged input must
 * give an exact error text and a default value. Encoding runs a codec twice, first to count the
 * bytes and then to write them, and two deliberately faulty codecs count their own calls to make
 * those passes disagree. The global allocator is replaced here so that tests can measure the
 * largest block a decode asks for, using two shared atomics that a test must reset and switch on
 * around the call it measures.
 */
#include "core/wire/wire.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

// The replacement allocator below pairs malloc with free; the compiler cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Track the largest single allocation so tests can show that a hostile count never sizes one.
namespace {
// High-water mark in bytes. It only rises while tracking is on, so a test sets it to 0 before the
// call it measures.
std::atomic<size_t> g_largest_alloc{0};
// Off by default, which keeps allocations made by the test framework and by building inputs out of
// the figure.
std::atomic<bool> g_tracking{false};
}  // namespace

// Replaces the allocator for the whole program. The standard array form of new forwards to this
// one, so arrays and vectors are measured too.
void* operator new(size_t n) {
  if (g_tracking.load(std::memory_order_relaxed)) {
    size_t prev = g_largest_alloc.load(std::memory_order_relaxed);
    // A failed exchange reloads prev with the current mark. The loop therefore ends once this size
    // is stored or another thread has recorded one at least as large.
    while (n > prev && !g_largest_alloc.compare_exchange_weak(prev, n)) {
    }
  }
  // malloc(0) may return null, while new must return a usable pointer or throw, so a request for
  // nothing asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace fixture {

// Travels as a four-byte integer: Blue, the third enumerator, is written as 02000000.
enum class Color { Red, Green, Blue };
BOOST_DESCRIBE_ENUM(Color, Red, Green, Blue)

struct Inner {
  std::string name;
  std::optional<uint64_t> size;
  friend bool operator==(const Inner&, const Inner&) = default;
};
// The order of this list is the order on the wire, here name and then size. It also supplies the
// names that the debug form prints.
BOOST_DESCRIBE_STRUCT(Inner, (), (name, size))

struct Unit {
  // Has no fields and so adds no bytes: as a variant alternative it is written as the index alone.
  friend bool operator==(const Unit&, const Unit&) = default;
};
BOOST_DESCRIBE_STRUCT(Unit, (), ())

struct Wrap {
  // Makes the debug form print the inner value in parentheses without a field name, as in
  // Wrap(Inner { ... }).
  static constexpr bool wire_newtype = true;
  Inner inner;
  friend bool operator==(const Wrap&, const Wrap&) = default;
};
BOOST_DESCRIBE_STRUCT(Wrap, (), (inner))

using Choice = std::variant<Inner, Unit, Wrap>;

// Gathers the field kinds the codec supports into one value for the round trip and truncation
// tests. A new kind needs a member here, an entry in the describe list below and a value in
// sample_outer.
struct Outer {
  bool flag = false;
  uint8_t small = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  size_t count = 0;
  double real = 0;
  molvex::TaskKey key;
  molvex::wire::Bytes raw;
  molvex::wire::SharedBytes shared;
  molvex::Priority priority;
  std::vector<Inner> items;
  std::map<std::string, int32_t> table;
  std::unordered_map<molvex::TaskKey, molvex::wire::Bytes, molvex::TaskKeyHash, molvex::TaskKeyEq> blobs;
  std::pair<molvex::TaskKey, std::string> pair;
  std::tuple<uint8_t, bool, std::string> triple;
  std::array<uint64_t, 3> fixed{};
  Color color = Color::Red;
  std::vector<Choice> choices;
  std::optional<std::vector<molvex::TaskKey>> maybe_keys;
  molvex::SchedulerTaskState state = molvex::SchedulerTaskState::Released;
  friend bool operator==(const Outer&, const Outer&) = default;
};
// A member missing from this list would be left at its default by decoding. The defaulted
// comparison covers all members, so the round trip would then fail if the sample sets it to
// something else.
BOOST_DESCRIBE_STRUCT(Outer, (),
                      (flag, small, i32, u32, i64, count, real, key, raw, shared, priority, items, table, blobs, pair,
                       triple, fixed, color, choices, maybe_keys, state))

}  // namespace fixture

// A broken custom codec whose second pass writes another number of fields than its size
// pass counted: `later` instead of one.
struct Miscounted {
  uint64_t later = 3;
  // Mutable because encode receives a const reference. It counts calls, and a used object no
  // longer behaves like a fresh one.
  mutable int passes = 0;
};
template <>
struct molvex::wire::Codec<Miscounted> {
  static void encode(Writer& w, const Miscounted& g) {
    // The first call writes one integer and the following ones write `later`. With 3 that is 24
    // bytes against 8 counted, and with 0 it is nothing at all.
    const uint64_t n = g.passes++ == 0 ? 1 : g.later;
    for (uint64_t i = 0; i < n; ++i) w.put_u64(i);
  }
  static void decode(Reader& r, Miscounted&) { r.fail_truncated(); }
};

// A custom codec that throws in its writing pass after one field.
struct Throwing {
  mutable int passes = 0;
};
template <>
struct molvex::wire::Codec<Throwing> {
  static void encode(Writer& w, const Throwing& t) {
    w.put_u8(5);
    // The size pass gets through and counts 1 + 8 = 9 bytes. The writing pass leaves after the
    // first byte, with eight still unwritten.
    if (t.passes++ > 0) throw std::runtime_error("codec failed");
    w.put_u64(7);
  }
  static void decode(Reader& r, Throwing&) { r.fail_truncated(); }
};

namespace {

using molvex::wire::Bytes;
using molvex::wire::decode;
using molvex::wire::encode;

// Pairs hex digits into bytes and skips other characters, so spaces can separate fields in the
// expected text. A digit left without a partner at the end is dropped.
Bytes hex(std::string_view text) {
  Bytes out;
  // Holds the first digit of a pair, or -1 when none is waiting. Zero cannot mark that state
  // because it is a digit itself.
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      // For "ab" this is 10 * 16 + 11 = 171.
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The literals fix the format itself. A round trip would not notice a change made to the encoder
// and the decoder alike, but these comparisons would.
TEST(WireEncode, PrimitivesAndCompositesHaveTheirFixedForms) {
  using fixture::Inner;
  EXPECT_EQ(encode(true), hex("01"));
  EXPECT_EQ(encode(uint8_t{0xAB}), hex("ab"));
  // Two's complement, low byte first: -2 is fffffffe as a number and fe ff ff ff in the output.
  EXPECT_EQ(encode(int32_t{-2}), hex("feffffff"));
  EXPECT_EQ(encode(uint32_t{0x01020304}), hex("04030201"));
  EXPECT_EQ(encode(int64_t{-1}), hex("ffffffffffffffff"));
  // 258 is 0x0102, so 02 comes first, and a size_t takes eight bytes.
  EXPECT_EQ(encode(size_t{258}), hex("0201000000000000"));
  // The IEEE 754 bits of 1.0 are 3ff0000000000000, written from the low byte up.
  EXPECT_EQ(encode(1.0), hex("000000000000f03f"));
  EXPECT_EQ(encode(std::string("abc")), hex("0300000000000000 616263"));
  EXPECT_EQ(encode(molvex::TaskKey("x-1")), hex("0300000000000000 782d31"));
  EXPECT_EQ(encode(Bytes{0, 255}), hex("0200000000000000 00ff"));
  EXPECT_EQ(encode(molvex::wire::SharedBytes(Bytes{7})), hex("0100000000000000 07"));
  EXPECT_EQ(encode(std::string()), hex("0000000000000000"));
  EXPECT_EQ(encode(std::vector<uint32_t>{}), hex("0000000000000000"));
  EXPECT_EQ(encode(std::optional<uint32_t>()), hex("00"));
  EXPECT_EQ(encode(std::optional<uint32_t>(5)), hex("01 05000000"));
  // The two parts differ in width: the first takes eight bytes and the second four.
  EXPECT_EQ(encode(molvex::Priority{-1, 2}), hex("ffffffffffffffff 02000000"));
  EXPECT_EQ(encode(std::pair<uint8_t, bool>{3, true}), hex("03 01"));
  // The length is part of the type, so no count is written, unlike for a vector.
  EXPECT_EQ(encode(std::array<uint32_t, 2>{1, 2}), hex("01000000 02000000"));
  // A count of 2 in eight bytes, then key and value side by side: 01 01 and 02 00.
  EXPECT_EQ(encode(std::map<uint8_t, bool>{{1, true}, {2, false}}), hex("0200000000000000 0101 0200"));
  EXPECT_EQ(encode(fixture::Color::Blue), hex("02000000"));
  EXPECT_EQ(encode(molvex::SchedulerTaskState::Memory), hex("05000000"));
  EXPECT_EQ(encode(Inner{"ab", std::nullopt}), hex("0200000000000000 6162 00"));
  EXPECT_EQ(encode(fixture::Choice(fixture::Unit{})), hex("01000000"));
  EXPECT_EQ(encode(fixture::Choice(fixture::Wrap{Inner{"", 1}})),
            hex("02000000 0000000000000000 01 0100000000000000"));
}

// The numbers sit at awkward places such as INT64_MIN and UINT64_MAX, and empty and non-ASCII
// strings are mixed in. Flag, color and state differ from their defaults, so skipping one of them
// in the codec shows as a mismatch.
fixture::Outer sample_outer() {
  fixture::Outer o;
  o.flag = true;
  o.small = 200;
  o.i32 = -7;
  o.u32 = 0xFFFFFFFF;
  o.i64 = INT64_MIN;
  o.count = 12345;
  o.real = -0.25;
  o.key = molvex::TaskKey("task-1");
  o.raw = {1, 2, 3};
  o.shared = molvex::wire::SharedBytes(std::string_view("shared"));
  o.priority = {5, -3};
  o.items = {{"a", 1}, {"", std::nullopt}, {"\xc3\xa9t\xc3\xa9", UINT64_MAX}};
  o.table = {{"x", 1}, {"y", -1}};
  o.blobs = {{molvex::TaskKey("k1"), {9}}, {molvex::TaskKey("k2"), {}}};
  o.pair = {molvex::TaskKey("p"), "q"};
  o.triple = {1, false, "t"};
  o.fixed = {1, 2, 3};
  o.color = fixture::Color::Green;
  o.choices = {fixture::Unit{}, fixture::Inner{"i", 2}, fixture::Wrap{{"w", std::nullopt}}};
  o.maybe_keys = std::vector<molvex::TaskKey>{molvex::TaskKey("a"), molvex::TaskKey("b")};
  o.state = molvex::SchedulerTaskState::Erred;
  return o;
}

TEST(WireDecode, RoundTripsEveryKindOfField) {
  const auto o = sample_outer();
  const Bytes bytes = encode(o);
  // The size computed without writing must agree with the number of bytes really written.
  EXPECT_EQ(bytes.size(), molvex::wire::encoded_size(o));
  auto back = decode<fixture::Outer>(bytes);
  ASSERT_TRUE(back.ok()) << back.error;
  EXPECT_EQ(back.value, o);
  EXPECT_EQ(back.consumed, bytes.size());
}

TEST(WireDecode, EveryTruncationOfAValidEncodingFailsCleanly) {
  const Bytes bytes = encode(sample_outer());
  // Stops one short of the full length, since the whole encoding is valid. The last prefix cuts
  // the four-byte state, so even the final field has to notice the missing byte.
  for (size_t n = 0; n < bytes.size(); ++n) {
    auto r = decode<fixture::Outer>(std::span<const uint8_t>(bytes.data(), n));
    ASSERT_FALSE(r.ok()) << "prefix of " << n << " bytes decoded";
    EXPECT_EQ(r.error, "io error: unexpected end of file") << n;
    // Fields read before the failure must not leak out: the caller gets a default value, not a
    // half-filled one.
    EXPECT_EQ(r.value, fixture::Outer{}) << "partial value kept at " << n;
  }
}

// A decoder given the start of an encoding names the byte string it ends inside of; given
// the encoding without that string's bytes and the bytes apart, it yields the same value,
// holding those very bytes, and only when they are read exactly where they were taken out.
TEST(WireDecode, AByteStringTakenApartIsFoundAndPutBack) {
  auto o = sample_outer();
  o.raw.assign(5000, 0);
  // The step of 31 is odd, so the bytes run through all 256 values before repeating. Such a
  // pattern is not matched by accident elsewhere in the encoding, as a run of zeros might be.
  for (size_t i = 0; i < o.raw.size(); ++i) o.raw[i] = uint8_t(i * 31 + 7);
  const Bytes bytes = encode(o);
  const auto found = std::search(bytes.begin(), bytes.end(), o.raw.begin(), o.raw.end());
  ASSERT_NE(found, bytes.end());
  // Offset of the first content byte, just behind the eight-byte length of the string.
  const size_t at = static_cast<size_t>(found - bytes.begin());

  // Ends 100 bytes into the 5000 of raw, so the decoder has read the length but cannot get the
  // whole content.
  auto cut = molvex::wire::find_cut_bytes<fixture::Outer>(std::span<const uint8_t>(bytes).first(at + 100));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->at, at);
  EXPECT_EQ(cut->len, o.raw.size());
  // Three bytes cover flag, small and the first byte of i32.
  EXPECT_FALSE(molvex::wire::find_cut_bytes<fixture::Outer>(std::span<const uint8_t>(bytes).first(3)))
      << "an encoding cut inside a number names no string";

  // Only the content is left out. The length prefix lies before `at` and stays, so the decoder
  // still learns that 5000 bytes belong here.
  Bytes rest(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(at));
  rest.insert(rest.end(), bytes.begin() + static_cast<ptrdiff_t>(at + o.raw.size()), bytes.end());
  Bytes apart = o.raw, holder;
  // Remembered before the call so that the check below can tell adopted storage from an equal
  // copy.
  const uint8_t* apart_at = apart.data();
  auto back = molvex::wire::decode_spliced<fixture::Outer>(rest, holder, SIZE_MAX, at, apart);
  ASSERT_TRUE(back.ok()) << back.error;
  EXPECT_EQ(back.value, o);
  EXPECT_EQ(back.consumed, rest.size());
  EXPECT_EQ(back.value.raw.data(), apart_at) << "the bytes apart become the value's own";

  // These are the start of the length prefix, one byte into the content and the start of the
  // input. At none of them does the decoder begin to read the content of raw.
  for (size_t wrong : {at - 8, at + 1, size_t(0)}) {
    // Made afresh for each offset because a decode can take the storage over, as the successful
    // one above did.
    Bytes again = o.raw;
    auto r = molvex::wire::decode_spliced<fixture::Outer>(rest, holder, SIZE_MAX, wrong, again);
    EXPECT_FALSE(r.ok()) << wrong;
    EXPECT_EQ(r.value, fixture::Outer{});
  }
}

TEST(WireDecode, BytesAfterACompleteValueAreIgnored) {
  Bytes bytes = cat({encode(fixture::Inner{"ab", 3}), hex("ffffff")});
  auto r = decode<fixture::Inner>(bytes);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value, (fixture::Inner{"ab", 3}));
  // The three ff bytes are left unread, and consumed tells a caller where the next value would
  // start.
  EXPECT_EQ(r.consumed, bytes.size() - 3);
}

TEST(WireDecode, RepeatedMapKeyKeepsTheLastValue) {
  // Three entries: 1 to 10, 2 to 11, then 1 again to 12. Key 1 must end as 12 in both map types,
  // leaving two entries.
  Bytes bytes = hex("0300000000000000 01 0a000000 02 0b000000 01 0c000000");
  auto ordered = decode<std::map<uint8_t, uint32_t>>(bytes);
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(ordered.value, (std::map<uint8_t, uint32_t>{{1, 12}, {2, 11}}));
  auto hashed = decode<std::unordered_map<uint8_t, uint32_t>>(bytes);
  ASSERT_TRUE(hashed.ok());
  EXPECT_EQ(hashed.value, (std::unordered_map<uint8_t, uint32_t>{{1, 12}, {2, 11}}));
}

struct ErrorCase {
  const char* name;
  Bytes input;
  std::string error;
};

// Each case decodes fixture::Probe, which has a field of every checked kind in order.
struct Probe {
  // The order of the members matters: the error cases join valid parts in this order until they
  // reach the field they damage.
  uint32_t head = 0;
  fixture::Choice choice;
  bool flag = false;
  std::optional<uint8_t> maybe;
  std::string text;
  std::vector<std::string> list;
  friend bool operator==(const Probe&, const Probe&) = default;
};
BOOST_DESCRIBE_STRUCT(Probe, (), (head, choice, flag, maybe, text, list))

const Bytes kHead = hex("2a000000");
const Bytes kChoice = hex("01000000");  // Unit
const Bytes kFlag = hex("01");
const Bytes kNone = hex("00");
// Length 1 followed by 0x41, which is the letter A that the good case looks for.
const Bytes kText = hex("0100000000000000 41");
const Bytes kEmptyList = hex("0000000000000000");

TEST(WireDecode, ErrorsCarryTheirExactTexts) {
  // For broken UTF-8 the byte count is the length of the part that was valid so far: e2 82 before
  // 41 gives 2, while the surrogate ed a0 fails at its second byte and gives 1. If the string ends
  // first, the text says incomplete instead. The index counts from the start of the string, not of
  // the input.
  const std::vector<ErrorCase> cases = {
      {"three bytes", hex("2a0000"), "io error: unexpected end of file"},
      {"variant index at count", cat({kHead, hex("03000000")}),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"variant index max", cat({kHead, hex("ffffffff")}),
       "invalid value: integer `4294967295`, expected variant index 0 <= i < 3"},
      {"bool byte 2", cat({kHead, kChoice, hex("02")}), "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"bool byte 255", cat({kHead, kChoice, hex("ff")}),
       "invalid u8 while decoding bool, expected 0 or 1, found 255"},
      {"option marker 2", cat({kHead, kChoice, kFlag, hex("02")}), "tag for enum is not valid, found 2"},
      {"option value missing", cat({kHead, kChoice, kFlag, hex("01")}), "io error: unexpected end of file"},
      {"string length beyond input", cat({kHead, kChoice, kFlag, kNone, hex("0500000000000000 4142")}),
       "io error: unexpected end of file"},
      {"string length 2^63", cat({kHead, kChoice, kFlag, kNone, hex("0000000000000080")}),
       "io error: unexpected end of file"},
      {"lone continuation byte", cat({kHead, kChoice, kFlag, kNone, hex("0300000000000000 41 80 42")}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"three-byte sequence broken at its third byte",
       cat({kHead, kChoice, kFlag, kNone, hex("0500000000000000 4141 e282 41")}),
       "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 2"},
      {"four-byte sequence broken at its fourth byte", cat({kHead, kChoice, kFlag, kNone, hex("0400000000000000 f0908d41")}),
       "string is not valid utf8: invalid utf-8 sequence of 3 bytes from index 0"},
      {"surrogate", cat({kHead, kChoice, kFlag, kNone, hex("0300000000000000 eda080")}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong", cat({kHead, kChoice, kFlag, kNone, hex("0200000000000000 c0af")}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"sequence cut by the end of the string", cat({kHead, kChoice, kFlag, kNone, hex("0300000000000000 41 e282")}),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
      {"list count 2^40 with no items", cat({kHead, kChoice, kFlag, kNone, kText, hex("0000000000010000")}),
       "io error: unexpected end of file"},
      {"list item in error", cat({kHead, kChoice, kFlag, kNone, kText, hex("0200000000000000 0100000000000000 ff")}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    auto r = decode<Probe>(c.input);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.value, Probe{}) << c.name;
  }
  // The same valid parts joined to the end must decode, which shows that the failures above come
  // from the altered bytes.
  auto good = decode<Probe>(cat({kHead, kChoice, kFlag, kNone, kText, kEmptyList}));
  ASSERT_TRUE(good.ok()) << good.error;
  EXPECT_EQ(good.value.text, "A");
}

TEST(WireDecode, FirstErrorWinsOverLaterOnes) {
  // The invalid string comes first, so its error is reported although the list count is hostile too.
  Bytes input = cat({kHead, kChoice, kFlag, kNone, hex("0100000000000000 ff"), hex("ffffffffffffffff")});
  auto r = decode<Probe>(input);
  EXPECT_EQ(r.error, "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(WireDecode, HugeCountsNeverSizeAnAllocation) {
  struct Case {
    const char* name;
    std::function<std::string(const Bytes&)> run;
  };
  // Turns a type into a callable. The type travels inside a type_identity tag, so no object of the
  // decoded type has to be built to name it.
  auto run = [](auto tag) {
    return [](const Bytes& in) { return decode<typename decltype(tag)::type>(in).error; };
  };
  const std::vector<Case> cases = {
      {"list of strings", run(std::type_identity<std::vector<std::string>>{})},
      {"list of bytes", run(std::type_identity<std::vector<uint8_t>>{})},
      {"list of keys", run(std::type_identity<std::vector<molvex::TaskKey>>{})},
      {"shared bytes", run(std::type_identity<molvex::wire::SharedBytes>{})},
      {"hash map", run(std::type_identity<std::unordered_map<molvex::TaskKey, Bytes, molvex::TaskKeyHash,
                                                                 molvex::TaskKeyEq>>{})},
      {"list of units", run(std::type_identity<std::vector<fixture::Unit>>{})},
      {"list of u64", run(std::type_identity<std::vector<uint64_t>>{})},
  };
  // The larger counts also test the arithmetic: 2^62 items of eight bytes make 2^65, which wraps
  // to 0 in 64 bits and would slip past a check on the product.
  for (uint64_t count : {uint64_t{1} << 40, uint64_t{1} << 62, UINT64_MAX}) {
    Bytes input = encode(count);
    // Lets some items decode before the input runs out: 64 zero bytes are eight integers or eight
    // empty strings. The error then has to come from inside the loop as well as from the first
    // read.
    input.resize(input.size() + 64, 0);  // a few real bytes after the count
    for (const auto& c : cases) {
      g_largest_alloc = 0;
      // Tracking spans just the decode, so the messages built by the checks below do not count.
      g_tracking = true;
      std::string err = c.run(input);
      g_tracking = false;
      EXPECT_EQ(err, "io error: unexpected end of file") << c.name << " count " << count;
      EXPECT_LE(g_largest_alloc.load(), size_t{4096}) << c.name << " count " << count;
    }
  }
}

TEST(WireDecode, PreallocationFollowsTheRemainingInput) {
  // A genuine large list still decodes, growing past the initial reservation.
  std::vector<uint32_t> big(300000);
  // 300000 items of four bytes are 1200000 bytes, more than the one MiB that a reservation may
  // take. The vector therefore has to grow while it is being filled.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint32_t>(i * 7);
  auto r = decode<std::vector<uint32_t>>(encode(big));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, big);

  const Bytes hundred(100, 0);
  molvex::wire::Reader reader(hundred);
  // 100 remaining bytes hold at most 12 items of eight bytes, however large the count is.
  EXPECT_EQ(reader.prealloc_limit(1000, 8, 8), 12u);           // bounded by remaining bytes
  EXPECT_EQ(reader.prealloc_limit(5, 8, 8), 5u);               // bounded by count
  // Two items of 2^19 bytes fill 2^20, although the input could hold 100 of them.
  EXPECT_EQ(reader.prealloc_limit(100, 1, 1 << 19), 2u);       // bounded by ~1 MiB of memory
  // Items that take no input bytes give no bound from the input, and dividing by their size must
  // be avoided. The memory limit alone decides: 2^20 items of one byte.
  EXPECT_EQ(reader.prealloc_limit(UINT64_MAX, 0, 1), 1u << 20);
}

TEST(WireEncode, ACodecWritingPastItsSizePassIsStoppedBeforeMemoryIsOverrun) {
  Miscounted g;
  EXPECT_THROW(encode(g), std::logic_error);
}

TEST(WireEncode, ACodecThatThrowsLeavesOnlyTheBytesItWrote) {
  Bytes out{9};
  Throwing t;
  EXPECT_THROW(molvex::wire::encode_append(out, t), std::runtime_error);
  // The 9 that was there stays and the 5 was written before the throw. The room reserved for the
  // other eight bytes is cut off again.
  EXPECT_EQ(out, (Bytes{9, 5}));
}

TEST(WireEncode, APassThatWritesOtherThanItsCountThrowsAndLeavesTheBufferAsItWas) {
  // More than counted, and fewer: a buffer left with unwritten bytes would go out as a frame.
  for (uint64_t later : {uint64_t{3}, uint64_t{0}}) {
    Bytes out{9, 8, 7};
    Miscounted g{later};
    EXPECT_THROW(molvex::wire::encode_append(out, g), std::logic_error) << later;
    EXPECT_EQ(out, (Bytes{9, 8, 7})) << later;
    // Starts with one entry so that a rollback can be told from clearing the list: the old entry
    // must survive.
    std::vector<molvex::wire::Writer::Ref> refs(1);
    // A second object is needed because g has used up its first pass. Both passes of another
    // encode would write the same number and nothing would fail.
    Miscounted h{later};
    EXPECT_THROW(molvex::wire::encode_append_referencing(out, h, refs, 1), std::logic_error) << later;
    EXPECT_EQ(out, (Bytes{9, 8, 7})) << later;
    EXPECT_EQ(refs.size(), 1u) << later;
  }
}

TEST(WireDebug, RecordsVariantsAndValuesPrintInTheirDebugForm) {
  using fixture::Inner;
  EXPECT_EQ(molvex::wire::debug_string(Inner{"a\"b\\c\n\x01", 3}),
            "Inner { name: \"a\\\"b\\\\c\\n\\u{1}\", size: Some(3) }");
  EXPECT_EQ(molvex::wire::debug_string(fixture::Choice(fixture::Unit{})), "Unit");
  EXPECT_EQ(molvex::wire::debug_string(fixture::Choice(fixture::Wrap{Inner{"", std::nullopt}})),
            "Wrap(Inner { name: \"\", size: None })");
  EXPECT_EQ(molvex::wire::debug_string(std::vector<molvex::TaskKey>{molvex::TaskKey("x"), molvex::TaskKey("y")}), "[\"x\", \"y\"]");
  EXPECT_EQ(molvex::wire::debug_string(std::map<std::string, bool>{{"k", true}}), "{\"k\": true}");
  EXPECT_EQ(molvex::wire::debug_string(std::tuple<uint8_t, std::string>{7, "s"}), "(7, \"s\")");
  EXPECT_EQ(molvex::wire::debug_string(Bytes{1, 2}), "[1, 2]");
  EXPECT_EQ(molvex::wire::debug_string(fixture::Color::Green), "Green");
  EXPECT_EQ(molvex::wire::debug_string(molvex::SchedulerTaskState::NoWorker), "NoWorker");
}

TEST(WireDebug, DoublesPrintWithShortestDigits) {
  // The pairs sit on both sides of the change of notation: 1e15 is written out and 1e16 is not,
  // 0.0001 is and 1.5e-5 is not. Whole numbers keep a trailing .0, and negative zero keeps its
  // sign.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},     {-0.0, "-0.0"},         {1.0, "1.0"},      {0.1, "0.1"},      {-2.5, "-2.5"},
      {1e15, "1000000000000000.0"},             {1e16, "1e16"},    {1.5e17, "1.5e17"}, {0.0001, "0.0001"},
      {1.5e-5, "1.5e-5"}, {123.456, "123.456"}, {std::nan(""), "NaN"}, {-INFINITY, "-inf"},
  };
  for (const auto& [v, text] : cases) {
    std::string out;
    molvex::wire::debug_f64(out, v);
    EXPECT_EQ(out, text) << v;
  }
}

TEST(WireSharedBytes, CopiesShareStorageAndSlicesClamp) {
  molvex::wire::SharedBytes a(std::string_view("hello world"));
  molvex::wire::SharedBytes b = a;
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a.use_count(), 2);
  // The text has 11 bytes, so a slice from 6 is cut to the 5 that remain. A start behind the end
  // gives an empty slice, not an error.
  auto s = a.slice(6, 100);
  EXPECT_EQ(s.view(), "world");
  EXPECT_EQ(a.slice(50, 2).size(), 0u);
  // Equality goes by content, as these two do not share storage.
  EXPECT_EQ(s, molvex::wire::SharedBytes(std::string_view("world")));
  EXPECT_FALSE(s == a);
}

}  // namespace
