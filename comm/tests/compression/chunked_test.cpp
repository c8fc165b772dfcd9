#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "comm/compression/compression.hpp"
#include "compression/test_util.hpp"

namespace molvex::compression {
namespace {

using namespace testing;

uint32_t u32_at(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

TEST(Shuffle, RegroupsBytesBySignificance) {
  struct Case {
    molvex::wire::Bytes in;
    size_t s;
    molvex::wire::Bytes out;
  };
  const Case cases[] = {
      {{0, 1, 2, 3, 4, 5, 6, 7}, 4, {0, 4, 1, 5, 2, 6, 3, 7}},
      {{0, 1, 2, 3, 4, 5, 6, 7}, 1, {0, 1, 2, 3, 4, 5, 6, 7}},
      {{0, 1, 2, 3, 4, 5, 6, 7}, 2, {0, 2, 4, 6, 1, 3, 5, 7}},
      {{0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17}, 8,
       {0, 10, 1, 11, 2, 12, 3, 13, 4, 14, 5, 15, 6, 16, 7, 17}},
      {{0, 1, 2, 3, 4, 5}, 3, {0, 3, 1, 4, 2, 5}},
      {{}, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("itemsize " + std::to_string(c.s));
    EXPECT_EQ(shuffle(c.in, c.s), c.out);
    EXPECT_EQ(unshuffle(c.out, c.s), c.in);
  }
}

TEST(Shuffle, UnshuffleInvertsForEveryItemSize) {
  for (size_t s : {1, 2, 3, 4, 5, 8, 16}) {
    for (size_t items : {1, 7, 1000}) {
      auto data = sample_payload(s * items, static_cast<uint32_t>(s * 31 + items));
      EXPECT_EQ(unshuffle(shuffle(data, s), s), data) << "itemsize " << s << " items " << items;
    }
  }
}

// Against the definition itself, over lengths that exercise both the
// blocks of 16 items and the items left over.
TEST(Shuffle, MatchesTheDefinitionOnLongInputs) {
  for (size_t s : {2, 4, 8, 12}) {
    for (size_t n : {15, 16, 17, 1000, 4099}) {
      auto in = sample_payload(n * s, static_cast<uint32_t>(n + s));
      Bytes want(in.size(), 0);
      for (size_t k = 0; k < s; ++k)
        for (size_t i = 0; i < n; ++i) want[k * n + i] = in[i * s + k];
      EXPECT_EQ(shuffle(in, s), want) << "itemsize " << s << " items " << n;
      EXPECT_EQ(unshuffle(want, s), in) << "itemsize " << s << " items " << n;
    }
  }
}

// Large arrays are transposed in blocks on the pool; the result must be
// the one of the single-threaded transpose, tail items included.
TEST(Shuffle, OnThePoolEqualsSingleThreaded) {
  CompressPool pool(4);
  for (size_t s : {2, 4, 8, 3}) {
    auto in = sample_payload((5u << 20) + 3 * s + 1, static_cast<uint32_t>(s));
    Bytes serial = shuffle(in, s);
    EXPECT_TRUE(shuffle(in, s, &pool) == serial) << "itemsize " << s;
    EXPECT_TRUE(unshuffle(serial, s, &pool) == in) << "itemsize " << s;
  }
}

// A spent buffer is put back in order a band at a time, its read pages given back as it goes
// (when the buffer cache would not keep it): the result is the plain unshuffle's, bands,
// plane boundaries and tail items included, with and without the pool.
TEST(Shuffle, UnshufflingASpentBufferEqualsThePlainUnshuffle) {
  CompressPool pool(4);
  const auto limits = molvex::wire::buffer_cache_limits();
  for (size_t s : {2, 3, 8}) {
    const auto shuffled = shuffle(sample_payload((40u << 20) + s - 1, static_cast<uint32_t>(s)), s);
    const Bytes want = unshuffle(shuffled, s);
    for (size_t cache_bytes : {size_t{8} << 20, size_t{512} << 20}) {
      molvex::wire::set_buffer_cache_limits({4, cache_bytes});
      for (CompressPool* on : {static_cast<CompressPool*>(nullptr), &pool}) {
        SCOPED_TRACE("cache " + std::to_string(cache_bytes) + ", itemsize " + std::to_string(s) +
                     (on ? ", pool" : ""));
        EXPECT_TRUE(unshuffle_spent(Bytes(shuffled), s, on) == want);
      }
    }
    molvex::wire::set_buffer_cache_limits(limits);
  }
}

class Chunked : public ::testing::Test {
 protected:
  CompressPool pool{4};
  ChunkOptions opt(size_t k) { return ChunkOptions{k, 3, &pool}; }
};

TEST_F(Chunked, PayloadOfExactlyOneChunkIsTheSingleForm) {
  auto p = sample_payload(1000);
  Bytes single = compress_parallel(p, opt(1000));
  EXPECT_EQ(u32_at(single, 0), 1000u);  // the payload length, not a chunk count
  EXPECT_EQ(decompress_compressed(single, kAnySize, pool).value(), p);

  // One byte more: two chunks, the second of one byte.
  auto q = sample_payload(1001);
  Bytes two = compress_parallel(q, opt(1000));
  ASSERT_EQ(u32_at(two, 0), 2u);
  uint32_t first_len = u32_at(two, 4);
  EXPECT_EQ(u32_at(two, 8), 1000u);
  size_t second = 8 + first_len;
  EXPECT_EQ(u32_at(two, second + 4), 1u);
  EXPECT_EQ(second + 4 + u32_at(two, second), two.size());
  EXPECT_EQ(decompress_compressed(two, kAnySize, pool).value(), q);
}

TEST_F(Chunked, ZstdListShapes) {
  EXPECT_EQ(zstd_chunked({}, opt(1000)), Bytes({0, 0, 0, 0}));
  auto ten = sample_payload(10);
  auto list = zstd_chunked(ten, opt(1000));
  ASSERT_TRUE(list);
  EXPECT_EQ(u32_at(*list, 0), 1u);
  EXPECT_EQ(u32_at(*list, 4) + 8, list->size());  // record length covers U and the frame
  EXPECT_EQ(u32_at(*list, 8), 10u);
  EXPECT_EQ(decompress_zstd_chunked(*list, kAnySize, pool).value(), ten);
}

TEST_F(Chunked, OutputDoesNotDependOnThePoolSize) {
  CompressPool one(1);
  // Small outputs are assembled on the calling thread, large ones (from
  // 4 MiB) on the pool.
  for (size_t len : {size_t{300000}, size_t{5} << 20}) {
    auto p = sample_payload(len, 11);
    ChunkOptions single_thread{4096, 3, &one};
    EXPECT_TRUE(compress_parallel(p, opt(4096)) == compress_parallel(p, single_thread)) << len;
    EXPECT_TRUE(zstd_chunked(p, opt(4096)) == zstd_chunked(p, single_thread)) << len;
    EXPECT_TRUE(decompress(compress_parallel(p, opt(4096)), kAnySize, pool).value() == p) << len;
  }
}

TEST_F(Chunked, ChunkSizeGrowsOnlyWhenTheCountLimitNeedsIt) {
  struct Case {
    size_t len, chunk;
    uint32_t max_chunks;
    size_t want;
  };
  const Case cases[] = {
      {0, 4096, kMaxLz4Chunks, 4096},
      {4096 * 10000, 4096, kMaxLz4Chunks, 4096},
      {4096 * 10000 + 1, 4096, kMaxLz4Chunks, 4097},
      {size_t{5} << 30, 131072, kMaxLz4Chunks, 536871},  // 5 GiB at the default chunk
      {size_t{5} << 30, 131072, kMaxZstdChunks, 131072},
      {100, 0, kMaxLz4Chunks, 1},
      {100, size_t{8} << 30, kMaxLz4Chunks, kMaxChunkSize},
  };
  for (const auto& c : cases) {
    size_t k = effective_chunk_size(c.len, c.chunk, c.max_chunks);
    EXPECT_EQ(k, c.want) << c.len << " / " << c.chunk;
    EXPECT_LE((c.len + k - 1) / k, c.max_chunks);
  }
}

TEST(CompressPoolTest, WorkerThreadsAreNamedAndNestedCallsFinish) {
  CompressPool pool(3);
  std::mutex mu;
  std::condition_variable seen;
  std::set<std::string> names;
  auto payload = sample_payload(64 * 1024, 2);
  ChunkOptions opt{1024, 3, &pool};
  // Each task compresses on the same pool from inside it: the inner chunks
  // must run there instead of waiting on a pool thread forever.
  pool.run(16, [&](size_t) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    Bytes c = compress_parallel(payload, opt);
    auto back = decompress(c, kAnySize, pool);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), payload);
    std::unique_lock lock(mu);
    names.insert(name);
    seen.notify_all();
    // Hold the first tasks until a second thread has joined, so the caller
    // cannot finish everything alone before the workers wake up.
    seen.wait_for(lock, std::chrono::seconds(5), [&] { return names.size() >= 2; });
  });
  char self[32] = {};
  pthread_getname_np(pthread_self(), self, sizeof self);
  names.erase(self);  // the caller may have taken part
  ASSERT_FALSE(names.empty());
  for (const auto& n : names) {
    EXPECT_TRUE(n.starts_with("compress-")) << n;
  }
}

}  // namespace
}  // namespace molvex::compression
