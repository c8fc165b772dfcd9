// The ring under the channels, and what it buys them: items pass through a warmed channel
// without allocating, and a receiver that finds items queued neither parks nor allocates.
// Allocations are counted per thread by this test binary's operator new.
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/asyncutil/channel.hpp"
#include "async/asyncutil/mutex.hpp"
#include "async/asyncutil/ring.hpp"

namespace {
thread_local size_t t_allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace asio = boost::asio;
namespace async = molvex::async;
using async::detail::Ring;

namespace {

// Counts the live instances, so that a slot destroyed twice or never shows.
struct Tracked {
  static inline int live = 0;
  int v;
  explicit Tracked(int x) : v(x) { ++live; }
  Tracked(Tracked&& o) noexcept : v(o.v) { ++live; }
  Tracked(const Tracked&) = delete;
  ~Tracked() { --live; }
};

// A queue that allocates per item, or per block of a few items, shows up with items this big.
struct Fat {
  int n;
  char pad[600];
};

// Pushes and pops in a pattern that moves the head around the ring and grows it while
// its items wrap past the end; the items must come out in order.
TEST(Ring, KeepsOrderAcrossWrapAroundAndGrowthWhileWrapped) {
  Tracked::live = 0;
  {
    Ring<Tracked> r;
    int next_in = 0, next_out = 0;
    // (pushes, pops) per step: the head wraps at 8 slots before the ring has to grow.
    const std::vector<std::pair<int, int>> steps{{6, 5}, {6, 6}, {7, 3}, {20, 10}, {3, 18}, {40, 40}};
    for (auto [pushes, pops] : steps) {
      for (int i = 0; i < pushes; ++i) r.push_back(Tracked(next_in++));
      for (int i = 0; i < pops; ++i) {
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.front().v, next_out);
        EXPECT_EQ(r.pop_front().v, next_out);
        ++next_out;
      }
      EXPECT_EQ(r.size(), static_cast<size_t>(next_in - next_out));
      EXPECT_EQ(Tracked::live, next_in - next_out);
    }
    for (int i = 0; i < 5; ++i) r.push_back(Tracked(next_in++));
  }
  EXPECT_EQ(Tracked::live, 0) << "items still queued are destroyed with the ring";
}

TEST(Ring, KeepsSmallSlotsWhenEmptyAndFreesABurstsSlots) {
  Ring<int> r;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100; ++i) r.push_back(i);
    for (int i = 0; i < 100; ++i) r.pop_front();
  }
  EXPECT_EQ(r.capacity(), 128u) << "a queue that stays small reuses its slots";

  const size_t burst = 4 * Ring<int>::kRetainedSlots;
  for (size_t i = 0; i < burst; ++i) r.push_back(static_cast<int>(i));
  EXPECT_GE(r.capacity(), burst);
  for (size_t i = 0; i + 1 < burst; ++i) r.pop_front();
  EXPECT_GE(r.capacity(), burst) << "nothing is freed while an item is left";
  EXPECT_EQ(r.pop_front(), static_cast<int>(burst - 1));
  EXPECT_EQ(r.capacity(), 0u);
  r.push_back(7);
  EXPECT_EQ(r.pop_front(), 7);
}

TEST(Ring, MovesAndSwapsHandOverTheItems) {
  Ring<std::string> a;
  for (const char* s : {"x", "y", "z"}) a.push_back(s);
  a.pop_front();
  Ring<std::string> b(std::move(a));
  EXPECT_TRUE(a.empty());
  Ring<std::string> c;
  c.push_back("w");
  c.swap(b);
  EXPECT_EQ(b.size(), 1u);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c.pop_front(), "y");
  EXPECT_EQ(c.pop_front(), "z");
  a = std::move(b);
  EXPECT_EQ(a.pop_front(), "w");
}

// Steady traffic through a channel whose ring has grown to fit it allocates nothing, sends
// and receives of items already queued alike.
TEST(ChannelAllocations, ItemsPassAWarmedChannelWithoutAllocating) {
  asio::io_context io;
  auto [tx, rx] = async::channel<Fat>();
  std::vector<size_t> per_round;
  bool in_order = true;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<Fat> many;
    many.reserve(64);
    per_round.reserve(3);
    for (int round = 0; round < 3; ++round) {
      const size_t before = t_allocations;
      for (int i = 0; i < 64; ++i) tx.send(Fat{i, {}});
      for (int i = 0; i < 64; ++i) {
        std::optional<Fat> v = co_await rx.recv();
        in_order = in_order && v && v->n == i;
      }
      many.clear();
      for (int i = 0; i < 64; ++i) tx.send(Fat{i, {}});
      rx.try_recv_many(many, 64);
      per_round.push_back(t_allocations - before);
      in_order = in_order && many.size() == 64 && many.back().n == 63;
    }
  }, asio::detached);
  io.run();
  EXPECT_TRUE(in_order);
  ASSERT_EQ(per_round.size(), 3u);
  EXPECT_EQ(per_round[1], 0u);
  EXPECT_EQ(per_round[2], 0u);
}

// A lock nobody holds is taken without a wake-up slot.
TEST(ChannelAllocations, AFreeAsyncLockAllocatesNothing) {
  asio::io_context io;
  async::AsyncLocked<int> value(0);
  size_t spent = SIZE_MAX;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    { auto warm = co_await value.lock(); }
    const size_t before = t_allocations;
    for (int i = 0; i < 10; ++i) {
      auto v = co_await value.lock();
      ++*v;
    }
    spent = t_allocations - before;
  }, asio::detached);
  io.run();
  EXPECT_EQ(spent, 0u);
}

// A parked receiver is woken once for a run of sends, and takes what else is queued without
// parking again; each wake is one handler on its loop.
TEST(ChannelWakeUps, ARunOfSendsWakesAParkedReceiverOnce) {
  asio::io_context io;
  auto [tx, rx] = async::channel<int>();
  std::vector<int> got;
  asio::co_spawn(io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
  }, asio::detached);
  io.poll();  // the receiver parks
  for (int i = 0; i < 5; ++i) tx.send(i);
  EXPECT_EQ(io.poll(), 1u) << "one wake-up for five sends";
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(io.poll(), 0u) << "parked again, nothing posted";
  tx.send(5);
  EXPECT_EQ(io.poll(), 1u);
  EXPECT_EQ(got.back(), 5);
  tx.close();
  io.run();
}

}  // namespace
