/*
 * Checks the pickle writer byte for byte: values are built in memory, written out and compared
 * with opcodes spelled out by hand. emit_value writes the opcodes of one value, while emit_pickle
 * also adds the protocol header and the closing stop opcode. The cases sit where the encoding
 * changes form, at integer widths, string lengths and container sizes, and the last ones cover
 * nesting. Nothing is unpickled, so a different but equally valid encoding fails here too.
 */
#include "python/pickle_emit/emit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace molvex::pickle_emit {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes value_bytes(const PickleValue& v) {
  Buffer out;
  emit_value(out, v);
  return out;
}

struct Case {
  const char* name;
  PickleValue value;
  Bytes bytes;  // opcodes of the value alone
};

// Integers take the shortest form that fits: 0 to 255 one byte after 4B, up to 65535 two bytes
// after 4D, and other 32-bit values, negatives included, four bytes after 4A. Wider ones use 8A
// with a length and little-endian two's complement. 2^31 needs five bytes there, because with four
// the top bit would make it negative.
TEST(PickleEmit, OpcodesOfEachValue) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  // Floats are big-endian, unlike the integers. A one-item list ends with 61, while longer ones
  // put a mark, 28, before the items and 65 after them. Tuples of two and three items have closing
  // opcodes of their own and need no mark; four items need one. A slice becomes a call of
  // builtins.slice with a three-item tuple, absent bounds written as None.
  const std::vector<Case> cases = {
      {"0", int64_t{0}, {0x4B, 0x00}},
      {"255", int64_t{255}, {0x4B, 0xFF}},
      {"256", int64_t{256}, {0x4D, 0x00, 0x01}},
      {"65535", int64_t{65535}, {0x4D, 0xFF, 0xFF}},
      {"65536", int64_t{65536}, {0x4A, 0x00, 0x00, 0x01, 0x00}},
      {"-1", int64_t{-1}, {0x4A, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"i32 min", int64_t{-2147483648LL}, {0x4A, 0x00, 0x00, 0x00, 0x80}},
      {"i32 max", int64_t{2147483647}, {0x4A, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"2^31", int64_t{2147483648LL}, {0x8A, 0x05, 0x00, 0x00, 0x00, 0x80, 0x00}},
      {"-2^31-1", int64_t{-2147483649LL}, {0x8A, 0x05, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF}},
      {"2^40", int64_t{1099511627776LL}, {0x8A, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"i64 max", max, {0x8A, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"i64 min", min, {0x8A, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
      {"1.5", 1.5, {0x47, 0x3F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"None", std::monostate{}, {0x4E}},
      {"True", true, {0x88}},
      {"False", false, {0x89}},
      {"abc", std::string("abc"), {0x8C, 0x03, 'a', 'b', 'c'}},
      {"empty list", make_list({}), {0x5D}},
      {"one-item list", make_list({int64_t{7}}), {0x5D, 0x4B, 0x07, 0x61}},
      {"two-item list", make_list({int64_t{1}, int64_t{2}}), {0x5D, 0x28, 0x4B, 0x01, 0x4B, 0x02, 0x65}},
      {"empty tuple", make_tuple({}), {0x29}},
      {"pair", make_tuple({int64_t{1}, int64_t{2}}), {0x4B, 0x01, 0x4B, 0x02, 0x86}},
      {"triple", make_tuple({int64_t{1}, int64_t{2}, int64_t{3}}), {0x4B, 0x01, 0x4B, 0x02, 0x4B, 0x03, 0x87}},
      {"four", make_tuple({int64_t{1}, int64_t{2}, int64_t{3}, int64_t{4}}),
       {0x28, 0x4B, 0x01, 0x4B, 0x02, 0x4B, 0x03, 0x4B, 0x04, 0x74}},
      {"slice 0::2", Slice{0, std::nullopt, 2},
       {0x8C, 8, 'b', 'u', 'i', 'l', 't', 'i', 'n', 's', 0x8C, 5, 's', 'l', 'i', 'c', 'e', 0x93, 0x4B, 0x00, 0x4E,
        0x4B, 0x02, 0x87, 0x52}},
  };
  for (const Case& c : cases) EXPECT_EQ(value_bytes(c.value), c.bytes) << c.name;
}

TEST(PickleEmit, WholePickleOfOneIntTuple) {
  // 80 04 selects protocol 4, 4B 01 is the integer, 85 makes a one-item tuple and 2E stops.
  EXPECT_EQ(emit_pickle(make_tuple({int64_t{1}})), (Bytes{0x80, 0x04, 0x4B, 0x01, 0x85, 0x2E}));
}

TEST(PickleEmit, StringLengthForms) {
  // 255 is the largest length that fits the one-byte form. At 256 the opcode changes to 58 with a
  // four-byte little-endian length, 00 01 00 00.
  const Bytes s255 = value_bytes(std::string(255, 'a'));
  EXPECT_EQ(s255[0], 0x8C);
  EXPECT_EQ(s255[1], 0xFF);
  EXPECT_EQ(s255.size(), 2u + 255u);
  const Bytes s256 = value_bytes(std::string(256, 'a'));
  EXPECT_EQ(Bytes(s256.begin(), s256.begin() + 5), (Bytes{0x58, 0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(s256.size(), 5u + 256u);
  // Lengths count UTF-8 bytes, not characters.
  EXPECT_EQ(value_bytes(std::string("\xCE\xBC")), (Bytes{0x8C, 0x02, 0xCE, 0xBC}));
}

TEST(PickleEmit, PlaceholderBuildsASimpleNamespace) {
  Bytes expected = {0x8C, 5, 't', 'y', 'p', 'e', 's', 0x8C, 15};
  for (char c : std::string("SimpleNamespace")) expected.push_back(static_cast<uint8_t>(c));
  // 93 looks up types.SimpleNamespace, and 29 52 calls it with an empty tuple. 7D opens a dict, 73
  // stores the key text in it, and 62 applies the dict as the object's state. The bytes 15 and 21
  // are the lengths of the names that follow them, so renaming means changing both.
  expected.insert(expected.end(), {0x93, 0x29, 0x52, 0x7D, 0x8C, 21});
  for (char c : std::string("__molvex_future_key__")) expected.push_back(static_cast<uint8_t>(c));
  expected.insert(expected.end(), {0x8C, 1, 'k', 0x73, 0x62});
  EXPECT_EQ(value_bytes(FutureKey{"k"}), expected);
}

TEST(PickleEmit, NestingIsWrittenDepthFirstInOrder) {
  // ((1, [2, 3]), [])
  const PickleValue v = make_tuple({make_tuple({int64_t{1}, make_list({int64_t{2}, int64_t{3}})}), make_list({})});
  // The integer 1 comes first, then the list from 5D to 65, then 86 closes the inner pair. 5D is
  // the empty list and the last 86 closes the outer pair: children are complete before their tuple
  // opcode.
  EXPECT_EQ(value_bytes(v), (Bytes{0x4B, 0x01, 0x5D, 0x28, 0x4B, 0x02, 0x4B, 0x03, 0x65, 0x86, 0x5D, 0x86}));
}

TEST(PickleEmit, VeryDeepNestingUsesNoNativeStack) {
  // Deep enough to overflow a recursive writer (and a recursive destructor).
  constexpr size_t depth = 1'000'000;
  PickleValue v = int64_t{5};
  for (size_t i = 0; i < depth; ++i) {
    PickleItems items;
    // Moving the previous value keeps the loop linear; a copy at each level would duplicate the
    // whole nest built so far.
    items.push_back(std::move(v));
    v = make_list(std::move(items));
  }
  const Buffer out = emit_pickle(v);
  // Two header bytes, one 5D per level, two bytes for the integer 5, one 61 per level and the stop
  // opcode: 2,000,005 bytes in total.
  ASSERT_EQ(out.size(), 2 + depth + 2 + depth + 1);
  EXPECT_EQ(out[2], 0x5D);
  EXPECT_EQ(out[2 + depth], 0x4B);
  EXPECT_EQ(out[out.size() - 2], 0x61);
}

}  // namespace
}  // namespace molvex::pickle_emit
