// Which thread a woken task resumes on when its waker runs on a thread of the same
// multi-threaded loop: the waker's own thread, once the waker's handler has returned,
// rather than an idle sibling signalled to take it; but a lock handed on goes to any free
// thread at once.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "async/asyncutil/channel.hpp"
#include "async/asyncutil/mutex.hpp"
#include "asyncutil/run_util.hpp"

namespace asio = boost::asio;
namespace async = molvex::async;

namespace {

constexpr int kRounds = 2000;
constexpr size_t kLoopThreads = 4;

long voluntary_switches_of_this_thread() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

// Two tasks pass a token back and forth kRounds times over two channels, on a loop run by
// four threads. Returns how often the loop's threads went to sleep meanwhile: a hand-off
// that signals an idle sibling costs a sleep (the sibling's, or the waker's once the
// sibling took its work), a hand-off kept on the waking thread costs none.
long loop_sleeps(bool on_strand) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto [go_tx, go_rx] = async::channel<int>();
  auto [to_b, b_rx] = async::channel<int>();
  auto [to_a, a_rx] = async::channel<int>();
  std::atomic<int> rounds = 0;

  auto a = [&, to_b = to_b, a_rx = std::move(a_rx), go_rx = std::move(go_rx)]() mutable -> asio::awaitable<void> {
    // Started from outside the loop, as a message from a peer would start it.
    if (!co_await go_rx.recv()) co_return;
    for (int i = 0; i < kRounds; ++i) {
      to_b.send(i);
      if (!co_await a_rx.recv()) co_return;
      ++rounds;
    }
  };
  auto b = [&, to_a = to_a, b_rx = std::move(b_rx)]() mutable -> asio::awaitable<void> {
    while (auto got = co_await b_rx.recv()) to_a.send(*got);
  };
  auto strand = asio::make_strand(io);
  if (on_strand) {
    asio::co_spawn(strand, b(), asio::detached);
    asio::co_spawn(strand, a(), asio::detached);
  } else {
    asio::co_spawn(io, b(), asio::detached);
    asio::co_spawn(io, a(), asio::detached);
  }
  std::atomic<size_t> parked_threads = 0;
  std::atomic<bool> measuring = false;
  std::atomic<long> sleeps = 0;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kLoopThreads; ++i)
    threads.emplace_back([&] {
      io.poll();  // both tasks reach their first wait
      ++parked_threads;
      while (!measuring) std::this_thread::yield();
      const long before = voluntary_switches_of_this_thread();
      io.run_one();  // the start token, then the whole exchange if it stays here
      while (rounds < kRounds) io.run_one();
      sleeps += voluntary_switches_of_this_thread() - before;
      io.run();
    });
  while (parked_threads < kLoopThreads) std::this_thread::yield();
  measuring = true;
  // Lets every loop thread go idle before the first hand-off.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  go_tx.send(1);
  while (rounds < kRounds) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  to_b.close();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  EXPECT_EQ(rounds, kRounds);
  return sleeps;
}

TEST(WakeHandOff, AWakeFromTheWaitersOwnLoopRunsItOnTheWakingThreadWithoutSleeping) {
  for (bool on_strand : {false, true}) {
    SCOPED_TRACE(on_strand ? "tasks on one strand" : "tasks on the bare loop");
    // Signalling an idle sibling per hand-off costs hundreds of sleeps over these 4000
    // hand-offs (the waker often takes its work back before the sibling is up, and the
    // sibling goes back to sleep). Kept on the waking thread, the exchange costs the
    // threads' first sleeps and a few stray ones.
    EXPECT_LT(loop_sleeps(on_strand), 50);
  }
}

// A task hands a lock on and then blocks its loop thread (as a landing does in the
// deserialiser, waiting for the interpreter). The lock's next owner runs on another thread
// meanwhile instead of waiting for the blocked handler to return.
TEST(WakeHandOff, ALockHandedOnRunsItsNextOwnerWhileTheFormerBlocksItsThread) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  async::AsyncMutex lock;
  std::atomic<bool> held_first = false, resumed = false, waker_saw_it = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (!held_first) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        auto held = co_await lock.lock();
        resumed = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        {
          auto held = co_await lock.lock();
          held_first = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the other task queues
        }
        waker_saw_it = molvex::testing::eventually([&] { return resumed.load(); });
      },
      asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  EXPECT_TRUE(molvex::testing::eventually([&] { return resumed.load(); }));
  work.reset();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(waker_saw_it) << "the next owner ran only once the former's thread was free again";
}

}  // namespace
