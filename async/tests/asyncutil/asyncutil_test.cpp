#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async/asyncutil/blocking.hpp"
#include "async/asyncutil/cancel.hpp"
#include "async/asyncutil/channel.hpp"
#include "async/asyncutil/manual_clock.hpp"
#include "async/asyncutil/mutex.hpp"
#include "async/asyncutil/notify.hpp"
#include "async/asyncutil/time.hpp"
#include "asyncutil/run_util.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using molvex::testing::run;
using molvex::testing::run_on;
namespace async = molvex::async;

namespace {

asio::awaitable<void> yield_now() {
  asio::steady_timer t(co_await asio::this_coro::executor, 0ms);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(Channel, ProducersOnOtherThreadsKeepTheirOrderAndNothingIsLost) {
  auto [tx, rx] = async::channel<std::pair<int, int>>();
  constexpr int kThreads = 4, kPer = 5000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([tx = tx, t] {
      for (int i = 0; i < kPer; ++i) ASSERT_TRUE(tx.send({t, i}));
    });
  }
  tx.reset();  // the producers' copies keep the queue open until they end
  auto got = run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kThreads, 0);
    while (auto item = co_await rx.recv()) {
      EXPECT_EQ(item->second, next[item->first]) << "producer " << item->first << " out of order";
      next[item->first] = item->second + 1;
    }
    co_return next;
  }());
  for (auto& t : producers) t.join();
  EXPECT_EQ(got, std::vector<int>(kThreads, kPer));
}

TEST(Channel, ClosingDrainsFirstAndADroppedReceiverRefusesSends) {
  {
    auto [tx, rx] = async::channel<int>();
    tx.send(1);
    tx.send(2);
    tx.close();
    EXPECT_FALSE(tx.send(3));
    auto got = run([&]() -> asio::awaitable<std::vector<int>> {
      std::vector<int> v;
      while (auto i = co_await rx.recv()) v.push_back(*i);
      co_return v;
    }());
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
  }
  {
    auto [tx, rx] = async::channel<std::string>();
    EXPECT_FALSE(tx.is_closed());
    rx.reset();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send("lost"));
  }
}

TEST(Channel, ReceiverWaitingOnAnotherThreadIsWokenByTheLastSenderLeaving) {
  auto [tx, rx] = async::channel<int>();
  std::thread closer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.reset();
  });
  auto got = run(rx.recv());
  closer.join();
  EXPECT_FALSE(got.has_value());
}

TEST(Channel, ABatchSentAtOnceIsAllThereWhenTheReceiverOnAnotherThreadWakes) {
  // Queued one by one, a long batch would let a receiver woken by its first item run while
  // the rest are still being queued.
  constexpr int kItems = 20000;
  auto [tx, rx] = async::channel<int>();
  std::atomic<bool> parked = false;
  std::thread sender([&, tx = tx] {
    while (!parked) std::this_thread::yield();
    std::this_thread::sleep_for(5ms);  // the receive is asleep by now, not about to check
    std::vector<int> batch(kItems);
    std::iota(batch.begin(), batch.end(), 0);
    EXPECT_TRUE(tx.send_all(batch));
    EXPECT_TRUE(batch.empty());
  });
  auto seen_at_wake = run([&]() -> asio::awaitable<size_t> {
    parked = true;
    auto first = co_await rx.recv();
    EXPECT_EQ(first, 0);
    co_return rx.size() + 1;
  }());
  sender.join();
  EXPECT_EQ(seen_at_wake, static_cast<size_t>(kItems));
  std::vector<int> rest;
  std::optional<int> v;
  while (rx.try_recv(v) == async::TryRecv::Item) rest.push_back(*std::exchange(v, std::nullopt));
  ASSERT_EQ(rest.size(), static_cast<size_t>(kItems - 1));
  EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end()));
}

TEST(Channel, BoundedSendWaitsForRoom) {
  auto [tx, rx] = async::channel<int>(2);
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  EXPECT_FALSE(tx.send(3)) << "a full bounded queue refuses a non-waiting send";
  auto order = run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    auto ex = co_await asio::this_coro::executor;
    std::atomic<bool> sent{false};
    auto sender = [&]() -> asio::awaitable<void> {
      co_await tx.async_send(3);
      sent = true;
    };
    asio::co_spawn(ex, sender(), asio::detached);
    co_await yield_now();
    co_await yield_now();
    EXPECT_FALSE(sent.load());
    seen.push_back(*co_await rx.recv());
    while (!sent.load()) co_await yield_now();
    seen.push_back(*co_await rx.recv());
    seen.push_back(*co_await rx.recv());
    co_return seen;
  }());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// How many handlers the loop runs once one slot of a full bounded queue is freed, with
// `waiting` senders parked on it; the senders are admitted in the order they came.
std::vector<size_t> handlers_per_freed_slot(int waiting, std::vector<int>& admitted) {
  asio::io_context io;
  auto [tx, rx] = async::channel<int>(1);
  EXPECT_TRUE(tx.send(-1));
  auto sender = [&, tx = tx](int i) -> asio::awaitable<void> {
    if (co_await tx.async_send(i)) admitted.push_back(i);
  };
  for (int i = 0; i < waiting; ++i) {
    asio::co_spawn(io, sender(i), asio::detached);
    io.poll();  // parks each sender before the next one comes
  }
  std::vector<size_t> counts;
  std::optional<int> item;
  for (int i = 0; i < waiting; ++i) {
    EXPECT_EQ(rx.try_recv(item), async::TryRecv::Item);
    counts.push_back(io.poll());
    EXPECT_EQ(rx.size(), 1u) << "one freed slot, one sender admitted";
  }
  return counts;
}

TEST(Channel, EachFreedSlotWakesOneWaitingSenderInArrivalOrder) {
  std::vector<int> few_admitted, many_admitted;
  auto few = handlers_per_freed_slot(2, few_admitted);
  auto many = handlers_per_freed_slot(200, many_admitted);
  EXPECT_EQ(few_admitted, (std::vector<int>{0, 1}));
  std::vector<int> in_order(200);
  std::iota(in_order.begin(), in_order.end(), 0);
  EXPECT_EQ(many_admitted, in_order);
  // The work done per freed slot does not grow with the number of senders waiting.
  EXPECT_EQ(many, std::vector<size_t>(many.size(), few.front()));
}

// A batch handed over at once: in order, one wake-up of a parked receiver, and nothing
// queued when it cannot all go.
TEST(Channel, SendAllQueuesInOrderWithOneWakeUpOrNothing) {
  asio::io_context io;
  auto [tx, rx] = async::channel<int>();
  std::vector<int> got;
  int wakes = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) {
      ++wakes;
      got.push_back(*v);
      rx.try_recv_many(got, 100);
    }
  }, asio::detached);
  io.poll();  // the receiver parks
  std::vector<int> batch{1, 2, 3};
  EXPECT_TRUE(tx.send_all(batch));
  EXPECT_TRUE(batch.empty());
  io.poll();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(wakes, 1);

  auto [btx, brx] = async::channel<int>(3);
  EXPECT_TRUE(btx.send(0));
  std::vector<int> too_many{1, 2, 3};
  EXPECT_FALSE(btx.send_all(too_many)) << "no room for all three";
  EXPECT_EQ(too_many, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(brx.size(), 1u);
  brx.close();
  std::vector<int> late{4};
  EXPECT_FALSE(btx.send_all(late));
  EXPECT_EQ(late, (std::vector<int>{4}));
  tx.close();
  io.run();
}

TEST(Channel, TryRecvManyTakesAtMostMaxAndAdmitsOneWaitingSenderPerFreedSlot) {
  asio::io_context io;
  auto [tx, rx] = async::channel<int>(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tx.send(i));
  std::vector<int> admitted;
  for (int i : {10, 11, 12}) {
    asio::co_spawn(io, [&, i, tx = tx]() -> asio::awaitable<void> {
      if (co_await tx.async_send(i)) admitted.push_back(i);
    }, asio::detached);
    io.poll();  // parks each sender in turn
  }
  std::vector<int> out;
  EXPECT_EQ(rx.try_recv_many(out, 2), 2u);
  EXPECT_EQ(out, (std::vector<int>{0, 1}));
  io.poll();
  EXPECT_EQ(admitted, (std::vector<int>{10, 11}));
  EXPECT_EQ(rx.try_recv_many(out, 10), 3u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 10, 11}));
  io.poll();
  EXPECT_EQ(admitted, (std::vector<int>{10, 11, 12}));
  EXPECT_EQ(rx.try_recv_many(out, 0), 0u);
  EXPECT_EQ(rx.size(), 1u);
}

TEST(Channel, AFreedSlotSkipsASenderThatGaveUpAndSurvivesOneWhoseLoopEnded) {
  auto [tx, rx] = async::channel<int>(1);
  ASSERT_TRUE(tx.send(0));
  asio::io_context io;
  auto send = [tx = tx](int i) -> asio::awaitable<void> { co_await tx.async_send(i); };
  // 1 gives up while it waits; 2 is woken for the freed slot, but its loop ends before it
  // runs; 3 must get the slot all the same.
  auto gives_up = async::spawn(io.get_executor(), send(1));
  io.poll();
  std::optional<asio::io_context> ending(std::in_place);
  asio::co_spawn(*ending, send(2), asio::detached);
  ending->poll();
  asio::co_spawn(io, send(3), asio::detached);
  io.poll();
  gives_up.cancel();
  io.poll();
  ASSERT_TRUE(gives_up.finished());
  std::optional<int> item;
  ASSERT_EQ(rx.try_recv(item), async::TryRecv::Item);
  ending.reset();
  io.poll();
  item.reset();
  ASSERT_EQ(rx.try_recv(item), async::TryRecv::Item);
  EXPECT_EQ(item, 3);
}

TEST(Channel, BoundedQueueFedFromOtherThreadsLosesNoWakeUp) {
  auto [tx, rx] = async::channel<std::pair<int, int>>(2);
  constexpr int kThreads = 4, kSenders = 50, kPer = 40;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([tx = tx, t] {
      // Many senders of one thread wait at once; each keeps its own items in order.
      asio::io_context io;
      auto sender = [&](int s) -> asio::awaitable<void> {
        for (int i = 0; i < kPer; ++i) EXPECT_TRUE(co_await tx.async_send({t * kSenders + s, i}));
      };
      for (int s = 0; s < kSenders; ++s) asio::co_spawn(io, sender(s), asio::detached);
      io.run();
    });
  }
  tx.reset();
  auto got = run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kThreads * kSenders, 0);
    while (auto item = co_await rx.recv()) {
      EXPECT_EQ(item->second, next[item->first]) << "sender " << item->first << " out of order";
      next[item->first] = item->second + 1;
    }
    co_return next;
  }());
  for (auto& t : producers) t.join();
  EXPECT_EQ(got, std::vector<int>(kThreads * kSenders, kPer));
}

TEST(Channel, CancelledReceiveLosesNoItem) {
  auto [tx, rx] = async::channel<int>();
  auto got = run([&]() -> asio::awaitable<std::optional<int>> {
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    auto r = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u) << "the timer should have won";
    tx.send(42);
    co_return co_await rx.recv();
  }());
  EXPECT_EQ(got, 42);
}

TEST(OneShot, DeliversAndNoticesEitherSideGoing) {
  {
    auto [tx, rx] = async::oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("reply")); });
    EXPECT_EQ(run(rx.recv()), "reply");
    t.join();
  }
  {
    auto [tx, rx] = async::oneshot<int>();
    std::thread t([tx = std::move(tx)]() mutable { std::this_thread::sleep_for(10ms); });
    EXPECT_EQ(run(rx.recv()), std::nullopt) << "a dropped sender must end the wait";
    t.join();
  }
  {
    auto [tx, rx] = async::oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrderAndCancelledOnesAreSkipped) {
  asio::io_context io;
  async::AsyncMutex m;
  std::vector<int> order;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::vector<async::TaskHandle> tasks;
  // Coroutine lambdas are kept in named variables: a temporary closure would be gone
  // before the coroutine it started runs.
  auto locker = [&](int i) -> asio::awaitable<void> {
    auto g = co_await m.lock();
    order.push_back(i);
    co_await yield_now();
  };
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(async::spawn(io.get_executor(), locker(i)));
    io.poll();  // queue each waiter before the next one arrives
  }
  tasks[1].cancel();
  io.poll();
  EXPECT_TRUE(tasks[1].finished());
  held->unlock();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, LockHandedToACancelledWaiterIsPassedOn) {
  // The waiter is cancelled in the same run of the loop in which the lock is handed to it.
  for (int round = 0; round < 200; ++round) {
    asio::io_context io;
    async::AsyncMutex m;
    auto held = m.try_lock();
    bool second_ran = false;
    auto take = [&]() -> asio::awaitable<void> { auto g = co_await m.lock(); };
    auto take_and_mark = [&]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      second_ran = true;
    };
    auto first = async::spawn(io.get_executor(), take());
    async::spawn(io.get_executor(), take_and_mark());
    io.poll();
    if (round % 2) {
      held->unlock();
      first.cancel();
    } else {
      first.cancel();
      held->unlock();
    }
    io.run();
    ASSERT_TRUE(second_ran) << "round " << round;
    ASSERT_FALSE(m.is_locked());
  }
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  async::AsyncMutex m;
  long counter = 0;  // deliberately not atomic: the mutex is what protects it
  constexpr int kThreads = 4, kIters = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      run([&]() -> asio::awaitable<void> {
        for (int i = 0; i < kIters; ++i) {
          auto g = co_await m.lock();
          long v = counter;
          if (i % 64 == 0) co_await yield_now();
          counter = v + 1;
        }
      }());
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, kThreads * kIters);
}

TEST(Notify, WakesRegisteredTicketsEvenBeforeTheyWaitButNotLaterOnes) {
  async::Notify n;
  auto early = n.subscribe();
  n.notify_all();
  auto late = n.subscribe();
  EXPECT_TRUE(early.notified());
  EXPECT_FALSE(late.notified());
  run(early.wait());  // completes although the notification came first
  auto late_won = run([&]() -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    auto r = co_await (late.wait() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
  }());
  EXPECT_FALSE(late_won);
  EXPECT_EQ(n.waiter_count(), 1u);
  { auto dropped = n.subscribe(); }
  EXPECT_EQ(n.waiter_count(), 1u) << "a destroyed ticket withdraws its registration";
}

TEST(BlockingPool, RunsOffThreadReportsFailuresAndCallsTheStartHook) {
  std::atomic<int> started{0};
  {
    async::BlockingPool pool(3, [&] { started++; });
    auto caller = std::this_thread::get_id();
    auto other = run(async::run_blocking(pool, [&] { return std::this_thread::get_id() != caller; }));
    EXPECT_TRUE(other);
    try {
      run(async::run_blocking(pool, []() -> int { throw std::runtime_error("disk on fire"); }));
      FAIL() << "expected BlockingTaskError";
    } catch (const async::BlockingTaskError& e) {
      EXPECT_STREQ(e.what(), "disk on fire");
    }
  }  // joined: every thread has run its start hook, however slowly it started
  EXPECT_EQ(started.load(), 3);
}

// Each runtime has a pool of its own, whose threads start only as jobs need them and are
// joined, after the queued jobs have run, when the runtime ends.
TEST(BlockingPool, EachRuntimeOwnsAPoolStartedOnDemandAndJoinedWithIt) {
  std::atomic<int> ran{0};
  {
    asio::io_context a, b;
    async::BlockingPool& pa = async::blocking_pool_of(a);
    EXPECT_EQ(&pa, &async::blocking_pool_of(a.get_executor()));
    EXPECT_NE(&pa, &async::blocking_pool_of(b));
    EXPECT_EQ(pa.started(), 0u) << "an idle runtime holds no blocking thread";
    EXPECT_FALSE(async::install_blocking_pool(a, 2, {}, "late")) << "the runtime already has its pool";

    // The one-argument form runs on the pool of the awaiting coroutine's runtime.
    auto* current = run_on(a, async::run_blocking([] { return async::BlockingPool::current(); }));
    EXPECT_EQ(current, &pa);
    EXPECT_EQ(pa.started(), 1u);
    EXPECT_EQ(async::BlockingPool::current(), nullptr) << "this thread works for no pool";

    // Jobs still queued when the runtime ends are run, then the threads are joined.
    for (int i = 0; i < 20; ++i)
      pa.post(std::packaged_task<void()>([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ran++;
      }));
    EXPECT_LE(pa.started(), pa.size());
  }
  EXPECT_EQ(ran.load(), 20);

  asio::io_context c;
  ASSERT_TRUE(async::install_blocking_pool(c, 1, {}, "mvx-test-blk", async::BlockingPool::Start::Eager));
  async::BlockingPool& pc = async::blocking_pool_of(c);
  EXPECT_EQ(pc.started(), 1u);
  async::shutdown_blocking_pool(c);
  EXPECT_FALSE(pc.post(std::packaged_task<void()>([] {}))) << "a pool that was shut down refuses jobs";
  try {
    run_on(c, async::run_blocking([] { return 1; }));
    FAIL() << "expected BlockingTaskError";
  } catch (const async::BlockingTaskError& e) {
    EXPECT_STREQ(e.what(), "blocking pool is shut down");
  }
}

TEST(Cancellation, RunsScopeGuardsOfTheCancelledTask) {
  asio::io_context io;
  auto [tx, rx] = async::channel<int>();
  bool guard_ran = false, reached_end = false;
  auto body = [&]() -> asio::awaitable<void> {
    auto g = async::on_scope_exit([&] { guard_ran = true; });
    co_await rx.recv();  // never gets an item
    reached_end = true;
  };
  auto task = async::spawn(io.get_executor(), body());
  io.poll();
  EXPECT_FALSE(task.finished());
  std::thread canceller([&] { task.cancel(); });
  canceller.join();
  io.run();
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(guard_ran);
  EXPECT_FALSE(reached_end);
}

TEST(Cancellation, JoinWaitsForTheEnd) {
  asio::io_context io;
  auto task = async::spawn(io.get_executor(), async::sleep_for(5ms));
  run_on(io, task.join());
  EXPECT_TRUE(task.finished());
}

// An io_context run by several threads: each task keeps waiting and waking (every wait
// connects a handler to the task's cancellation slot, every wake disconnects it) while
// another thread cancels it. A cancel that reached the slot while the task was between two
// waits on another thread emitted into a handler being torn down, and crashed the process.
TEST(Cancellation, TasksOnAContextRunByManyThreadsCanBeCancelledWhileTheyRun) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i) runners.emplace_back([&] { io.run(); });
  constexpr int kTasks = 400;
  std::atomic<int> unwound{0}, started{0};
  auto body = [&]() -> asio::awaitable<void> {
    auto g = async::on_scope_exit([&] { ++unwound; });
    ++started;
    for (;;) co_await yield_now();
  };
  std::vector<async::TaskHandle> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(async::spawn(io.get_executor(), body()));
  while (started.load() < kTasks) std::this_thread::yield();
  std::vector<std::thread> cancellers;
  for (int c = 0; c < 4; ++c)
    cancellers.emplace_back([&, c] {
      for (int i = c; i < kTasks; i += 4) tasks[i].cancel();
    });
  for (auto& t : cancellers) t.join();
  for (auto& t : tasks) asio::co_spawn(io, t.join(), asio::use_future).get();
  work.reset();
  for (auto& t : runners) t.join();
  EXPECT_EQ(unwound.load(), kTasks);
  for (auto& t : tasks) EXPECT_TRUE(t.finished());
}

// Ticks once, stalls for `stall` (busy elsewhere), then ticks `after` more times; the clock
// moves in 10 ms steps only while everything waits. Returns the clock's time at each tick.
std::vector<std::chrono::milliseconds> tick_times(async::Interval::Missed mode, std::chrono::milliseconds stall,
                                                  int after) {
  asio::io_context io;
  auto clock = std::make_shared<async::ManualClock>();
  std::vector<std::chrono::milliseconds> at;
  auto since_start = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()); };
  bool done = false;
  auto consumer = [&]() -> asio::awaitable<void> {
    async::Interval iv(clock, 100ms, mode);
    co_await iv.tick();
    at.push_back(since_start());
    co_await clock->wait_until(clock->now() + stall);
    for (int i = 0; i < after; ++i) {
      co_await iv.tick();
      at.push_back(since_start());
    }
    done = true;
  };
  asio::co_spawn(io, consumer(), asio::detached);
  for (int step = 0; step < 10000 && !done; ++step) {
    io.restart();
    io.poll();
    if (!done) {
      EXPECT_EQ(clock->waiting(), 1u) << "the consumer is neither running nor waiting on the clock";
      clock->advance(10ms);
    }
  }
  EXPECT_TRUE(done);
  return at;
}

TEST(Interval, SkipDropsMissedTicksAndKeepsThePhaseWhileBurstDeliversThem) {
  using Missed = async::Interval::Missed;
  using V = std::vector<std::chrono::milliseconds>;
  struct Case {
    Missed mode;
    std::chrono::milliseconds stall;
    V expected;
  };
  const Case cases[] = {
      // Never behind: both keep the period.
      {Missed::Skip, 0ms, V{0ms, 100ms, 200ms, 300ms}},
      {Missed::Burst, 0ms, V{0ms, 100ms, 200ms, 300ms}},
      // Late by less than a period: the late tick comes at once, the next one in phase.
      {Missed::Skip, 150ms, V{0ms, 150ms, 200ms, 300ms}},
      {Missed::Burst, 150ms, V{0ms, 150ms, 200ms, 300ms}},
      // Exactly one period late.
      {Missed::Skip, 200ms, V{0ms, 200ms, 300ms, 400ms}},
      {Missed::Burst, 200ms, V{0ms, 200ms, 200ms, 300ms}},
      // Five ticks missed.
      {Missed::Skip, 550ms, V{0ms, 550ms, 600ms, 700ms, 800ms, 900ms, 1000ms}},
      {Missed::Burst, 550ms, V{0ms, 550ms, 550ms, 550ms, 550ms, 550ms, 600ms}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tick_times(c.mode, c.stall, static_cast<int>(c.expected.size()) - 1), c.expected)
        << (c.mode == Missed::Skip ? "Skip" : "Burst") << " after a stall of " << c.stall.count() << " ms";
  }
}

TEST(PollUntil, StopsAtTheFirstCheckThatHoldsAndGivesUpAfterItsSleeps) {
  struct Case {
    int holds_from;  // the check (counted from 1) from which the condition holds; 0: never
    size_t sleeps;
    bool result;
    int checks;
  };
  const Case cases[] = {
      {1, 5, true, 1},   // already true: no sleep
      {3, 5, true, 3},   // true on the third check
      {6, 5, true, 6},   // true on the check after the last sleep
      {0, 5, false, 6},  // never: one check before each sleep and one after the last
      {0, 0, false, 1},  // no sleep allowed: one check
  };
  for (const auto& c : cases) {
    int checks = 0;
    auto done = [&] { return ++checks >= c.holds_from && c.holds_from > 0; };
    EXPECT_EQ(run(async::poll_until(done, 0ms, c.sleeps)), c.result) << c.holds_from << "/" << c.sleeps;
    EXPECT_EQ(checks, c.checks) << c.holds_from << "/" << c.sleeps;
  }
}

TEST(Interval, CancelledTickLeavesTheScheduleAlone) {
  asio::io_context io;
  auto clock = std::make_shared<async::ManualClock>();
  async::Interval iv(clock, 100ms);
  run_on(io, iv.tick());
  auto waiting = async::spawn(io.get_executor(), iv.tick());
  io.restart();
  io.poll();
  ASSERT_EQ(clock->waiting(), 1u);
  waiting.cancel();
  io.restart();
  io.run();
  EXPECT_TRUE(waiting.finished());
  EXPECT_EQ(clock->waiting(), 0u);
  clock->advance(100ms);
  bool ticked = false;
  auto next = [&]() -> asio::awaitable<void> {
    co_await iv.tick();
    ticked = true;
  };
  asio::co_spawn(io, next(), asio::detached);
  io.restart();
  io.poll();
  EXPECT_TRUE(ticked) << "the tick due at 100 ms is still due";
}

}  // namespace

#include "async/asyncutil/blocking_channel.hpp"
#include "async/asyncutil/once_cell.hpp"

namespace {

TEST(BlockingChannel, EachItemGoesToExactlyOneConsumerAndTheyEndWhenSendersGo) {
  auto [tx, rx] = async::blocking_channel<int>();
  constexpr int kItems = 20000, kConsumers = 4;
  std::vector<std::vector<int>> got(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c)
    consumers.emplace_back([rx = rx, &mine = got[c]]() mutable {
      while (auto v = rx.recv()) mine.push_back(*v);
    });
  rx.reset();
  std::thread producer([tx = tx] {
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx.send(i));
  });
  producer.join();
  tx.reset();  // the last sender: every consumer drains and ends
  for (auto& t : consumers) t.join();
  std::vector<int> all;
  for (auto& g : got) {
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end())) << "one consumer sees the queue's order";
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(all[i], i);
}

TEST(BlockingChannel, SendsFailOnceEveryReceiverIsGone) {
  auto [tx, rx] = async::blocking_channel<std::string>();
  auto rx2 = rx;
  EXPECT_TRUE(tx.send("a"));
  rx.reset();
  EXPECT_TRUE(tx.send("b")) << "one receiver is left";
  EXPECT_EQ(rx2.size(), 2u);
  rx2.reset();
  EXPECT_FALSE(tx.send("c"));
}

// A receiver that has just taken an item looks for the next instead of blocking at once;
// what ends that look is an item or the last sender going, since the bound here never passes.
// The test only reads the limit's count, so it never takes a place the receiver wants.
TEST(BlockingChannel, AReceiverLooksAfterAnItemUntilTheNextComesOrTheSendersGo) {
  async::LookLimit limit(4, std::chrono::hours(1));  // one place; no look ends as stalled
  ASSERT_EQ(limit.places(), 1u);
  auto [tx, rx] = async::blocking_channel<int>(limit, std::chrono::hours(1));
  std::atomic<int> got = 0;
  std::thread consumer([rx = std::move(rx), &got]() mutable {
    while (auto v = rx.recv()) got += *v;
  });
  ASSERT_TRUE(tx.send(1));
  EXPECT_TRUE(molvex::testing::eventually([&] { return limit.looks_begun() == 1; })) << "the receive after an item looks";
  ASSERT_TRUE(tx.send(2));
  EXPECT_TRUE(molvex::testing::eventually([&] { return got == 3; }));
  EXPECT_TRUE(molvex::testing::eventually([&] { return limit.looks_begun() == 2; })) << "and so does the one after the next item";
  tx.reset();  // ends the second look, which no bound would
  consumer.join();
  EXPECT_EQ(got, 3);
  EXPECT_EQ(limit.looks_begun(), 2u);
  EXPECT_TRUE(limit.take()) << "the look gave its place back";
}

// A receiver that has never taken an item, or whose last receive found nothing, does not look.
TEST(BlockingChannel, AnIdleReceiverBlocksWithoutLooking) {
  async::LookLimit limit(4, std::chrono::hours(1));
  auto [tx, rx] = async::blocking_channel<int>(limit, std::chrono::hours(1));
  std::thread consumer([rx = std::move(rx)]() mutable {
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.recv(), std::nullopt);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets it block; the count tells the rest
  tx.reset();
  consumer.join();
  EXPECT_EQ(limit.looks_begun(), 0u);
}

TEST(OnceCell, OneInitialiserRunsAndLaterCallersShareItsValue) {
  async::OnceCell<std::shared_ptr<int>> cell;
  int runs = 0;
  asio::io_context io;
  std::vector<std::shared_ptr<int>> seen;
  auto init = [&]() -> asio::awaitable<std::shared_ptr<int>> {
    ++runs;
    co_await yield_now();  // others arrive while this one is filling the cell
    co_return std::make_shared<int>(7);
  };
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { seen.push_back(*co_await cell.get_or_init(init)); },
                   asio::detached);
  io.run();
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1], seen[2]);
  EXPECT_FALSE(cell.set(std::make_shared<int>(8)));
  EXPECT_EQ(**cell.get(), 7);
}

TEST(OnceCell, AFailedInitialiserLeavesTheCellForTheNextCaller) {
  async::OnceCell<int> cell;
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("no");
    co_return 0;
  };
  EXPECT_THROW(run([&]() -> asio::awaitable<void> { co_await cell.get_or_init(failing); }()), std::runtime_error);
  EXPECT_EQ(cell.get(), nullptr);
  auto fine = []() -> asio::awaitable<int> { co_return 3; };
  EXPECT_EQ(run([&]() -> asio::awaitable<int> { co_return *co_await cell.get_or_init(fine); }()), 3);
}

}  // namespace
