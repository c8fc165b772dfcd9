#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "core/wire/wire.hpp"

using molvex::wire::Bytes;

namespace {

constexpr uint32_t kCrc = 0x1234abcd;

Bytes carrying(std::initializer_list<uint8_t> il) {
  Bytes b(il);
  b.carry_crc32(kCrc);
  return b;
}

// Anything that can change the bytes, or hands out a way to write them, drops the checksum
// they carry: a checksum that stayed would describe bytes that are no longer there.
TEST(CarriedChecksum, EveryWayToWriteTheBytesDropsIt) {
  const std::pair<const char*, std::function<void(Bytes&)>> writes[] = {
      {"element", [](Bytes& b) { b[0] ^= 1; }},
      {"at", [](Bytes& b) { b.at(1) = 9; }},
      {"front", [](Bytes& b) { b.front() = 9; }},
      {"back", [](Bytes& b) { b.back() = 9; }},
      {"data", [](Bytes& b) { b.data()[0] = 9; }},
      {"begin", [](Bytes& b) { *b.begin() = 9; }},
      {"end", [](Bytes& b) { *(b.end() - 1) = 9; }},
      {"rbegin", [](Bytes& b) { *b.rbegin() = 9; }},
      {"rend", [](Bytes& b) { *(b.rend() - 1) = 9; }},
      {"writable span", [](Bytes& b) {
         std::span<uint8_t> s(b);
         s[0] = 9;
       }},
      {"push_back", [](Bytes& b) { b.push_back(4); }},
      {"emplace_back", [](Bytes& b) { b.emplace_back(4); }},
      {"pop_back", [](Bytes& b) { b.pop_back(); }},
      {"emplace", [](Bytes& b) { b.emplace(b.cbegin(), 4); }},
      {"insert one", [](Bytes& b) { b.insert(b.cend(), uint8_t{4}); }},
      {"insert range", [](Bytes& b) {
         const uint8_t more[100] = {};
         b.insert(b.cend(), more, more + 100);
       }},
      {"erase", [](Bytes& b) { b.erase(b.cbegin()); }},
      {"resize", [](Bytes& b) { b.resize(2); }},
      {"resize with value", [](Bytes& b) { b.resize(5, 7); }},
      {"reserve", [](Bytes& b) { b.reserve(1 << 16); }},
      {"shrink_to_fit", [](Bytes& b) { b.shrink_to_fit(); }},
      {"clear and refill", [](Bytes& b) {
         b.clear();
         b.insert(b.cend(), {1, 2, 3});
       }},
      {"assign", [](Bytes& b) { b.assign(3, uint8_t{1}); }},
      {"assign list", [](Bytes& b) { b = {1, 2, 3}; }},
      {"copy assigned from one without", [](Bytes& b) { b = Bytes{1, 2, 3}; }},
      {"swapped with one without", [](Bytes& b) {
         Bytes other{1, 2, 3};
         b.swap(other);
       }},
      {"std::swap with one without", [](Bytes& b) {
         Bytes other{1, 2, 3};
         std::swap(b, other);
       }},
  };
  for (const auto& [name, write] : writes) {
    Bytes b = carrying({1, 2, 3});
    write(b);
    EXPECT_FALSE(b.carried_crc32().has_value()) << name;
  }
}

// Reading through a const string keeps the checksum; copies carry it, a move hands it over
// and leaves the emptied source without one.
TEST(CarriedChecksum, ReadsAndCopiesKeepItAndAMoveHandsItOver) {
  Bytes b = carrying({1, 2, 3});
  const Bytes& view = b;
  uint32_t sum = 0;
  for (uint8_t v : view) sum += v;
  sum += view[0] + view.front() + view.back() + *view.data();
  std::span<const uint8_t> s = view;
  EXPECT_EQ(sum + s.size(), 6u + 1 + 1 + 3 + 1 + 3);
  EXPECT_EQ(b.carried_crc32(), kCrc);

  Bytes copy = b;
  EXPECT_EQ(copy.carried_crc32(), kCrc);
  Bytes assigned;
  assigned = b;
  EXPECT_EQ(assigned.carried_crc32(), kCrc);

  Bytes moved = std::move(b);
  EXPECT_EQ(moved.carried_crc32(), kCrc);
  EXPECT_FALSE(b.carried_crc32().has_value());  // NOLINT(bugprone-use-after-move): a moved-from string

  Bytes target{9, 9};
  target = std::move(moved);
  EXPECT_EQ(target.carried_crc32(), kCrc);
  EXPECT_FALSE(moved.carried_crc32().has_value());  // NOLINT(bugprone-use-after-move)

  // Swapping two strings swaps what they carry with their bytes.
  Bytes plain{4, 5};
  target.swap(plain);
  EXPECT_EQ(plain.carried_crc32(), kCrc);
  EXPECT_EQ(plain, (Bytes{1, 2, 3}));
  EXPECT_FALSE(target.carried_crc32().has_value());
}

// A writing pass over a value hands the carried checksum on with the reference to its
// bytes, and only for a string that carries one.
TEST(CarriedChecksum, AReferencingWriterPassesItOn) {
  Bytes big(1000, 7);
  big.carry_crc32(kCrc);
  Bytes small(10, 1);
  small.carry_crc32(kCrc);
  Bytes plain(1000, 3);
  std::vector<molvex::wire::Writer::Ref> refs;
  auto write = [&](molvex::wire::Writer& w) {
    w.put_bytes_large(std::as_const(big));
    w.put_bytes_large(small);
    w.put_bytes_large(plain);
  };
  molvex::wire::Writer count(nullptr, SIZE_MAX, refs, 100);
  write(count);
  Bytes out;
  molvex::wire::Writer w(&out, count.size() - count.referenced(), refs, 100);
  write(w);
  w.finish();
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].crc, kCrc);
  EXPECT_EQ(refs[0].data, std::as_const(big).data());
  EXPECT_FALSE(refs[1].crc.has_value());
  EXPECT_EQ(big.carried_crc32(), kCrc);
}

}  // namespace
