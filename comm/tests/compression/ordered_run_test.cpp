#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "comm/compression/compression.hpp"
#include "compression/test_util.hpp"

namespace molvex::compression {
namespace {

using namespace testing;

// The ordered run is what lets chunk results be appended in payload order
// while later chunks are still compressed: then() must see every index once,
// in order, and a slot must never be handed to two items at the same time
// (their buffers would be overwritten under the appender).
TEST(OrderedRun, ThenRunsInOrderAndSlotsAreExclusive) {
  CompressPool pool(4);
  struct Case {
    size_t n;
    size_t slots;
  };
  const Case cases[] = {{0, 4}, {1, 4}, {7, 1}, {500, 8}, {300, 2}, {5, 64}};
  for (const Case& c : cases) {
    std::vector<size_t> order;
    std::vector<std::atomic<int>> held(std::max<size_t>(c.slots, 1));
    std::vector<size_t> owner(held.size(), SIZE_MAX);
    std::atomic<bool> overlap{false};
    std::atomic<bool> bad_slot{false};
    pool.run_ordered(
        c.n, c.slots,
        [&](size_t i, size_t slot) {
          if (slot >= held.size()) {
            bad_slot = true;
            return;
          }
          if (held[slot].fetch_add(1) != 0) overlap = true;
          owner[slot] = i;
          // Uneven work, so that items finish out of order.
          if (i % 7 == 3) std::this_thread::sleep_for(std::chrono::microseconds(200));
        },
        [&](size_t i, size_t slot) {
          if (slot >= held.size()) return;
          if (owner[slot] != i) overlap = true;
          order.push_back(i);
          held[slot].fetch_sub(1);
        });
    EXPECT_FALSE(bad_slot) << c.n << "/" << c.slots;
    EXPECT_FALSE(overlap) << c.n << "/" << c.slots;
    ASSERT_EQ(order.size(), c.n) << c.n << "/" << c.slots;
    for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(order[i], i) << c.n << "/" << c.slots;
  }
}

TEST(OrderedRun, ExceptionsReachTheCallerAndThePoolStaysUsable) {
  CompressPool pool(4);
  std::atomic<size_t> thens{0};
  EXPECT_THROW(pool.run_ordered(
                   100, 8,
                   [](size_t i, size_t) {
                     if (i == 40) throw std::runtime_error("chunk failed");
                   },
                   [&](size_t i, size_t) {
                     EXPECT_LT(i, 40u);
                     ++thens;
                   }),
               std::runtime_error);
  EXPECT_LE(thens.load(), 40u);
  std::atomic<size_t> done{0};
  pool.run_ordered(10, 4, [](size_t, size_t) {}, [&](size_t, size_t) { ++done; });
  EXPECT_EQ(done.load(), 10u);
}

// Outputs are written into a vector reserved for the worst case; one that
// came out far smaller must not keep that reserve (a container may be held
// for a long time, and its size is what memory accounting sees).
TEST(ChunkedOutput, SmallOutputsDoNotKeepTheWorstCaseReserve) {
  CompressPool one(1), four(4);
  const Bytes zeros(size_t{3} << 20, 0);
  const Bytes noisy = sample_payload(size_t{3} << 20, 5);
  for (CompressPool* pool : {&one, &four}) {
    ChunkOptions opt{64 * 1024, 3, pool};
    for (const Bytes* p : {&zeros, &noisy}) {
      Bytes lz4 = compress_parallel(*p, opt);
      auto zstd = zstd_chunked(*p, opt);
      ASSERT_TRUE(zstd.has_value());
      for (const Bytes* c : {&lz4, &*zstd}) {
        EXPECT_LE(c->capacity(), 2 * c->size()) << pool->concurrency() << " threads";
        auto back = decompress(c == &lz4 ? *c : cat({Bytes(kZstdTag.begin(), kZstdTag.end()), *c}), kAnySize, *pool);
        ASSERT_TRUE(back.ok());
        EXPECT_TRUE(back.value() == *p);
      }
    }
  }
}

// The single form is written in place behind whatever the vector holds.
TEST(ChunkedOutput, SingleFormAppendsBehindExistingBytes) {
  const Bytes head = {1, 2, 3};
  const Bytes body = bytes_of("abcabcabcabcabcabcabcabc");
  Bytes out = head;
  append_lz4_single(body, out);
  ASSERT_GT(out.size(), head.size() + 4);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin()));
  auto back = decompress_compressed(ByteView(out).subspan(head.size()), kAnySize);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), body);
}

}  // namespace
}  // namespace molvex::compression
