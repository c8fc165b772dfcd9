/*
 * Checks how an array value becomes a SerializedValue and comes back, and how copies of a
 * DataValue share what they hold. The tests hand-build headers with le, cat and text, and use
 * PyMemory for arrays whose bytes belong to a fake Python object. to_serialized borrows contiguous
 * Python memory and gathers other layouts into an owned buffer, while from_serialized checks the
 * header against the data and yields an array with a shared owner. Reference tests read the fake
 * object's counter, so queued releases have to be drained under the fake lock before a count is
 * final.
 */
#include "core/values/data_value.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <optional>
#include <random>
#include <thread>

#include "values/fake_python.hpp"

namespace molvex {
namespace {

using testing::FakeObject;
using testing::FakePython;
using wire::Bytes;

// Takes the low byte first: le(300, 4) gives 2C 01 00 00. Width must not exceed 8, as a shift by
// 64 or more is undefined.
Bytes le(uint64_t v, int width) {
  Bytes out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A block of memory owned by a fake Python object, holding 8-byte items
// whose values are their positions in memory.
struct PyMemory {
  // Starts with a count of 1, so a single live reference shows as 2. Being non-copyable, it also
  // keeps PyMemory from being copied away from the addresses its views use.
  FakeObject obj;
  std::vector<uint64_t> items;
  explicit PyMemory(size_t n) : items(n) { std::iota(items.begin(), items.end(), 0); }
  const uint8_t* at(size_t item) const { return reinterpret_cast<const uint8_t*>(items.data() + item); }
  // first_item is the logical first element, which is not the lowest address when a stride is
  // negative. Strides count bytes, so 8 is one item. The calling thread must not hold the fake
  // lock, because ref() locks a non-recursive mutex.
  ArrayMeta view(FakePython& py, size_t first_item, std::vector<uint64_t> shape, std::vector<int64_t> strides) {
    return ArrayMeta(PythonArrayOwner{py.ref(obj), at(first_item)}, "<u8", std::move(shape), std::move(strides), 8);
  }
};

// Copies rather than casts, so the bytes need no 8-byte alignment. Empty data skips memcpy, whose
// pointers must not be null even for zero bytes, and a tail shorter than 8 bytes is dropped.
std::vector<uint64_t> items_of(std::span<const uint8_t> data) {
  std::vector<uint64_t> out(data.size() / 8);
  if (!out.empty()) std::memcpy(out.data(), data.data(), out.size() * 8);
  return out;
}

SerializedValue with_header(Bytes header, std::vector<Bytes> buffers = {}) {
  SerializedValue v;
  v.header = std::move(header);
  v.buffers = std::move(buffers);
  return v;
}

// Fixes the layout byte for byte: 8 of magic, 4 of item size, 2 of dtype length, 3 of dtype, 2 of
// dimension count and 8 for each of two dimensions, 35 in total. Strides are not part of it.
TEST(ArrayHeader, GoldenBytes) {
  auto h = array_header("<f8", std::vector<uint64_t>{2, 3}, 8);
  ASSERT_TRUE(h);
  Bytes expected = cat({text("MLVXNPY1"), le(8, 4), le(3, 2), text("<f8"), le(2, 2), le(2, 8), le(3, 8)});
  ASSERT_EQ(expected.size(), 35u);
  EXPECT_EQ(*h, expected);
}

TEST(ArrayToSerialized, SharedOwnerIsCopiedIntoOneBuffer) {
  Bytes data(48, 0);
  std::iota(data.begin(), data.end(), 0);
  auto a = ArrayMeta::c_order(SharedArrayOwner{wire::SharedBytes(data)}, "<f8", {2, 3}, 8);
  SerializedValue v = to_serialized(a);
  EXPECT_EQ(v.header.size(), 35u);
  ASSERT_EQ(v.buffers.size(), 1u);
  EXPECT_EQ(v.buffers[0], data);
  EXPECT_TRUE(v.zero_copy_buffers.empty());
  EXPECT_EQ(v.buffer_itemsizes, (std::vector<uint8_t>{8}));
  auto back = from_serialized(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
}

// The shape decides the length: 2 * 3 items of 4 bytes are 24, so the last 16 of the 40 bytes must
// not be sent.
TEST(ArrayToSerialized, SharedBufferLongerThanTheArraySendsOnlyTheArray) {
  Bytes data(40, 0);
  std::iota(data.begin(), data.end(), 0);
  auto a = ArrayMeta::c_order(SharedArrayOwner{wire::SharedBytes(data)}, "<i4", {2, 3}, 4);
  SerializedValue v = to_serialized(a);
  ASSERT_EQ(v.buffers.size(), 1u);
  EXPECT_EQ(v.buffers[0], Bytes(data.begin(), data.begin() + 24));
  ASSERT_TRUE(from_serialized(v));
}

// An empty shape means one element, not none, so 8 bytes of data are still sent. The header is its
// 16 fixed bytes plus the three of the dtype.
TEST(ArrayToSerialized, ZeroDimensional) {
  Bytes data = le(0x1122334455667788, 8);
  auto a = ArrayMeta::c_order(SharedArrayOwner{wire::SharedBytes(data)}, "<i8", {}, 8);
  SerializedValue v = to_serialized(a);
  EXPECT_EQ(v.header.size(), 16u + 3u);
  ASSERT_EQ(v.buffers.size(), 1u);
  EXPECT_EQ(v.buffers[0], data);
  auto back = from_serialized(v);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->shape().empty());
  EXPECT_EQ(std::get<SharedArrayOwner>(back->owner()).data.to_vector(), data);
}

TEST(ArrayToSerialized, EmptyArraysHaveNoBuffer) {
  struct Case {
    std::vector<uint64_t> shape;
    uint64_t itemsize;
    // The recorded size is held in one byte and kept within 1 to 255, so 0 becomes 1 and 300
    // becomes 255. The header still carries the exact value, which is what decoding returns.
    uint8_t recorded_itemsize;
  };
  // An array is empty through a zero dimension or through a zero item size; the second case has
  // four items of no bytes.
  for (const auto& c : {Case{{3, 0, 2}, 8, 8}, Case{{4}, 0, 1}, Case{{0}, 300, 255}}) {
    auto a = ArrayMeta::c_order(SharedArrayOwner{}, "V", c.shape, c.itemsize);
    SerializedValue v = to_serialized(a);
    EXPECT_TRUE(v.buffers.empty());
    EXPECT_TRUE(v.zero_copy_buffers.empty());
    EXPECT_EQ(v.buffer_itemsizes, (std::vector<uint8_t>{c.recorded_itemsize}));
    auto back = from_serialized(v);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->shape(), c.shape);
    EXPECT_EQ(back->itemsize(), c.itemsize);
    EXPECT_EQ(back->strides(), *c_order_strides(c.shape, c.itemsize));
    EXPECT_TRUE(std::get<SharedArrayOwner>(back->owner()).data.empty());
  }
}

TEST(ArrayToSerialized, LargeItemSizeKeptInHeaderClampedInItemSizes) {
  Bytes data(600, 7);
  auto a = ArrayMeta::c_order(SharedArrayOwner{wire::SharedBytes(data)}, "V300", {2}, 300);
  SerializedValue v = to_serialized(a);
  // Bytes 8 to 11 follow the magic and hold the item size in full, so the clamped 255 below loses
  // nothing for the decoder.
  EXPECT_EQ(Bytes(v.header.begin() + 8, v.header.begin() + 12), le(300, 4));
  EXPECT_EQ(v.buffer_itemsizes, (std::vector<uint8_t>{255}));
}

TEST(ArrayToSerialized, ContiguousPythonMemoryIsBorrowed) {
  FakePython py;
  PyMemory mem(6);
  struct Case {
    const char* name;
    std::vector<uint64_t> shape;
    std::vector<int64_t> strides;
  };
  // In a size-1 dimension the only index is 0, so its stride is never applied: -1000 or 77 there
  // must not make the block count as non-contiguous.
  const Case cases[] = {
      {"2x3 C order", {2, 3}, {24, 8}},
      {"size-1 dimensions with odd strides", {1, 2, 1, 3, 1}, {-1000, 24, 0, 8, 77}},
      {"one dimension", {6}, {8}},
  };
  for (const auto& c : cases) {
    {
      // The array and value of the previous case were destroyed without the lock. Draining here
      // keeps their late decrements from landing between refs_before and the check that follows.
      FakePython::Lock held(py);  // settle releases queued by the previous case
      drain_deferred_releases();
    }
    ArrayMeta a = mem.view(py, 0, c.shape, c.strides);
    const int refs_before = mem.obj.refs;
    SerializedValue v;
    // Runs on a thread that does not hold the lock, so an increment made without first taking it
    // would be counted in py.violations.
    std::thread([&] { v = to_serialized(a); }).join();
    ASSERT_EQ(v.zero_copy_buffers.size(), 1u) << c.name;
    EXPECT_TRUE(v.buffers.empty()) << c.name;
    EXPECT_EQ(v.zero_copy_buffers[0].data, mem.at(0)) << c.name;
    EXPECT_EQ(v.zero_copy_buffers[0].len, 48u) << c.name;
    // The borrowed buffer holds a reference of its own, so the memory's owner stays referenced
    // even if the array goes first.
    EXPECT_EQ(mem.obj.refs, refs_before + 1) << c.name;
  }
  EXPECT_EQ(py.violations, 0);
}

TEST(ArrayToSerialized, NonContiguousMemoryIsGatheredInLogicalOrder) {
  FakePython py;
  PyMemory mem(8);  // a 2x4 block: items 0..7
  struct Case {
    const char* name;
    size_t first;
    std::vector<uint64_t> shape;
    std::vector<int64_t> strides;
    std::vector<uint64_t> expected;
  };
  // Item number is first plus the sum of index * stride / 8. In the transpose, element [1][2] is
  // (8 + 32) / 8 = item 5. In the reversed rows, row 1 starts at 4 - 4 = item 0. A stride of 0
  // reads the same row again for each index.
  const Case cases[] = {
      // The transpose of a 3x2 block (items 0..5).
      {"transpose", 0, {2, 3}, {8, 16}, {0, 2, 4, 1, 3, 5}},
      // Columns 0..2 of the 2x4 block: whole rows of 24 bytes.
      {"slice of rows", 0, {2, 3}, {32, 8}, {0, 1, 2, 4, 5, 6}},
      {"reversed", 7, {8}, {-8}, {7, 6, 5, 4, 3, 2, 1, 0}},
      {"reversed rows", 4, {2, 4}, {-32, 8}, {4, 5, 6, 7, 0, 1, 2, 3}},
      {"every other item", 0, {4}, {16}, {0, 2, 4, 6}},
      {"3-d with a broadcast axis", 0, {2, 2, 2}, {32, 0, 8}, {0, 1, 0, 1, 4, 5, 4, 5}},
  };
  for (const auto& c : cases) {
    ArrayMeta a = mem.view(py, c.first, c.shape, c.strides);
    // Guards the table: a contiguous case would be borrowed and never reach the gather.
    ASSERT_FALSE(a.is_c_contiguous()) << c.name;
    SerializedValue v = to_serialized(a);
    ASSERT_EQ(v.buffers.size(), 1u) << c.name;
    EXPECT_TRUE(v.zero_copy_buffers.empty()) << c.name;
    EXPECT_EQ(items_of(v.buffers[0]), c.expected) << c.name;
  }
}

TEST(ArrayFromSerialized, RejectsInvalidHeaders) {
  const Bytes good_prefix = text("MLVXNPY1");
  struct Case {
    const char* name;
    SerializedValue value;
  };
  // The overflow cases carry no buffer on purpose. 2^62 * 4 wraps to 0 in 64 bits, so an unchecked
  // product would pass for an empty array with nothing to send. With a leading 0 the running
  // product stays 0 and never overflows, so the other dimensions must be checked regardless of the
  // zero. The last case is zero-dimensional: it needs one 8-byte item and has none.
  const Case cases[] = {
      {"13 bytes", with_header(cat({good_prefix, le(8, 4), Bytes{0}}))},
      {"wrong magic", with_header(cat({text("MLVXNPY2"), le(8, 4), le(0, 2), le(0, 2)}), {Bytes(8, 0)})},
      {"dtype length past the end", with_header(cat({good_prefix, le(8, 4), le(3, 2), text("<f8")}))},
      {"dtype not UTF-8", with_header(cat({good_prefix, le(1, 4), le(2, 2), Bytes{0xC3, 0x28}, le(0, 2)}), {Bytes(1, 0)})},
      {"dimensions past the end", with_header(cat({good_prefix, le(8, 4), le(0, 2), le(2, 2), le(1, 8)}))},
      // Shape times item size overflows: no data length could match.
      {"shape overflow",
       with_header(cat({good_prefix, le(8, 4), le(0, 2), le(2, 2), le(uint64_t{1} << 62, 8), le(4, 8)}))},
      {"shape overflow hidden by a zero",
       with_header(
           cat({good_prefix, le(8, 4), le(0, 2), le(3, 2), le(0, 8), le(uint64_t{1} << 62, 8), le(4, 8)}))},
      {"data shorter than the shape", with_header(cat({good_prefix, le(8, 4), le(0, 2), le(1, 2), le(2, 8)}), {Bytes(8, 0)})},
      {"data longer than the shape", with_header(cat({good_prefix, le(8, 4), le(0, 2), le(1, 2), le(1, 8)}), {Bytes(9, 0)})},
      {"missing data", with_header(cat({good_prefix, le(8, 4), le(0, 2), le(0, 2)}))},
  };
  for (const auto& c : cases) EXPECT_FALSE(from_serialized(c.value)) << c.name;
}

TEST(ArrayFromSerialized, IgnoresTrailingHeaderBytesAndLaterBuffers) {
  // Two items of 2 bytes need 4 bytes, which the first buffer matches exactly; the extra header
  // text and the second buffer must not count towards that.
  Bytes header = cat({text("MLVXNPY1"), le(2, 4), le(3, 2), text("<i2"), le(1, 2), le(2, 8), text("junk")});
  auto a = from_serialized(with_header(header, {Bytes{1, 2, 3, 4}, Bytes{9, 9, 9}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->dtype(), "<i2");
  EXPECT_EQ(a->shape(), (std::vector<uint64_t>{2}));
  // Computed from shape and item size, since the header holds no strides.
  EXPECT_EQ(a->strides(), (std::vector<int64_t>{2}));
  EXPECT_EQ(std::get<SharedArrayOwner>(a->owner()).data.to_vector(), (Bytes{1, 2, 3, 4}));
}

TEST(ArrayFromSerialized, BorrowedBufferIsCopiedIntoAPrivateBuffer) {
  FakePython py;
  PyMemory mem(6);
  SerializedValue v = to_serialized(mem.view(py, 0, {3, 2}, {16, 8}));
  ASSERT_EQ(v.zero_copy_buffers.size(), 1u);
  auto a = from_serialized(v);
  ASSERT_TRUE(a);
  const auto& shared = std::get<SharedArrayOwner>(a->owner());
  EXPECT_NE(shared.data.data(), mem.at(0));
  EXPECT_EQ(items_of(shared.bytes()), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
}

// Decoding a value that is handed over takes its owned buffer; decoding a stored value views
// it and keeps the value alive; borrowed memory is copied on either road, since its Python
// owner may change it later.
TEST(ArrayFromSerialized, OwnedBuffersAreTakenOrViewedBorrowedOnesCopied) {
  const Bytes header = cat({text("MLVXNPY1"), le(2, 4), le(3, 2), text("<i2"), le(1, 2), le(2, 8)});
  {
    SerializedValue v = with_header(header, {Bytes{1, 2, 3, 4}});
    // Moving a vector hands over its storage, so an equal address after decoding proves that the
    // bytes were not copied.
    const uint8_t* buffer = v.buffers[0].data();
    auto a = from_serialized(std::move(v));
    ASSERT_TRUE(a);
    EXPECT_EQ(std::get<SharedArrayOwner>(a->owner()).data.data(), buffer);
    EXPECT_EQ(std::get<SharedArrayOwner>(a->owner()).data.to_vector(), (Bytes{1, 2, 3, 4}));
  }
  {
    // Not an array: the value is left for the next decoder as it was.
    SerializedValue v = with_header(text("not an array header"), {Bytes{1, 2, 3, 4}});
    // The value is read again after std::move, which is valid only because a failed decode takes
    // nothing from it.
    EXPECT_FALSE(from_serialized(std::move(v)));
    EXPECT_EQ(v.buffers, (std::vector<Bytes>{Bytes{1, 2, 3, 4}}));
  }
  {
    auto stored = std::make_shared<const SerializedValue>(with_header(header, {Bytes{5, 6, 7, 8}}));
    // Watches the stored value without owning it, so it expires exactly when the last real holder
    // lets go.
    std::weak_ptr<const SerializedValue> alive = stored;
    auto a = from_serialized(stored);
    ASSERT_TRUE(a);
    EXPECT_EQ(std::get<SharedArrayOwner>(a->owner()).data.data(), stored->buffers[0].data());
    stored.reset();
    ASSERT_FALSE(alive.expired()) << "the array keeps the stored value alive";
    EXPECT_EQ(std::get<SharedArrayOwner>(a->owner()).data.to_vector(), (Bytes{5, 6, 7, 8}));
    // With the test's own pointer already reset, the array is the last holder; dropping it must
    // free the stored value.
    a.reset();
    EXPECT_TRUE(alive.expired());
  }
  FakePython py;
  PyMemory mem(6);
  for (bool stored : {false, true}) {
    SerializedValue v = to_serialized(mem.view(py, 0, {3, 2}, {16, 8}));
    ASSERT_EQ(v.zero_copy_buffers.size(), 1u);
    // Picks the overload: a shared pointer to a stored value, or a value handed over. Both must
    // copy, as the address check below shows.
    auto a = stored ? from_serialized(std::make_shared<const SerializedValue>(std::move(v))) : from_serialized(std::move(v));
    ASSERT_TRUE(a);
    const auto& shared = std::get<SharedArrayOwner>(a->owner());
    EXPECT_NE(shared.data.data(), mem.at(0)) << stored;
    EXPECT_EQ(items_of(shared.bytes()), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
  }
}

// Any strided view over a block comes back with the same dtype, shape and
// item size, C-order strides, a shared owner, and its elements in C order.
TEST(ArrayRoundTrip, RandomViews) {
  FakePython py;
  // The fixed seed gives the same views on each run with the same library, so a failing iter can
  // be repeated.
  std::mt19937_64 rng(20261216);
  PyMemory mem(4096);
  for (int iter = 0; iter < 500; ++iter) {
    const size_t nd = rng() % 4;
    std::vector<uint64_t> shape(nd);
    std::vector<int64_t> strides(nd);
    // Lay the dimensions out in a random permutation, then flip some.
    std::vector<size_t> order(nd);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    int64_t step = 1 + static_cast<int64_t>(rng() % 2);
    for (size_t d : order) {
      shape[d] = rng() % 5;
      strides[d] = step * 8;
      // Each dimension steps past the whole extent of the one before, sometimes doubled to leave a
      // gap: step 1 and extent 3 give a next step of 3 or 6 items. A zero extent counts as 1 so
      // the step never becomes 0. The farthest item is 3 * (2 + 16 + 128) = 438, well inside the
      // block.
      step *= static_cast<int64_t>(std::max<uint64_t>(shape[d], 1)) * (1 + static_cast<int64_t>(rng() % 2));
    }
    size_t first = 0;
    for (size_t d = 0; d < nd; ++d) {
      if (rng() % 3 == 0 && shape[d] > 0) {
        // Moves the start to the far end of the dimension, so the flipped view covers the same
        // items backwards. It must come before the negation, which would make the stride unusable
        // here, and the extent must be above 0 or the subtraction wraps.
        first += (shape[d] - 1) * static_cast<size_t>(strides[d] / 8);
        strides[d] = -strides[d];
      }
    }
    ASSERT_LT(first + 1, mem.items.size());
    ArrayMeta a = mem.view(py, first, shape, strides);

    // The expected elements, walked index by index.
    std::vector<uint64_t> expected;
    // Starts at 1 so that a zero-dimensional view has one element. A zero extent makes it 0, which
    // skips the loop and with it the division by that extent.
    uint64_t count = 1;
    for (auto s : shape) count *= s;
    for (uint64_t flat = 0; flat < count; ++flat) {
      uint64_t rest = flat;
      int64_t item = static_cast<int64_t>(first);
      // Splits the flat index with the last dimension fastest: for shape {2, 3}, flat 4 gives last
      // index 1 and first index 1.
      for (size_t d = nd; d-- > 0;) {
        item += static_cast<int64_t>(rest % shape[d]) * (strides[d] / 8);
        rest /= shape[d];
      }
      expected.push_back(mem.items[static_cast<size_t>(item)]);
    }

    auto back = from_serialized(to_serialized(a));
    ASSERT_TRUE(back) << iter;
    EXPECT_EQ(back->dtype(), "<u8");
    EXPECT_EQ(back->shape(), shape);
    EXPECT_EQ(back->itemsize(), 8u);
    EXPECT_EQ(back->strides(), *c_order_strides(shape, 8));
    ASSERT_TRUE(std::holds_alternative<SharedArrayOwner>(back->owner()));
    EXPECT_EQ(items_of(std::get<SharedArrayOwner>(back->owner()).bytes()), expected) << iter;
  }
  EXPECT_EQ(py.violations, 0);
}

// Views bigger than the gather's tiles, with partial tiles at the edges, for
// item sizes with and without a fixed-size copy.
TEST(ArrayRoundTrip, LargeStridedViewsOfAnyItemSize) {
  FakePython py;
  // Serves only as the counted owner; the bytes themselves live in the memory vector made for each
  // case.
  FakeObject owner;
  struct Case {
    const char* name;
    std::vector<uint64_t> shape;
    std::vector<int> order;  // memory layout: dimensions from slowest to fastest
    bool reverse_last;
  };
  const Case cases[] = {
      {"transpose 70x45", {70, 45}, {1, 0}, false},
      {"3-d, last two swapped", {3, 33, 65}, {0, 2, 1}, false},
      {"3-d, fully reversed layout", {5, 40, 7}, {2, 1, 0}, true},
      {"1-d reversed", {100}, {0}, true},
  };
  for (uint64_t itemsize : {1u, 2u, 3u, 4u, 8u, 16u}) {
    for (const auto& c : cases) {
      const size_t nd = c.shape.size();
      uint64_t count = 1;
      for (auto d : c.shape) count *= d;
      std::vector<uint8_t> memory(count * itemsize);
      // i * 7 alone repeats every 256 bytes. The i / 251 term shifts each repeat, so a block
      // copied from 256 bytes away does not match by chance.
      for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i * 7 + i / 251);
      std::vector<int64_t> strides(nd);
      int64_t step = static_cast<int64_t>(itemsize);
      // Assigns strides from the fastest dimension to the slowest. For 70x45 with order {1, 0} and
      // 1-byte items, dimension 0 gets stride 1 and dimension 1 gets 70.
      for (size_t k = nd; k-- > 0;) {
        strides[c.order[k]] = step;
        step *= static_cast<int64_t>(c.shape[c.order[k]]);
      }
      int64_t first = 0;
      if (c.reverse_last) {
        // Starts at the last index of that dimension before its stride turns negative. For the
        // 5x40x7 case with 1-byte items the stride is 200, so the start is 6 * 200 = 1200.
        first = static_cast<int64_t>(c.shape[nd - 1] - 1) * strides[nd - 1];
        strides[nd - 1] = -strides[nd - 1];
      }
      wire::Bytes expected;
      for (uint64_t flat = 0; flat < count; ++flat) {
        uint64_t rest = flat;
        int64_t at = first;
        for (size_t d = nd; d-- > 0;) {
          at += static_cast<int64_t>(rest % c.shape[d]) * strides[d];
          rest /= c.shape[d];
        }
        expected.insert(expected.end(), memory.begin() + at, memory.begin() + at + static_cast<int64_t>(itemsize));
      }
      ArrayMeta a(PythonArrayOwner{py.ref(owner), memory.data() + first}, "V", c.shape, strides, itemsize);
      SerializedValue v = to_serialized(a);
      ASSERT_EQ(v.buffers.size(), 1u) << c.name << " itemsize " << itemsize;
      EXPECT_EQ(v.buffers[0], expected) << c.name << " itemsize " << itemsize;
      auto back = from_serialized(v);
      ASSERT_TRUE(back) << c.name;
      EXPECT_EQ(back->shape(), c.shape);
    }
  }
}

TEST(ArrayMeta, StridesMustMatchShape) {
  // Two dimensions with a single stride are refused at construction, before anything could walk
  // the memory with them.
  EXPECT_THROW(ArrayMeta(SharedArrayOwner{}, "<f8", {2, 3}, {8}, 8), std::invalid_argument);
}

TEST(DataValue, CopiesShareMemoryAndTakeReferencesUnderTheLock) {
  FakePython py;
  FakeObject obj;
  PyMemory mem(4);
  {
    DataValue python = py.ref(obj);
    DataValue array = mem.view(py, 0, {4}, {8});
    DataValue shared_array = ArrayMeta::c_order(SharedArrayOwner{wire::SharedBytes(Bytes(16, 1))}, "<u8", {2}, 8);
    DataValue raw = Bytes{1, 2, 3};
    // Read after the setup, because each py.ref above takes the lock and would otherwise be
    // counted against the copies.
    const int acquisitions_before = py.acquisitions.load();
    std::thread([&] {
      DataValue p2 = python;
      DataValue a2 = array;
      DataValue s2 = shared_array;
      DataValue r2 = raw;
      // A Python object, and an array's Python owner, are shared by their copies: one
      // reference each, and no lock taken for them.
      EXPECT_EQ(obj.refs, 2);
      EXPECT_EQ(std::get<PyValue>(p2).get(), &obj);
      EXPECT_EQ(mem.obj.refs, 2);
      EXPECT_EQ(std::get<PythonArrayOwner>(std::get<ArrayMeta>(a2).owner()).obj.get(), &mem.obj);
      EXPECT_EQ(py.acquisitions.load(), acquisitions_before);
      const auto& s1 = std::get<SharedArrayOwner>(std::get<ArrayMeta>(shared_array).owner()).data;
      const auto& s2c = std::get<SharedArrayOwner>(std::get<ArrayMeta>(s2).owner()).data;
      EXPECT_EQ(s1.data(), s2c.data()) << "the data itself is never copied";
      EXPECT_EQ(s1.use_count(), 2);
      // Raw bytes are the exception: the copy has its own storage, unlike the shared array data.
      EXPECT_NE(std::get<Bytes>(raw).data(), std::get<Bytes>(r2).data());
      EXPECT_EQ(std::get<Bytes>(r2), (Bytes{1, 2, 3}));
    }).join();
    FakePython::Lock held(py);
    drain_deferred_releases();
    // The copies are gone, but the originals are still in scope and keep one reference each.
    EXPECT_EQ(obj.refs, 2);
    EXPECT_EQ(mem.obj.refs, 2);
  }
  {
    // The lock above was declared last and so is released first; the originals are then destroyed
    // without it and their releases queued. They reach the counters only when drained here.
    FakePython::Lock held(py);
    drain_deferred_releases();
  }
  EXPECT_EQ(obj.refs, 1);
  EXPECT_EQ(mem.obj.refs, 1);
  EXPECT_EQ(py.violations, 0);
}

TEST(DataValue, TheLastCopyOfAPythonValueGivesItsReferenceBackUnderTheLock) {
  FakePython py;
  FakeObject obj;
  DataValue kept = py.ref(obj);
  std::optional<DataValue> elsewhere;
  // Makes the copy on another thread without the lock; it shares the reference already held, so
  // the count stays at 2 below.
  std::thread([&] { elsewhere.emplace(kept); }).join();
  kept = Bytes{};  // the first holder lets go: the copy still holds the object
  EXPECT_EQ(obj.refs, 2);
  std::thread([&] { elsewhere.reset(); }).join();  // the last copy, off the lock: queued
  EXPECT_EQ(obj.refs, 2);
  // This thread does not hold the lock, so settle takes it and applies the queued release,
  // bringing the count back to the object's own 1.
  FakePython::settle();
  EXPECT_EQ(obj.refs, 1);
  EXPECT_EQ(py.violations, 0);
}

}  // namespace
}  // namespace molvex
