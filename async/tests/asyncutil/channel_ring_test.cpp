// The ring under the channels, and what it buys them: items pass through a warmed channel
// without allocating, and a receiver that finds items queued neither parks nor allocates;
// the batch receive.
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
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include "async/asyncutil/cancel.hpp"
#include "async/asyncutil/channel.hpp"
#include "async/asyncutil/mutex.hpp"
#include "async/asyncutil/ring.hpp"
#include "async/asyncutil/task_set.hpp"

namespace {
thread_local size_t t_allocations = 0;
}  // namespace

// Every replaceable form but the aligned ones (left to the library, which pairs them), so
// that nothing allocated here is released by the library's own delete. The replacements
// pair malloc with free on purpose; the compiler only sees a `new` released by `free` once
// it inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++t_allocations;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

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

// A batch receive takes what is queued up to its maximum, with room reserved for exactly
// that; an empty queue makes it wait, a closed one ends it once drained.
TEST(ChannelBatchReceive, TakesUpToMaxOfWhatIsQueuedWaitsWhenEmptyAndEndsWhenDrained) {
  asio::io_context io;
  auto [tx, rx] = async::channel<int>();
  for (int i = 0; i < 5; ++i) tx.send(i);
  std::vector<std::vector<int>> batches;
  std::vector<size_t> spare_room;
  std::vector<size_t> counts;
  asio::co_spawn(io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    for (size_t max : {3, 100, 100, 100}) {
      std::vector<int> out;
      counts.push_back(co_await rx.recv_many(out, max));
      spare_room.push_back(out.capacity() - out.size());
      batches.push_back(std::move(out));
    }
  }, asio::detached);
  io.poll();
  ASSERT_EQ(batches.size(), 2u) << "the third receive waits on the empty queue";
  EXPECT_EQ(batches[0], (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(batches[1], (std::vector<int>{3, 4}));
  EXPECT_EQ(spare_room, (std::vector<size_t>{0, 0}));
  for (int i = 5; i < 8; ++i) tx.send(i);
  tx.close();
  io.run();
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(batches[2], (std::vector<int>{5, 6, 7})) << "woken once, it takes every item queued by then";
  EXPECT_TRUE(batches[3].empty());
  EXPECT_EQ(counts, (std::vector<size_t>{3, 2, 3, 0}));
}

// Each slot a batch receive frees in a full bounded queue admits one waiting sender.
TEST(ChannelBatchReceive, FreedSlotsOfAFullQueueAdmitWaitingSenders) {
  asio::io_context io;
  auto [tx, rx] = async::channel<int>(2);
  EXPECT_TRUE(tx.send(0));
  EXPECT_TRUE(tx.send(1));
  EXPECT_FALSE(tx.send(99)) << "full";
  std::vector<int> admitted;
  for (int i : {10, 11, 12}) {
    asio::co_spawn(io, [&, i, tx = tx]() -> asio::awaitable<void> {
      if (co_await tx.async_send(i)) admitted.push_back(i);
    }, asio::detached);
  }
  io.poll();
  EXPECT_TRUE(admitted.empty());
  std::vector<int> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await rx.recv_many(out, 2); }, asio::detached);
  io.poll();
  EXPECT_EQ(out, (std::vector<int>{0, 1}));
  EXPECT_EQ(admitted, (std::vector<int>{10, 11}));
  EXPECT_EQ(rx.size(), 2u);
}

// A batch receive cancelled while it waits takes nothing: what is sent afterwards goes to
// the next receive.
TEST(ChannelBatchReceive, CancelledWaitLosesNoItem) {
  asio::io_context io;
  auto [tx, rx] = async::channel<int>();
  asio::cancellation_signal cancel;
  bool ended_by_cancel = false;
  std::vector<int> lost;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await rx.recv_many(lost, 10); },
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended_by_cancel = e != nullptr; }));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(ended_by_cancel);
  tx.send(1);
  tx.send(2);
  std::vector<int> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await rx.recv_many(got, 10); }, asio::detached);
  io.restart();  // the loop ran out of work with the cancelled wait
  io.run();
  EXPECT_TRUE(lost.empty());
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

// Sends 100 items one at a time to a receiver parked on `io`, letting it take each and park
// again; checks that each arrived in order, and returns the allocations of each cycle.
std::vector<size_t> allocations_per_park(asio::io_context& io, const async::Sender<int>& tx,
                                         const std::vector<int>& got) {
  io.poll();  // parked
  std::vector<size_t> per_cycle;
  per_cycle.reserve(100);
  for (int i = 0; i < 100; ++i) {
    const size_t before = t_allocations;
    tx.send(i);
    io.poll();  // woken, takes the item, parks again
    per_cycle.push_back(t_allocations - before);
  }
  EXPECT_EQ(got.size(), 100u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i));
  return per_cycle;
}

// A receiver that parks again and again keeps one wake-up slot: once the loop's own buffers
// are warm, a park and its wake-up allocate nothing.
TEST(ChannelAllocations, RepeatedParksOfOneReceiverAllocateNothing) {
  asio::io_context io;
  auto [tx, rx] = async::channel<int>();
  std::vector<int> got;
  got.reserve(200);
  asio::co_spawn(io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
  }, asio::detached);
  const std::vector<size_t> per_cycle = allocations_per_park(io, tx, got);
  EXPECT_EQ(per_cycle.back(), 0u);
  EXPECT_EQ(per_cycle[50], 0u);
  tx.close();
  io.run();
}

// The same for a receiver that is a task of the runtime, which runs on a strand of its own (every
// service loop is one): the strand's hand-offs allocate nothing either, on a strand made for
// the task or on one shared by a group of tasks.
TEST(ChannelAllocations, RepeatedParksOfAReceiverTaskOnAStrandAllocateNothing) {
  enum class Start { Spawn, TaskSet, SpawnOnGroupStrand };
  for (Start start : {Start::Spawn, Start::TaskSet, Start::SpawnOnGroupStrand}) {
    SCOPED_TRACE(static_cast<int>(start));
    asio::io_context io;
    auto [tx, rx] = async::channel<int>();
    std::vector<int> got;
    got.reserve(200);
    auto body = [](async::Receiver<int> rx, std::vector<int>& got) -> asio::awaitable<void> {
      while (auto v = co_await rx.recv()) got.push_back(*v);
    };
    async::TaskSet set;
    async::TaskHandle handle;
    switch (start) {
      case Start::Spawn:
        handle = async::spawn(io.get_executor(), body(std::move(rx), got));
        break;
      case Start::TaskSet:
        ASSERT_TRUE(set.spawn(io.get_executor(), body(std::move(rx), got)));
        break;
      case Start::SpawnOnGroupStrand:
        handle = async::spawn(async::new_strand(io.get_executor()), body(std::move(rx), got));
        break;
    }
    const std::vector<size_t> per_cycle = allocations_per_park(io, tx, got);
    EXPECT_EQ(per_cycle.back(), 0u);
    EXPECT_EQ(per_cycle[50], 0u);
    tx.close();
    io.run();
  }
}

// The slot is kept across receives, so a wake-up taken for a wait that was cancelled can land
// on a later wait. It only makes that receive look at the queue again: items keep their order
// and none is lost or taken twice, for the single and the batch receive.
TEST(ChannelWakeUps, AStaleWakeOfACancelledWaitNeitherLosesNorRepeatsItems) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "recv_many" : "recv");
    asio::io_context io;
    auto [tx, rx] = async::channel<int>();
    std::vector<int> got;
    auto take = [&](std::vector<int>& into) -> asio::awaitable<void> {
      if (batch) {
        co_await rx.recv_many(into, 10);
      } else if (auto v = co_await rx.recv()) {
        into.push_back(*v);
      }
    };
    for (int round = 0; round < 20; ++round) {
      // A wait that parks, is cancelled, and leaves its slot behind as the queue's waiter.
      asio::cancellation_signal cancel;
      std::vector<int> lost;
      asio::co_spawn(io, take(lost), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
      io.poll();
      cancel.emit(asio::cancellation_type::terminal);
      io.restart();
      io.poll();
      ASSERT_TRUE(lost.empty());
      // The next receive parks on the same slot; the send wakes it through the stale entry.
      asio::co_spawn(io, take(got), asio::detached);
      io.restart();
      io.poll();
      tx.send(2 * round);
      tx.send(2 * round + 1);
      io.restart();
      io.poll();
      if (!batch) {
        // A single receive took one item; the next one finds the other without waiting.
        asio::co_spawn(io, take(got), asio::detached);
        io.restart();
        io.poll();
      }
    }
    std::vector<int> want;
    for (int i = 0; i < 40; ++i) want.push_back(i);
    EXPECT_EQ(got, want);
    EXPECT_EQ(rx.size(), 0u);
  }
}

}  // namespace
