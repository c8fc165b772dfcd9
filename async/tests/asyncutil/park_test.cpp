// Waits that are still parked when the event loop they were parked on goes away, and the
// loop a parked wait keeps running until its wake-up comes.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "async/asyncutil/channel.hpp"
#include "async/asyncutil/mutex.hpp"
#include "async/asyncutil/park.hpp"

namespace asio = boost::asio;
namespace async = molvex::async;

namespace {

// Sets its flag when the coroutine frame holding it is destroyed.
struct OnUnwind {
  std::atomic<bool>& flag;
  ~OnUnwind() { flag = true; }
};

// A task parked on a bare wake-up slot or in a receive is all the loop has left to do, yet the
// loop must neither run out of work (a run() would return and the wake-up would find nobody
// to resume it) nor lose the wake-up that comes from another thread; on the loop's own
// executor and on a strand of it.
TEST(ParkedWait, KeepsItsLoopRunningUntilAWakeFromAnotherThreadResumesIt) {
  for (bool on_strand : {false, true}) {
    for (bool in_receive : {false, true}) {
      SCOPED_TRACE(std::string(on_strand ? "strand" : "loop") + (in_receive ? ", receive" : ", slot"));
      asio::io_context io;
      async::Parker p;
      auto [tx, rx] = async::channel<int>();
      std::atomic<int> got = -1;
      auto waiter = [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        if (in_receive) {
          if (auto v = co_await rx.recv()) got = *v;
        } else {
          co_await p.wait();
          got = 0;
        }
      };
      if (on_strand) asio::co_spawn(asio::make_strand(io), waiter(), asio::detached);
      else asio::co_spawn(io, waiter(), asio::detached);
      io.poll();  // runs until the wait is parked
      ASSERT_EQ(got, -1);
      EXPECT_FALSE(io.stopped()) << "the loop ran out of work with a task parked on it";
      std::thread([&] { in_receive ? (void)tx.send(7) : (void)p.wake(); }).join();
      io.run();  // returns once the resumed task has ended
      EXPECT_EQ(got, in_receive ? 7 : 0);
    }
  }
}

TEST(ParkedOnAGoneContext, IsUnwoundWithTheContextAndALaterWakeFromAnotherThreadTouchesNothing) {
  async::Parker p;
  std::atomic<bool> resumed = false, unwound = false;
  {
    asio::io_context io;
    auto waiter = [&]() -> asio::awaitable<void> {
      OnUnwind guard{unwound};
      co_await p.wait();
      resumed = true;
    };
    asio::co_spawn(io, waiter(), asio::detached);
    io.poll();  // runs until the wait is parked
    ASSERT_FALSE(unwound);
  }
  // The context's end unwound the waiter (nothing of it is left to leak or to resume).
  EXPECT_TRUE(unwound);
  bool handed_over = true;
  std::thread([&] { handed_over = p.wake(); }).join();
  // The waiter is gone: whoever hands something over with the wake-up must pass it on.
  EXPECT_FALSE(handed_over);
  EXPECT_FALSE(resumed);
}

TEST(ParkedOnAGoneContext, AStoppedContextsReceiveEndsWithItAndTheSenderClosesAfterwards) {
  // An IO thread that stops its loop while a receive is parked, then drops the loop; the
  // channel's owner closes it later from its own thread.
  auto [tx, rx] = async::channel<int>();
  std::atomic<bool> got_item = false, unwound = false;
  {
    asio::io_context io;
    auto receiver = [&]() -> asio::awaitable<void> {
      OnUnwind guard{unwound};
      auto v = co_await rx.recv();
      got_item = v.has_value();
    };
    asio::co_spawn(io, receiver(), asio::detached);
    io.poll();
    io.stop();
  }
  EXPECT_TRUE(unwound);
  std::thread([&] {
    EXPECT_TRUE(tx.send(7));  // the receiver object itself is still there
    tx.close();
  }).join();
  EXPECT_FALSE(got_item);
}

TEST(ParkedOnAGoneContext, ALockWaiterLeavesTheQueueSoTheLockStaysUsable) {
  async::AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  {
    asio::io_context io;
    auto locker = [&]() -> asio::awaitable<void> { auto g = co_await m.lock(); };
    asio::co_spawn(io, locker(), asio::detached);
    io.poll();
  }
  std::thread([&] { held->unlock(); }).join();
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock());
}

TEST(ParkedOnAGoneContext, AWakeRacingTheContextsEndEitherQueuesTheResumeOrFindsNothing) {
  // The wake lands before, during or after the context's end; every round the waiter is
  // unwound exactly once and never resumed (the loop is not run again after it parks).
  for (int round = 0; round < 300; ++round) {
    async::Parker p;
    std::atomic<bool> resumed = false, unwound = false;
    std::optional<std::thread> waker;
    {
      asio::io_context io;
      auto waiter = [&]() -> asio::awaitable<void> {
        OnUnwind guard{unwound};
        co_await p.wait();
        resumed = true;
      };
      asio::co_spawn(io, waiter(), asio::detached);
      io.poll();
      waker.emplace([&] { p.wake(); });
    }
    waker->join();
    ASSERT_TRUE(unwound) << "round " << round;
    ASSERT_FALSE(resumed) << "round " << round;
  }
}

}  // namespace
