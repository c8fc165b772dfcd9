#include "core/wire/buffer_cache.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "core/wire/bytes.hpp"

namespace molvex::wire {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

bool all_equal(const Bytes& b, uint8_t v) {
  return std::all_of(b.begin(), b.end(), [v](uint8_t x) { return x == v; });
}

Bytes filled(size_t n, uint8_t v) {
  Bytes b;
  b.reserve(n);
  b.resize(n);
  std::memset(b.data(), v, n);
  return b;
}

class BufferCache : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = buffer_cache_limits();
    set_buffer_cache_limits({4, 64 * kMiB});
    release_cached_buffers();
  }
  void TearDown() override {
    set_buffer_cache_clock(nullptr);
    release_cached_buffers();
    set_buffer_cache_limits(saved_);
  }
  BufferCacheLimits saved_;
};

TEST_F(BufferCache, AFreedBufferIsReusedAsItsBytesWereLeft) {
  const uint8_t* first = nullptr;
  {
    Bytes a = filled(4 * kMiB, 0xAB);
    first = a.data();
  }
  EXPECT_EQ(buffer_cache_figures().regions, 1u);
  const auto before = buffer_cache_figures();
  Bytes b;
  b.resize(4 * kMiB);  // no zero-fill: the region comes back as it was left
  EXPECT_EQ(b.data(), first);
  EXPECT_TRUE(all_equal(b, 0xAB));
  EXPECT_EQ(buffer_cache_figures().reused, before.reused + 1);
  EXPECT_EQ(buffer_cache_figures().regions, 0u);
}

// A buffer still owned is never handed out: the second value lands elsewhere and the first
// keeps its bytes, however many buffers come and go after it.
TEST_F(BufferCache, ABufferStillHeldKeepsItsBytes) {
  Bytes kept = filled(4 * kMiB, 1);
  std::vector<const uint8_t*> seen{kept.data()};
  for (uint8_t round = 2; round < 8; ++round) {
    Bytes next = filled(4 * kMiB, round);
    EXPECT_NE(next.data(), kept.data());
    seen.push_back(next.data());
  }
  EXPECT_TRUE(all_equal(kept, 1));
  // The later ones took turns with one cached region.
  EXPECT_LE(buffer_cache_figures().regions, 1u);
  EXPECT_GE(buffer_cache_figures().reused, 4u);
}

// Which cached region serves a request, if any.
TEST_F(BufferCache, OnlyARegionOfAboutTheRequestedSizeIsReused) {
  struct Case {
    const char* name;
    size_t cached;
    size_t wanted;
    bool reused;
  };
  const Case cases[] = {
      {"same size", 8 * kMiB, 8 * kMiB, true},
      {"a little larger", 9 * kMiB, 8 * kMiB, true},
      {"a quarter larger", 10 * kMiB, 8 * kMiB, true},
      {"far larger", 32 * kMiB, 8 * kMiB, false},
      {"smaller", 4 * kMiB, 8 * kMiB, false},
  };
  for (const auto& c : cases) {
    release_cached_buffers();
    void* p = allocate_large_buffer(c.cached);
    free_large_buffer(p, c.cached);
    void* q = allocate_large_buffer(c.wanted);
    EXPECT_EQ(q == p, c.reused) << c.name;
    std::memset(q, 7, c.wanted);  // all of it is writable
    // A region handed out for less is cut to the request: given back, it holds only that.
    free_large_buffer(q, c.wanted);
    const auto f = buffer_cache_figures();
    EXPECT_EQ(f.bytes, c.reused ? c.wanted : c.cached + c.wanted) << c.name;
  }
}

TEST_F(BufferCache, TheCacheStaysWithinItsLimits) {
  set_buffer_cache_limits({3, 20 * kMiB});
  std::vector<void*> held;
  for (int i = 0; i < 5; ++i) held.push_back(allocate_large_buffer(4 * kMiB));
  for (void* p : held) free_large_buffer(p, 4 * kMiB);
  EXPECT_EQ(buffer_cache_figures().regions, 3u);
  EXPECT_EQ(buffer_cache_figures().bytes, 12 * kMiB);

  // By bytes: the oldest go first; a region larger than the whole budget is never kept.
  void* big = allocate_large_buffer(16 * kMiB);
  free_large_buffer(big, 16 * kMiB);
  EXPECT_EQ(buffer_cache_figures().regions, 2u);
  EXPECT_EQ(buffer_cache_figures().bytes, 20 * kMiB);
  void* huge = allocate_large_buffer(24 * kMiB);
  free_large_buffer(huge, 24 * kMiB);
  EXPECT_EQ(buffer_cache_figures().bytes, 20 * kMiB);
  EXPECT_EQ(allocate_large_buffer(16 * kMiB), big) << "the newest region was the one kept";
  free_large_buffer(big, 16 * kMiB);

  // A lower budget, e.g. a worker's share of its memory limit, applies at once.
  cap_buffer_cache_bytes(8 * kMiB);
  EXPECT_EQ(buffer_cache_figures().regions, 0u);
  cap_buffer_cache_bytes(64 * kMiB);  // only ever lowers
  EXPECT_EQ(buffer_cache_limits().bytes, 8 * kMiB);
}

TEST_F(BufferCache, ReleasingUnmapsEverythingCached) {
  for (int i = 0; i < 2; ++i) {
    void* p = allocate_large_buffer(2 * kMiB);
    free_large_buffer(p, 2 * kMiB);
    p = allocate_large_buffer(3 * kMiB);
    free_large_buffer(p, 3 * kMiB);
  }
  EXPECT_EQ(release_cached_buffers(), 5 * kMiB);
  EXPECT_EQ(buffer_cache_figures().regions, 0u);
  EXPECT_EQ(buffer_cache_figures().bytes, 0u);
  EXPECT_EQ(release_cached_buffers(), 0u);
  // Small buffers never pass through the cache.
  { Bytes small = filled(kLargeBufferFrom - 1, 3); }
  EXPECT_EQ(buffer_cache_figures().regions, 0u);
}

std::chrono::steady_clock::time_point manual_now;
std::chrono::steady_clock::time_point read_manual_now() { return manual_now; }

// A process with no memory trimming gives back what waited long enough, and only that.
TEST_F(BufferCache, ReleaseByAgeTakesOnlyRegionsFreedLongEnoughAgo) {
  using namespace std::chrono;
  set_buffer_cache_clock(&read_manual_now);
  manual_now = steady_clock::time_point(hours(1));
  { Bytes old = filled(2 * kMiB, 1); }
  manual_now += seconds(5);
  { Bytes recent = filled(4 * kMiB, 2); }
  ASSERT_EQ(buffer_cache_figures().regions, 2u);
  EXPECT_EQ(release_cached_buffers_older_than(manual_now, seconds(3)), 2 * kMiB);
  EXPECT_EQ(buffer_cache_figures().regions, 1u);
  EXPECT_EQ(buffer_cache_figures().bytes, 4 * kMiB);
  EXPECT_EQ(release_cached_buffers_older_than(manual_now + seconds(3), seconds(3)), 0u) << "not older than";
  EXPECT_EQ(release_cached_buffers_older_than(manual_now + seconds(4), seconds(3)), 4 * kMiB);
  EXPECT_EQ(buffer_cache_figures().regions, 0u);
}

}  // namespace
}  // namespace molvex::wire

namespace molvex::wire {
namespace {

std::vector<uint8_t> counting(size_t n, uint8_t from) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
  return v;
}

// Block copies must land exactly where the element-by-element ones would.
TEST(OwnedBytes, EditsMatchAPlainVector) {
  struct Case {
    const char* name;
    size_t start;   // bytes held first
    size_t at;      // insertion point
    size_t count;   // bytes inserted
    bool from_itself;
    bool room_first = false;  // capacity reserved ahead, so nothing moves
  };
  const Case cases[] = {
      {"short, at the end", 10, 10, 3, false},
      {"long, at the end", 100, 100, 300, false},
      {"long, at the front", 100, 0, 300, false},
      {"long, in the middle", 1000, 400, 200, false},
      {"long, into room already there", 1000, 500, 100, false, true},
      {"long, of itself", 1000, 10, 500, true},
  };
  for (const auto& c : cases) {
    const auto start = counting(c.start, 0);
    std::vector<uint8_t> want(start.begin(), start.end());
    Bytes got(start.begin(), start.end());
    if (c.room_first) {
      want.reserve(4000);
      got.reserve(4000);
    }
    if (c.from_itself) {
      const std::vector<uint8_t> src(want.begin() + 100, want.begin() + 100 + c.count);
      want.insert(want.begin() + c.at, src.begin(), src.end());
      got.insert(got.begin() + c.at, got.begin() + 100, got.begin() + 100 + c.count);
    } else {
      const auto src = counting(c.count, 200);
      want.insert(want.begin() + c.at, src.begin(), src.end());
      got.insert(got.begin() + c.at, src.begin(), src.end());
    }
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), want) << c.name;
  }
}

TEST(OwnedBytes, CopiesAssignsAndGrowthKeepEveryByte) {
  const auto data = counting(3 * kMiB, 5);
  Bytes a(data.begin(), data.end());
  Bytes b = a;
  EXPECT_EQ(b, a);
  EXPECT_NE(b.data(), a.data());
  b.resize(5 * kMiB);
  b.reserve(9 * kMiB);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), b.begin()));
  b.assign(b.begin() + 1, b.begin() + 1000);  // a part of itself
  EXPECT_TRUE(std::equal(data.begin() + 1, data.begin() + 1000, b.begin()));
  EXPECT_EQ(b.size(), 999u);
  b = a;
  EXPECT_EQ(b, a);
  std::string_view text = "text";
  EXPECT_EQ(Bytes(text.begin(), text.end()), (Bytes{'t', 'e', 'x', 't'}));
}

// Encoders append a record at a time by resizing; each growth must leave room for many
// more, or appending n records copies the whole buffer n times.
TEST(OwnedBytes, AppendingByResizingMovesTheBytesLogarithmicallyOften) {
  Bytes b;
  size_t moves = 0;
  const uint8_t* at = nullptr;
  for (size_t i = 0; i < 4096; ++i) {
    b.resize(b.size() + 1000);
    b[b.size() - 1] = static_cast<uint8_t>(i);
    if (b.data() != at) ++moves, at = b.data();
  }
  EXPECT_LE(moves, 24u);
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(b[i * 1000 + 999], static_cast<uint8_t>(i));
}

}  // namespace
}  // namespace molvex::wire

namespace molvex::wire {
namespace {

// Only the pages lying whole inside the range go: the bytes of a page the range only
// touches belong to a neighbour as well and stay as they were.
TEST(DiscardPages, GivesBackOnlyWholePagesInsideTheRange) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  Bytes b = filled(kMiB, 0x5A);  // a mapping of its own: it starts on a page
  ASSERT_EQ(reinterpret_cast<uintptr_t>(std::as_const(b).data()) % page, 0u);
  discard_pages(b.data() + 100, 3 * page);  // ends inside the fourth page
  for (size_t i = 0; i < 8 * page; i += page / 4) {
    const bool whole_page_inside = i >= page && i < 3 * page;
    EXPECT_EQ(std::as_const(b)[i], whole_page_inside ? 0 : 0x5A) << "byte " << i;
  }
  discard_pages(b.data() + page + 1, page - 2);  // within one page: nothing
  discard_pages(b.data() + 5 * page, 0);
  EXPECT_EQ(std::as_const(b)[5 * page], 0x5A);
  EXPECT_EQ(std::as_const(b)[4 * page - 1], 0x5A);
  EXPECT_EQ(std::as_const(b)[3 * page], 0x5A);
}

// A buffer the cache's limits would not take back is not kept; one they would, is.
TEST(DiscardPages, TheCacheSaysWhichFreedBuffersItWouldKeep) {
  const auto saved = buffer_cache_limits();
  set_buffer_cache_limits({4, 64 * kMiB});
  EXPECT_TRUE(large_buffer_would_be_kept(64 * kMiB));
  EXPECT_FALSE(large_buffer_would_be_kept(64 * kMiB + 1));
  set_buffer_cache_limits({0, 64 * kMiB});
  EXPECT_FALSE(large_buffer_would_be_kept(kMiB));
  set_buffer_cache_limits(saved);
}

}  // namespace
}  // namespace molvex::wire
