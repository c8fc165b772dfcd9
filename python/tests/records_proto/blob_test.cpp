/*
 * Checks the decoder that turns a binary records blob into tasks, each with a key, function bytes,
 * arguments and dependency keys. BlobWriter lays out the input field by field: a header, then
 * chunks whose records refer by index to the chunk's task names, dependency names and functions.
 * Malformed blobs must give an exact error text and no tasks. Well-formed ones are checked for
 * keys, function lookup across chunks and argument values, where a FutureKey stands in for each
 * dependency.
 */
#include "python/records_proto/blob.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blob_writer.hpp"

namespace molvex::records_proto {
namespace {

using pickle_emit::FutureKey;
using pickle_emit::make_list;
using pickle_emit::make_tuple;
using pickle_emit::Slice;
using testing::BlobWriter;

// The function bytes that the decoder gives to identity records, which carry no function index.
// Tests recognise such a task by the text "ID".
const std::vector<uint8_t> kIdentity = {'I', 'D'};

DecodedBlob decode(const std::vector<uint8_t>& b) { return decode_blob(b, kIdentity); }

std::string func_text(const Pending& p) { return std::string(p.func.view()); }

// One chunk with task name x, dependency name d and function f, holding one
// record that calls f with the given slots (already written by `slots`).
template <class Slots>
std::vector<uint8_t> one_record(uint8_t nslots, Slots slots) {
  // nslots is written as given and not compared with what slots writes, so a test can announce two
  // slots and supply one to get a truncated record. The task's key is "('x', 0)".
  BlobWriter w;
  w.header(1).chunk({"x"}, {"d"}, {"f"}).u32(1).call(0, {0}, 0).u8(nslots);
  slots(w);
  return w.bytes();
}

TEST(RecordsBlob, ErrorTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
    std::string error;
  };
  const std::string eof = "unexpected end of records blob";
  std::vector<uint8_t> deep = one_record(1, [](BlobWriter& w) {
    // The <= writes one list more than kMaxSlotDepth allows, each holding a single item, so this
    // is the shallowest blob that must be refused.
    for (int i = 0; i <= kMaxSlotDepth; ++i) w.u8(3).u32(1);
    w.scalar(1);
  });
  // Counts of 0xFFFFFFFF with almost no bytes behind them must end as a plain end-of-blob error.
  // Index cases use the first invalid value: with one dependency name, index 1 is already out of
  // range. The row with name index 7 and a cut-off coordinate expects the end-of-blob error, which
  // fixes the order: the coordinate is read before the index is checked.
  const std::vector<Case> cases = {
      {"empty blob", {}, eof},
      {"version 2", {2}, "records protocol version 2, expected 1"},
      {"no chunk count", {1, 1, 0}, eof},
      {"grammar 0", BlobWriter().header(1).u8(0).bytes(), "records chunk grammar version 0, expected 1"},
      {"chunk missing", BlobWriter().header(2).chunk({}, {}, {}).u32(0).bytes(), eof},
      {"truncated name", BlobWriter().header(1).u8(1).u32(1).u32(5).u8('a').bytes(), eof},
      {"non-UTF-8 name", BlobWriter().header(1).u8(1).u32(1).u32(1).u8(0xFF).bytes(),
       "non-utf8 string in records blob"},
      {"huge name count", BlobWriter().header(1).u8(1).u32(0xFFFFFFFF).bytes(), eof},
      {"huge function count", BlobWriter().header(1).u8(1).u32(0).u32(0).u32(0xFFFFFFFF).bytes(), eof},
      {"huge record count", BlobWriter().header(1).chunk({"x"}, {}, {"f"}).u32(0xFFFFFFFF).bytes(), eof},
      {"truncated function", BlobWriter().header(1).u8(1).u32(0).u32(0).u32(1).u32(9).u8('f').bytes(), eof},
      {"name index out of range", BlobWriter().header(1).chunk({"x"}, {}, {"f"}).u32(1).call(1, {}, 0).u8(0).bytes(),
       "task name index out of range"},
      {"bad name index, truncated coordinate", BlobWriter().header(1).chunk({"x"}, {}, {"f"}).u32(1).u32(7).u8(2).u32(0).bytes(),
       eof},
      {"compute tag 1", BlobWriter().header(1).chunk({"x"}, {}, {"f"}).u32(1).u32(0).coord({}).u8(1).bytes(),
       "unknown compute tag 1"},
      {"function index out of range", BlobWriter().header(1).chunk({"x"}, {}, {"f"}).u32(1).call(0, {}, 1).u8(0).bytes(),
       "function index 1 out of range for 1 functions in records blob"},
      {"slot tag 5", one_record(1, [](BlobWriter& w) { w.u8(5); }), "unsupported slot tag 5 (literal/callkw?)"},
      {"missing slot", one_record(2, [](BlobWriter& w) { w.scalar(1); }), eof},
      {"dep index = count", one_record(1, [](BlobWriter& w) { w.dep(1, {}); }), "dep name index out of range"},
      {"index element tag 2", one_record(1, [](BlobWriter& w) { w.u8(1).u8(1).u8(2); }),
       "unknown index-element tag 2"},
      {"truncated slice", one_record(1, [](BlobWriter& w) { w.u8(1).u8(1).u8(0).u8(1).u32(0); }), eof},
      {"scalar kind 2", one_record(1, [](BlobWriter& w) { w.u8(4).u8(2); }), "unknown scalar num tag 2"},
      {"huge list count", one_record(1, [](BlobWriter& w) { w.u8(3).u32(0xFFFFFFFF).scalar(1); }), eof},
      {"error inside nested list", one_record(1, [](BlobWriter& w) { w.u8(3).u32(2).scalar(1).u8(3).u32(1).u8(9); }),
       "unsupported slot tag 9 (literal/callkw?)"},
      {"lists nested too deep", deep, std::string(kSlotDepthError)},
  };
  for (const Case& c : cases) {
    DecodedBlob d = decode(c.blob);
    // Must be an ASSERT, because the next line dereferences the error, which is unset after a
    // successful decode.
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(*d.error, c.error) << c.name;
    EXPECT_TRUE(d.tasks.empty()) << c.name;
  }
}

TEST(RecordsBlob, NestingUpToTheLimitDecodes) {
  std::vector<uint8_t> blob = one_record(1, [](BlobWriter& w) {
    // Exactly kMaxSlotDepth lists, one fewer than the refused blob in ErrorTable, so the two tests
    // together pin the limit from both sides.
    for (int i = 0; i < kMaxSlotDepth; ++i) w.u8(3).u32(1);
    w.scalar(1);
  });
  DecodedBlob d = decode(blob);
  ASSERT_TRUE(d.ok()) << *d.error;
  // The arguments are a tuple with one item per slot, so items[0] is the outermost list. The
  // pointer refers into d, which must stay alive during the walk.
  const PickleValue* v = &std::get<pickle_emit::Tuple>(std::get<PickleValue>(d.tasks[0].args)).items[0];
  int depth = 0;
  // Follows the single item of each list until it reaches the scalar, counting the levels.
  while (auto* l = std::get_if<pickle_emit::List>(v)) {
    v = &l->items[0];
    ++depth;
  }
  EXPECT_EQ(depth, kMaxSlotDepth);
}

TEST(RecordsBlob, KeysThatOutgrowTheBlobAreRefused) {
  // One long name named by many short records: each key copies the name.
  const std::string name(1 << 20, 'n');
  BlobWriter w;
  w.header(1).u8(1).u32(1).str(name).u32(0).u32(0).u32(200);
  for (int i = 0; i < 200; ++i) w.identity(0, {}).u8(0);
  DecodedBlob d = decode(w.bytes());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(*d.error, kKeyTextError);
  // The same blob with few records is fine.
  BlobWriter few;
  few.header(1).u8(1).u32(1).str(name).u32(0).u32(0).u32(3);
  for (int i = 0; i < 3; ++i) few.identity(0, {}).u8(0);
  EXPECT_TRUE(decode(few.bytes()).ok());
}

TEST(RecordsBlob, NoChunksAndTrailingBytes) {
  // With zero chunks announced, decoding ends after the header, and the two extra bytes are not an
  // error.
  DecodedBlob d = decode(BlobWriter().header(0).u8(0xEE).u8(0xFF).bytes());
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d.tasks.empty());
}

TEST(RecordsBlob, KeysFromNamesAndCoordinates) {
  // A key is the text of a Python tuple, so a name without coordinates keeps the trailing comma of
  // a one-item tuple.
  EXPECT_EQ(key_string("x", {}), "('x',)");
  const uint32_t c[] = {3, 4};
  EXPECT_EQ(key_string("x", c), "('x', 3, 4)");
  // The largest uint32_t value; formatting it as a signed 32-bit number would print -1.
  const uint32_t big[] = {0, 4294967295u};
  EXPECT_EQ(key_string("sum-aggregate", big), "('sum-aggregate', 0, 4294967295)");

  DecodedBlob d = decode(BlobWriter().header(1).chunk({"x"}, {}, {"f"}).u32(2).call(0, {}, 0).u8(0).call(0, {3, 4}, 0).u8(0).bytes());
  ASSERT_TRUE(d.ok()) << *d.error;
  ASSERT_EQ(d.tasks.size(), 2u);
  EXPECT_EQ(d.tasks[0].key, "('x',)");
  EXPECT_EQ(d.tasks[1].key, "('x', 3, 4)");
  // A record with no slots gets an empty tuple as its arguments, not an absent value.
  EXPECT_EQ(std::get<PickleValue>(d.tasks[0].args), make_tuple({}));
}

TEST(RecordsBlob, FunctionTableSpansChunksAndSharesTheIdentity) {
  BlobWriter w;
  w.header(3);
  // Chunk 1: f0, f1; a call of f1 and an identity record (the identity joins the table as entry 2).
  w.chunk({"a"}, {}, {"f0", "f1"}).u32(2).call(0, {0}, 1).u8(0).identity(0, {1}).u8(0);
  // Chunk 2: g0 at base 3; a call of g0 and another identity record.
  w.chunk({"b"}, {}, {"g0"}).u32(2).call(0, {0}, 0).u8(0).identity(0, {1}).u8(0);
  // Chunk 3: no functions of its own; function 0 relative to base 4 is past the table.
  w.chunk({"c"}, {}, {"h0"}).u32(1).call(0, {}, 0).u8(0);
  DecodedBlob d = decode(w.bytes());
  ASSERT_TRUE(d.ok()) << *d.error;
  ASSERT_EQ(d.tasks.size(), 5u);
  EXPECT_EQ(func_text(d.tasks[0]), "f1");
  EXPECT_EQ(func_text(d.tasks[1]), "ID");
  EXPECT_EQ(func_text(d.tasks[2]), "g0");
  EXPECT_EQ(func_text(d.tasks[3]), "ID");
  // Function indexes count from the start of the chunk's own functions, so index 0 means g0 in the
  // second chunk and h0 in the third.
  EXPECT_EQ(func_text(d.tasks[4]), "h0");
  // One copy of each function, shared by the tasks that call it.
  EXPECT_EQ(d.tasks[1].func.data(), d.tasks[3].func.data());
  // A chunk's function 0 after two functions of an earlier chunk is the table's third.
  BlobWriter two;
  // The first chunk has no records, so no identity entry has joined the table and g0 directly
  // follows f0 and f1. In the blob above, an identity record came between them.
  two.header(2).chunk({"a"}, {}, {"f0", "f1"}).u32(0).chunk({"b"}, {}, {"g0"}).u32(1).call(0, {}, 0).u8(0);
  DecodedBlob t = decode(two.bytes());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(func_text(t.tasks[0]), "g0");
}

TEST(RecordsBlob, SlotValues) {
  std::vector<uint8_t> blob = one_record(5, [](BlobWriter& w) {
    // Index: a slice with only a start (flag 2 counts as present), an all-None slice, an integer.
    w.u8(1).u8(3);
    // Element tag 0 is a slice with one flag each for start, stop and step, and a number follows a
    // flag only when it is nonzero. Here 2 introduces -5 and the two zeros leave stop and step as
    // None.
    w.u8(0).u8(2).i64(-5).u8(0).u8(0);
    w.u8(0).u8(0).u8(0).u8(0);
    // Element tag 1 is a plain integer, so no flag comes before the 7.
    w.u8(1).i64(7);
    // Int tuple.
    w.u8(2).u8(2).i64(1).i64(-1);
    // Scalars.
    w.u8(4).u8(1).f64(2.5);
    // scalar writes the integer kind, while the line above spells out the floating-point kind by
    // hand. Both use slot tag 4, and the kind byte decides whether a double or an int64_t results.
    w.scalar(-9);
    // Empty list.
    w.u8(3).u32(0);
  });
  DecodedBlob d = decode(blob);
  ASSERT_TRUE(d.ok()) << *d.error;
  // Five slots give five items. The index slot and the integer tuple both become tuples, whereas
  // the list slot stays a list, even when empty.
  const PickleValue expected = make_tuple({
      make_tuple({Slice{-5, std::nullopt, std::nullopt}, Slice{}, int64_t{7}}),
      make_tuple({int64_t{1}, int64_t{-1}}),
      2.5,
      int64_t{-9},
      make_list({}),
  });
  EXPECT_EQ(std::get<PickleValue>(d.tasks[0].args), expected);
  EXPECT_TRUE(d.tasks[0].deps.empty());
}

TEST(RecordsBlob, DependenciesInReadingOrderWithRepeats) {
  BlobWriter w;
  // One record with two slots: the nested list and the repeated dependency written after it. Its
  // key is "('y', 1)", from task name 0 and coordinate 1.
  w.header(1).chunk({"y"}, {"x", "z"}, {"f"}).u32(1).call(0, {1}, 0).u8(2);
  // [[dep ('x', 0), 3], dep ('z',)], then dep ('x', 0) again.
  w.u8(3).u32(2).u8(3).u32(2).dep(0, {0}).scalar(3).dep(1, {});
  w.dep(0, {0});
  DecodedBlob d = decode(w.bytes());
  ASSERT_TRUE(d.ok()) << *d.error;
  const Pending& t = d.tasks[0];
  EXPECT_EQ(t.key, "('y', 1)");
  // Dependencies are collected depth-first as the slots are read, and repeats are kept: three
  // entries for two distinct keys.
  EXPECT_EQ(t.deps, (std::vector<std::string>{"('x', 0)", "('z',)", "('x', 0)"}));
  // Each dependency leaves a FutureKey at its place in the arguments, with the same key text as
  // its entry in deps, so the two can be matched by string.
  const PickleValue expected = make_tuple({
      make_list({make_list({FutureKey{"('x', 0)"}, int64_t{3}}), FutureKey{"('z',)"}}),
      FutureKey{"('x', 0)"},
  });
  EXPECT_EQ(std::get<PickleValue>(t.args), expected);
}

}  // namespace
}  // namespace molvex::records_proto
