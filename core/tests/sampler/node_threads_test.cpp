#include "core/sampler/node_threads.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace molvex {
namespace {

// Burns CPU on the calling thread until its own CPU clock has moved by `ns`.
void burn(uint64_t ns) {
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  volatile uint64_t x = 0;
  for (;;) {
    for (int i = 0; i < 10000; ++i) x = x + 1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    uint64_t d = static_cast<uint64_t>(b.tv_sec - a.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(b.tv_nsec) -
                 static_cast<uint64_t>(a.tv_nsec);
    if (d >= ns) return;
  }
}

TEST(NodeThreads, EachNodeCountsOnlyItsOwnThreadsAndKeepsEndedOnes) {
  auto busy = std::make_shared<NodeThreads>();
  auto idle = std::make_shared<NodeThreads>();
  std::thread t([&] {
    NodeThreads::join_for_life(busy);
    NodeThreads::join_for_life(idle);  // a second node is ignored
    EXPECT_EQ(NodeThreads::of_this_thread(), busy.get());
    burn(50'000'000);
  });
  std::thread u([&] { NodeThreads::join_for_life(idle); });
  t.join();
  u.join();
  EXPECT_GE(busy->cpu_ns(), 50'000'000u);   // the ended thread's time stays counted
  EXPECT_LT(idle->cpu_ns(), 25'000'000u);
  EXPECT_EQ(busy->live_threads(), 0u);
  EXPECT_EQ(NodeThreads::of_this_thread(), nullptr);
}

TEST(NodeThreads, SpansRecordedOnANodesThreadsCarryItsOrigin) {
  enable_tracing(100);
  auto one = std::make_shared<NodeThreads>();
  auto two = std::make_shared<NodeThreads>();
  ASSERT_NE(one->span_origin(), two->span_origin());
  auto record_on = [](const std::shared_ptr<NodeThreads>& node, std::string_view name) {
    std::thread([&] {
      NodeThreads::join_for_life(node);
      span_with_key(0, 0, name, TaskKey("k")).reset();
    }).join();
  };
  record_on(one, "test.one");
  record_on(two, "test.two");
  SpanFilter f;
  f.name_prefix = "test.";
  auto mine = query_spans(f, one->span_origin());
  ASSERT_EQ(mine.spans.size(), 1u);
  EXPECT_EQ(mine.spans[0].name, "test.one");
  auto theirs = query_spans(f, two->span_origin());
  ASSERT_EQ(theirs.spans.size(), 1u);
  EXPECT_EQ(theirs.spans[0].name, "test.two");
  disable_tracing();
}

TEST(NodeCpuRate, RateIsCpuOverWallBetweenReadings) {
  NodeCpuRate r(std::make_shared<NodeThreads>());
  EXPECT_EQ(r.sample_at(1'000, 1'000, 1'000), 0.0);                    // first reading: no rate
  EXPECT_DOUBLE_EQ(r.sample_at(1'501'000, 1'001'000, 1'001'000), 150.0);  // 1.5 s of CPU in 1 s
  EXPECT_EQ(r.sample_at(1'000'000, 2'001'000, 2'001'000), 0.0);          // a clock going back is no use
  EXPECT_EQ(r.sample_at(2'000'000, 2'001'000, 2'001'000), 0.0);          // no wall time passed
}

TEST(NodeCpuRate, AReaderHeldUpBetweenItsClockReadsNeverShowsAThreadAboveOneProcessor) {
  // One thread busy throughout. The first reading reads its clock at 0 but is held up until
  // 500 before it is done; the second reads at 1,000 straight away. Over the window from
  // the first reading's clock read the thread ran 1,000 ns of 1,000: 100 %, not the 200 %
  // a window from the held-up end would give.
  NodeCpuRate r(std::make_shared<NodeThreads>());
  EXPECT_EQ(r.sample_at(0, 0, 500), 0.0);
  EXPECT_DOUBLE_EQ(r.sample_at(1'000, 1'000, 1'000), 100.0);
}

}  // namespace
}  // namespace molvex
