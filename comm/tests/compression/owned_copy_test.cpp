// Owned copies of borrowed bytes: the same bytes whatever the size and alignment (copied in
// pieces on the pool past a few MiB), and a carried CRC-32 only when asked for, equal to
// the sum of the copy's bytes.
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "comm/compression/container.hpp"
#include "comm/compression/owned_copy.hpp"

namespace cx = molvex::compression;

namespace {

std::vector<uint8_t> copy_source(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937_64 rng(n);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t x = rng();
    std::memcpy(v.data() + i, &x, 8);
  }
  for (size_t i = n / 8 * 8; i < n; ++i) v[i] = static_cast<uint8_t>(rng());
  return v;
}

TEST(OwnedCopy, SameBytesAndTheirSumAtEverySize) {
  constexpr size_t MiB = size_t{1} << 20;
  struct Case {
    size_t len;
    size_t src_offset;  // the source starts this far into its allocation
  } cases[] = {
      {0, 0},
      {1, 0},
      {(64 << 10) - 1, 3},
      {(64 << 10) + 7, 1},
      {2 * MiB - 1, 0},       // largest copy kept on the calling thread
      {2 * MiB + 13, 5},      // a few pieces on the pool
      {9 * MiB + 3, 7},
      {72 * MiB + 5, 1},      // pieces cut on huge-page boundaries
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    const auto all = copy_source(c.len + c.src_offset);
    const std::span<const uint8_t> src(all.data() + c.src_offset, c.len);
    const uint32_t want = cx::crc32_of(src);

    const auto summed = cx::summed_copy(src);
    ASSERT_EQ(summed.size(), c.len);
    EXPECT_TRUE(c.len == 0 || std::memcmp(summed.data(), src.data(), c.len) == 0);
    ASSERT_TRUE(summed.carried_crc32().has_value());
    EXPECT_EQ(*summed.carried_crc32(), want);

    const auto plain = cx::plain_copy(src);
    ASSERT_EQ(plain.size(), c.len);
    EXPECT_TRUE(c.len == 0 || std::memcmp(plain.data(), src.data(), c.len) == 0);
    EXPECT_FALSE(plain.carried_crc32().has_value());
  }
}

// The copy is the copy's own: a change to the source afterwards neither reaches it nor
// makes its carried sum wrong, and a write through the copy drops the sum.
TEST(OwnedCopy, TheCopyAndItsSumOutliveChangesToTheSource) {
  auto src = copy_source(5u << 20);
  auto copy = cx::summed_copy(src);
  const auto before = copy_source(5u << 20);
  src[12345] ^= 0xff;
  ASSERT_EQ(std::as_const(copy).size(), before.size());
  EXPECT_EQ(std::memcmp(std::as_const(copy).data(), before.data(), before.size()), 0);
  EXPECT_EQ(copy.carried_crc32(), cx::crc32_of(std::span<const uint8_t>(before)));
  copy[7] ^= 1;
  EXPECT_FALSE(copy.carried_crc32().has_value());
}

}  // namespace
