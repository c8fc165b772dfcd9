// What decoding costs in resident memory when the input lies about its size:
// a payload that is not there must not be paid for.
#include <gtest/gtest.h>

#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "comm/compression/compression.hpp"
#include "compression/test_util.hpp"

namespace molvex::compression {
namespace {

using namespace testing;

#ifdef MOLVEX_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Resident set figures of this process, from /proc/self/status, in bytes.
uint64_t status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(f, line))
    if (line.compare(0, n, field) == 0) return std::stoull(line.substr(n + 1)) * 1024;
  return 0;
}
uint64_t rss() { return status_kib("VmRSS"); }
uint64_t peak_rss() { return status_kib("VmHWM"); }
// Sets the peak back to the current resident size.
bool reset_peak() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

class MemoryBound : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "sanitizer allocators keep freed memory resident";
    if (!reset_peak()) GTEST_SKIP() << "peak resident size cannot be reset here";
  }
  // How far resident memory peaked above where it stood when decode began.
  template <class Fn>
  uint64_t peak_growth(Fn&& decode) {
    reset_peak();
    const uint64_t before = rss();
    decode();
    const uint64_t peak = peak_rss();
    return peak > before ? peak - before : 0;
  }
  static CompressPool& pool() {
    static CompressPool p(4);
    return p;
  }
};

constexpr uint64_t kMiB = uint64_t{1} << 20;

Bytes zstd_record(ByteView frame, uint32_t want) {
  return cat({le32(static_cast<uint32_t>(frame.size() + 4)), le32(want), Bytes(frame.begin(), frame.end())});
}

// Containers that would decode to far more than the caller accepts are
// refused before their output exists.
TEST_F(MemoryBound, BombsOverTheLimitCostNothing) {
  // 128 KiB of zeros in each format, repeated: hundreds of bytes of input
  // per 128 KiB, a GiB in all.
  Bytes zeros(128 * 1024, 0);
  Bytes z = compress_zstd(zeros, ChunkOptions{zeros.size(), 3, &pool()});
  Bytes zframe(z.begin() + 28, z.end());
  Bytes lz = compress_parallel(zeros, ChunkOptions{zeros.size(), 3, &pool()});
  Bytes zstd_bomb = cat({Bytes(kZstdTag.begin(), kZstdTag.end()), le32(8192)});
  Bytes lz4_bomb = le32(8192);
  for (int i = 0; i < 8192; ++i) {
    auto rec = zstd_record(zframe, 128 * 1024);
    zstd_bomb.insert(zstd_bomb.end(), rec.begin(), rec.end());
    auto len = le32(static_cast<uint32_t>(lz.size()));
    lz4_bomb.insert(lz4_bomb.end(), len.begin(), len.end());
    lz4_bomb.insert(lz4_bomb.end(), lz.begin(), lz.end());
  }
  Bytes shuf_bomb = cat({Bytes(kShufTag.begin(), kShufTag.end()), from_hex("01 04"), Bytes(zstd_bomb.begin() + 16, zstd_bomb.end())});
  struct Case {
    const char* name;
    const Bytes& data;
  };
  const Case cases[] = {{"zstd", zstd_bomb}, {"lz4", lz4_bomb}, {"shuffled zstd", shuf_bomb}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.data.size(), 8 * kMiB);
    DecompressResult r = Bytes{};
    uint64_t grown = peak_growth([&] { r = decompress(c.data, kMiB, pool()); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().detail, "decoded size of 1073741824 bytes exceeds the limit of 1048576 bytes");
    EXPECT_LT(grown, 8 * kMiB);
  }
}

// Records whose blocks are garbage, each declaring as much as its block could
// expand to: decoding fails on the first block, having committed no more
// than a window's worth of output.
TEST_F(MemoryBound, GarbageRecordsFailWithoutCommittingTheirDeclaredSizes) {
  std::mt19937 rng(5);
  auto garbage = [&](size_t n) {
    Bytes b(n, 0);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  auto lz4_records = [&](size_t count, size_t block) {
    Bytes out = le32(static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) {
      auto rec = cat({le32(static_cast<uint32_t>(block + 4)), le32(static_cast<uint32_t>(block * 255)), garbage(block)});
      out.insert(out.end(), rec.begin(), rec.end());
    }
    return out;
  };
  auto zstd_records = [&](size_t count, size_t block) {
    Bytes out = cat({Bytes(kZstdTag.begin(), kZstdTag.end()), le32(static_cast<uint32_t>(count))});
    for (size_t i = 0; i < count; ++i) {
      // A frame header (magic, a descriptor with no content size) and garbage blocks.
      auto frame = cat({from_hex("28B52FFD 00 58"), garbage(block)});
      auto rec = zstd_record(frame, static_cast<uint32_t>(std::min<uint64_t>(block * 8192, UINT32_MAX)));
      out.insert(out.end(), rec.begin(), rec.end());
    }
    return out;
  };
  struct Case {
    const char* name;
    Bytes data;
  };
  Case cases[] = {
      // 1 MiB of records declaring 255 MiB, and 4 MiB declaring 1 GiB.
      {"lz4 8 x 128 KiB", lz4_records(8, 128 * 1024)},
      {"lz4 4096 x 1 KiB", lz4_records(4096, 1024)},
      {"lz4 4 x 1 MiB", lz4_records(4, 1024 * 1024)},
      // One block as the single form, declaring 255 MiB.
      {"lz4 single", cat({le32(255u << 20), garbage(1u << 20)})},
      {"zstd 8 x 128 KiB", zstd_records(8, 128 * 1024)},
      {"zstd 1024 x 1 KiB", zstd_records(1024, 1024)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecompressResult r = Bytes{};
    uint64_t grown = peak_growth([&] { r = decompress(c.data, kAnySize, pool()); });
    ASSERT_FALSE(r.ok());
    EXPECT_LT(grown, 24 * kMiB) << r.error().message();
  }
}

// A zstd frame whose header asks for a 128 MiB window and leaves its content
// size out. Decoding it must not give each pool thread a context that holds
// such a window once the frame is done.
TEST_F(MemoryBound, LargeZstdWindowsAreNotKeptByThePoolThreads) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ASSERT_EQ(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 27)), 0u);
  ASSERT_EQ(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0)), 0u);
  // 48 MiB per frame: above the size up to which the C library serves
  // allocations from its heap, so what is freed leaves the resident set.
  const size_t n = 48 * kMiB;
  Bytes payload(n, 0);
  for (size_t i = 0; i < n; i += 4096) payload[i] = static_cast<uint8_t>(i >> 12);
  Bytes frame(ZSTD_compressBound(n), 0);
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  // Fed in pieces, so the frame cannot know its content size.
  while (in.pos < in.size) {
    ZSTD_inBuffer part{payload.data(), std::min(in.size, in.pos + kMiB), in.pos};
    ASSERT_EQ(ZSTD_isError(ZSTD_compressStream2(cctx, &out, &part, ZSTD_e_continue)), 0u);
    in.pos = part.pos;
  }
  size_t left;
  do {
    ZSTD_inBuffer none{nullptr, 0, 0};
    left = ZSTD_compressStream2(cctx, &out, &none, ZSTD_e_end);
    ASSERT_EQ(ZSTD_isError(left), 0u);
  } while (left != 0);
  ZSTD_freeCCtx(cctx);
  frame.resize(out.pos);
  // Descriptor: no content size, not single-segment; window 2^(10 + 17).
  ASSERT_EQ(frame[4] & 0xE0, 0);
  ASSERT_EQ(frame[5], 0x88);
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);

  Bytes container = cat({Bytes(kZstdTag.begin(), kZstdTag.end()), le32(4)});
  for (int i = 0; i < 4; ++i) {
    auto rec = zstd_record(frame, static_cast<uint32_t>(n));
    container.insert(container.end(), rec.begin(), rec.end());
  }
  Bytes().swap(payload);
  // Freed large buffers may stay mapped for reuse; only what the pool threads keep counts here.
  wire::release_cached_buffers();
  const uint64_t before = rss();
  {
    auto r = decompress(container, 4 * n, pool());
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r.value().size(), 4 * n);
    EXPECT_EQ(r.value()[4096], 1);
  }
  wire::release_cached_buffers();
  const uint64_t after = rss();
  EXPECT_LT(after, before + 32 * kMiB) << "resident before " << before << ", after " << after;
}

// The same frame header with a declared length far beyond what the frame
// could produce, in a container of a few dozen bytes, fails at once.
TEST_F(MemoryBound, TinyContainerClaimingGigabytesFailsAtOnce) {
  // Magic, a descriptor with a 128 MiB window and no content size, one empty
  // last block.
  Bytes frame = from_hex("28B52FFD 00 88 010000");
  Bytes container = cat({Bytes(kZstdTag.begin(), kZstdTag.end()), le32(1), zstd_record(frame, 0xFFFFFFFF)});
  DecompressResult r = Bytes{};
  uint64_t grown = peak_growth([&] { r = decompress(container, kAnySize, pool()); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail, "zstd chunk length mismatch");
  EXPECT_LT(grown, 4 * kMiB);
}

}  // namespace
}  // namespace molvex::compression
