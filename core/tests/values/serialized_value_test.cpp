/*
 * Checks how a SerializedValue behaves when its bytes are its own and when they are borrowed from
 * Python objects. A fake object with a reference count stands behind the borrowed memory, so a
 * test can see when an owner is taken and let go. Values built this way are encoded, copied,
 * materialised or dropped, often on a thread that does not hold the lock, and then bytes, counts
 * and lock acquisitions are compared. In these tests FakePython is declared first and so is
 * destroyed last, after the values that still refer to its objects.
 */
#include "core/values/serialized_value.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <thread>

#include "core/logs/log.hpp"
#include "values/alloc_probe.hpp"
#include "values/fake_python.hpp"

MOLVEX_DEFINE_ALLOC_PROBE()

namespace molvex {
namespace {

using testing::FakeObject;
using testing::FakePython;
using wire::Bytes;

// Taking ints lets character literals and numbers mix without casts at the call. A value above 255
// would be cut to its low byte.
Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Copies the integer as it lies in memory, so the result is little-endian on a little-endian host:
// le64(3) is 03 followed by seven zero bytes.
Bytes le64(uint64_t v) {
  Bytes out(8, 0);
  std::memcpy(out.data(), &v, 8);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Memory owned by a fake Python object.
struct Borrowed {
  // Buffers made from this struct hold a raw pointer into data and a reference to obj, so it must
  // outlive them and data must not be resized meanwhile.
  FakeObject obj;
  Bytes data;
  // The bytes count up from seed and wrap after 255: (10, 1) gives 1 to 10, and (20, 100) gives
  // 100 to 119. Different seeds keep two buffers from passing for each other.
  explicit Borrowed(size_t n, uint8_t seed) : data(n) { std::iota(data.begin(), data.end(), seed); }
  // Takes a new reference to obj for each buffer, so a count of 1 becomes 2 while one buffer
  // lives.
  ZeroCopyBuffer buffer(FakePython& py) { return ZeroCopyBuffer{py.ref(obj), data.data(), data.size()}; }
};

TEST(SerializedValueWire, GoldenBytes) {
  // Even an empty value writes its header length and its buffer count, two zero integers of eight
  // bytes.
  EXPECT_EQ(wire::encode(SerializedValue{}), Bytes(16, 0));

  SerializedValue v;
  v.header = bytes({'a', 'b', 'c'});
  v.buffers.push_back(bytes({7, 9}));
  v.buffer_itemsizes = {8};  // never on the wire
  Bytes expected = cat({le64(3), bytes({'a', 'b', 'c'}), le64(1), le64(2), bytes({7, 9})});
  // 8 for the header length, 3 for the header, 8 for the buffer count, 8 for the buffer length and
  // 2 for its bytes.
  ASSERT_EQ(expected.size(), 29u);
  EXPECT_EQ(wire::encode(v), expected);
}

TEST(SerializedValueWire, DecodedValueHasNoBorrowedBuffersOrItemSizes) {
  FakePython py;
  Borrowed mem(12, 1);
  SerializedValue v;
  v.header = bytes({1, 2});
  v.zero_copy_buffers.push_back(mem.buffer(py));
  v.buffer_itemsizes = {4};

  auto decoded = wire::decode<SerializedValue>(wire::encode(v));
  ASSERT_TRUE(decoded.ok()) << decoded.error;
  EXPECT_EQ(decoded.value.header, v.header);
  EXPECT_TRUE(decoded.value.zero_copy_buffers.empty());
  EXPECT_TRUE(decoded.value.buffer_itemsizes.empty());
  // The borrowed bytes travel as if the value had been materialised first,
  // rather than silently going missing.
  ASSERT_EQ(decoded.value.buffers.size(), 1u);
  EXPECT_EQ(decoded.value.buffers[0], mem.data);

  // Materialising a copy leaves v in its borrowed form, so the two encodings below really come
  // from different forms.
  SerializedValue materialised = v;
  materialize_buffers(materialised);
  EXPECT_EQ(wire::encode(v), wire::encode(materialised));
}

TEST(SerializedValueWire, HostileLengthsFailWithoutLargeAllocations) {
  struct Case {
    const char* name;
    Bytes input;
  };
  // Every case claims more than its input holds. The one with a short buffer lets the first item
  // decode, so a reservation made from the count would still show.
  const Case cases[] = {
      {"header length 2^40", cat({le64(uint64_t{1} << 40)})},
      {"buffer count 2^40", cat({le64(0), le64(uint64_t{1} << 40)})},
      {"buffer count 2^40 with one short buffer", cat({le64(0), le64(uint64_t{1} << 40), le64(1), bytes({5})})},
      {"buffer length past the end", cat({le64(0), le64(1), le64(1000), bytes({1, 2, 3})})},
      {"count of 2^64-1", cat({le64(0), le64(~uint64_t{0})})},
  };
  for (const auto& c : cases) {
    testing::AllocProbe probe;
    auto r = wire::decode<SerializedValue>(c.input);
    EXPECT_EQ(r.error, "io error: unexpected end of file") << c.name;
    // One MiB is far below the 2^40 that several cases claim, so sizing memory by the claim would
    // break this bound.
    EXPECT_LT(probe.largest(), size_t{1} << 20) << c.name;
  }
}

TEST(SerializedValue, MaterializeCopiesAndReleasesOwners) {
  FakePython py;
  Borrowed a(10, 1), b(20, 100);
  SerializedValue v;
  v.header = bytes({9});
  v.zero_copy_buffers.push_back(a.buffer(py));
  v.zero_copy_buffers.push_back(b.buffer(py));
  v.buffer_itemsizes = {1, 8};
  // One reference belongs to the object itself and one to the buffer.
  ASSERT_EQ(a.obj.refs, 2);

  // On a thread without the lock, as a worker's sender would.
  std::thread([&] { materialize_buffers(v); }).join();

  ASSERT_EQ(v.buffers.size(), 2u);
  EXPECT_EQ(v.buffers[0], a.data);
  EXPECT_EQ(v.buffers[1], b.data);
  EXPECT_TRUE(v.zero_copy_buffers.empty());
  EXPECT_EQ(v.buffer_itemsizes, (std::vector<uint8_t>{1, 8}));
  EXPECT_EQ(v.header, bytes({9}));
  EXPECT_EQ(a.obj.refs, 1);
  EXPECT_EQ(b.obj.refs, 1);
  EXPECT_EQ(pending_py_releases(), 0u) << "released under the lock, not queued";
  EXPECT_EQ(py.violations, 0);
}

// A caller's copy (one that records a checksum, say) stands in for the plain one, and the
// owners go as they do after a plain copy: under one hold of the lock, from a thread
// without it. Dropping borrowed buffers read some other way releases them the same way.
TEST(SerializedValue, MaterializeWithACallersCopyAndDropBorrowedReleaseOwnersOnce) {
  FakePython py;
  Borrowed a(10, 1), b(20, 100);
  SerializedValue v;
  v.zero_copy_buffers.push_back(a.buffer(py));
  v.zero_copy_buffers.push_back(b.buffer(py));
  // This copy takes references of its own, so the owners get back to 1 only after both values have
  // let go.
  SerializedValue dropped = v;
  // Read after the setup, so that the sums below count just the two calls under test.
  const int held = py.acquisitions.load();

  std::thread([&] {
    materialize_buffers(v, [](std::span<const uint8_t> src) {
      Bytes out(src.begin(), src.end());
      // The source size serves as a marker, not as a real checksum. It gives 20 for b, which a
      // plain copy would not carry.
      out.carry_crc32(static_cast<uint32_t>(src.size()));
      return out;
    });
  }).join();
  ASSERT_EQ(v.buffers.size(), 2u);
  EXPECT_EQ(v.buffers[1], b.data);
  EXPECT_EQ(std::as_const(v.buffers[1]).carried_crc32(), 20u) << "the caller's copy is the one kept";
  EXPECT_TRUE(v.zero_copy_buffers.empty());
  // Two owners were released, yet the lock was taken once.
  EXPECT_EQ(py.acquisitions.load(), held + 1);

  std::thread([&] { drop_borrowed_buffers(dropped); }).join();
  EXPECT_TRUE(dropped.zero_copy_buffers.empty());
  EXPECT_TRUE(dropped.buffers.empty());
  EXPECT_EQ(py.acquisitions.load(), held + 2);
  EXPECT_EQ(a.obj.refs, 1);
  EXPECT_EQ(b.obj.refs, 1);
  EXPECT_EQ(pending_py_releases(), 0u);
  EXPECT_EQ(py.violations, 0);
}

TEST(SerializedValue, BuffersReadAlikeInEitherForm) {
  FakePython py;
  Borrowed a(10, 1), b(20, 100);
  SerializedValue v;
  v.header = bytes({1, 2, 3});
  v.zero_copy_buffers.push_back(a.buffer(py));
  v.zero_copy_buffers.push_back(b.buffer(py));
  ASSERT_EQ(v.buffer_count(), 2u);
  EXPECT_EQ(v.buffer(1).data(), b.data.data());
  // 3 header bytes plus 10 and 20 buffer bytes. The sum must stay the same once the buffers are
  // owned.
  EXPECT_EQ(v.total_bytes(), 33u);
  materialize_buffers(v);
  ASSERT_EQ(v.buffer_count(), 2u);
  EXPECT_EQ(Bytes(v.buffer(1).begin(), v.buffer(1).end()), b.data);
  EXPECT_EQ(v.total_bytes(), 33u);
}

TEST(SerializedValue, MaterializeLeavesOtherValuesAlone) {
  FakePython py;
  Borrowed a(4, 1);

  SerializedValue plain;
  plain.header = bytes({1});
  plain.buffers.push_back(bytes({2, 3}));
  SerializedValue before = plain;
  materialize_buffers(plain);
  EXPECT_EQ(plain, before);

  // Already owns buffers: the borrowed ones are left as they are.
  SerializedValue both;
  both.buffers.push_back(bytes({5}));
  both.zero_copy_buffers.push_back(a.buffer(py));
  materialize_buffers(both);
  EXPECT_EQ(both.buffers.size(), 1u);
  EXPECT_EQ(both.zero_copy_buffers.size(), 1u);
  EXPECT_EQ(a.obj.refs, 2);
}

TEST(SerializedValue, CopySharesBorrowedBuffers) {
  FakePython py;
  Borrowed a(16, 3);
  SerializedValue v;
  v.zero_copy_buffers.push_back(a.buffer(py));
  ASSERT_EQ(a.obj.refs, 2);
  {
    SerializedValue copy;
    std::thread([&] { copy = v; }).join();  // any thread may copy
    EXPECT_EQ(a.obj.refs, 3);
    ASSERT_EQ(copy.zero_copy_buffers.size(), 1u);
    EXPECT_EQ(copy.zero_copy_buffers[0].data, a.data.data());
    EXPECT_EQ(copy.buffer(0).size(), 16u);
    EXPECT_EQ(copy, v);
  }
  // The copy was dropped here without the lock; the next holder releases it.
  {
    FakePython::Lock held(py);
    drain_deferred_releases();
  }
  EXPECT_EQ(a.obj.refs, 2);
  EXPECT_EQ(py.violations, 0);
}

// Console lines of this binary. The console stays installed to the end: the
// logging facade keeps replaced consoles alive on purpose.
std::vector<std::string>& console_lines() {
  // Allocated once and not deleted, so the console that stays installed can still append while
  // static objects are being destroyed.
  static auto* lines = new std::vector<std::string>;
  return *lines;
}

TEST(SerializedValue, MaterializeLogsOnlyWhenItCopies) {
  FakePython py;
  auto& lines = console_lines();
  // The vector outlives a test run, so lines left from an earlier one must go first.
  lines.clear();
  logs::set_console(logs::ConsoleFilter::parse("molvex_core::messages=debug"), false,
                    [](std::string_view line) { console_lines().emplace_back(line); });
  Borrowed a(10, 1), b(20, 2);
  SerializedValue nothing_borrowed;
  nothing_borrowed.buffers.push_back(bytes({1}));
  materialize_buffers(nothing_borrowed);
  EXPECT_TRUE(lines.empty());

  SerializedValue v;
  v.zero_copy_buffers.push_back(a.buffer(py));
  v.zero_copy_buffers.push_back(b.buffer(py));
  materialize_buffers(v);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("materialize_buffers: 2 buffers, 30 bytes total"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("molvex_core::messages"), std::string::npos) << lines[0];
}

TEST(SerializedValue, DebugForm) {
  FakePython py;
  Borrowed a(4096, 0);
  SerializedValue v;
  v.header = bytes({97, 98});
  v.buffers.push_back(bytes({1, 2}));
  v.buffer_itemsizes = {8};
  EXPECT_EQ(wire::debug_string(v),
            "SerializedValue { header: [97, 98], buffers: [[1, 2]], zero_copy_buffers: [], buffer_itemsizes: [8] }");
  SerializedValue borrowed;
  borrowed.zero_copy_buffers.push_back(a.buffer(py));
  EXPECT_EQ(wire::debug_string(borrowed),
            "SerializedValue { header: [], buffers: [], zero_copy_buffers: [ZeroCopyBuffer { len: 4096 }], "
            "buffer_itemsizes: [] }");
}

TEST(SerializedValue, ItemSizeClamp) {
  struct Case {
    uint64_t in;
    uint8_t out;
  };
  // A plain cast would turn 300 into 44 and 2^40 into 0. Zero is raised to 1, and anything above
  // 255 becomes 255.
  for (auto c : {Case{0, 1}, Case{1, 1}, Case{8, 8}, Case{254, 254}, Case{255, 255}, Case{300, 255},
                 Case{uint64_t{1} << 40, 255}}) {
    EXPECT_EQ(clamp_itemsize(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace molvex
