#include "async/asyncutil/run_on.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace async = molvex::async;

using Strand = asio::strand<asio::thread_pool::executor_type>;

void wait_finished(const async::TaskHandle& h) {
  while (!h.finished()) std::this_thread::yield();
}

// A cancellation that reaches a coroutine while the task it awaits is ending on another
// strand: whichever wins, the coroutine ends once and nothing touches the task's state after
// it went (a use after free here crashed TLS connections as they closed; the sanitizers see
// it at once).
TEST(RunOn, CancellationRacingTheTasksEndEndsTheCallerOnce) {
  asio::thread_pool pool(4);
  const Strand task_strand = asio::make_strand(pool.get_executor());
  constexpr int kRounds = 2000;
  std::atomic<int> ended{0}, completed{0}, aborted{0};
  for (int i = 0; i < kRounds; ++i) {
    auto task = [](Strand ex, int yields) -> asio::awaitable<int> {
      for (int k = 0; k < yields; ++k) co_await asio::post(ex, asio::use_awaitable);
      co_return 7;
    };
    auto caller = [&, task](int yields) -> asio::awaitable<void> {
      try {
        const int v = co_await async::run_on(task_strand, task(task_strand, yields));
        if (v == 7) ++completed;
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) ++aborted;
      }
      ++ended;
    };
    async::TaskHandle h = async::spawn(asio::make_strand(pool.get_executor()), caller(i % 4));
    for (int spin = 0; spin < i % 64; ++spin) std::this_thread::yield();
    h.cancel();
    wait_finished(h);
  }
  pool.join();
  EXPECT_EQ(ended.load(), kRounds);
  EXPECT_EQ(completed.load() + aborted.load(), kRounds);
}

// A task that would wait for an hour ends when its caller is cancelled.
TEST(RunOn, CancellingTheCallerEndsAWaitingTask) {
  asio::thread_pool pool(2);
  const Strand task_strand = asio::make_strand(pool.get_executor());
  std::atomic<bool> started{false}, aborted{false};
  auto task = [&]() -> asio::awaitable<int> {
    asio::steady_timer t(task_strand, std::chrono::hours(1));
    started = true;
    co_await t.async_wait(asio::use_awaitable);
    co_return 1;
  };
  auto caller = [&]() -> asio::awaitable<void> {
    try {
      (void)co_await async::run_on(task_strand, task());
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
  };
  async::TaskHandle h = async::spawn(asio::make_strand(pool.get_executor()), caller());
  while (!started) std::this_thread::yield();
  h.cancel();
  wait_finished(h);
  EXPECT_TRUE(aborted.load());
  pool.join();
}

}  // namespace
