#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async/asyncutil/cancel.hpp"
#include "async/asyncutil/notify.hpp"
#include "async/asyncutil/task_set.hpp"

namespace {

namespace asio = boost::asio;
namespace async = molvex::async;

// Tasks waiting on a queue that never delivers, and one inside a blocking section when the
// set is cancelled: join returns only after each has unwound, the busy one after its
// section, and nothing new starts once the set is closed.
TEST(TaskSet, CancelStopsEveryTaskAtItsNextWaitAndJoinWaitsForAll) {
  asio::thread_pool pool(3);
  async::TaskSet set;
  async::Notify never;  // nothing the tasks wait for ever comes
  std::atomic<int> unwound{0}, reached_end{0};
  auto waiter = [&]() -> asio::awaitable<void> {
    auto g = async::on_scope_exit([&] { ++unwound; });
    auto ticket = never.subscribe();
    co_await ticket.wait();
    ++reached_end;
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(set.spawn(pool.get_executor(), waiter()));

  std::latch in_section(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> section_done{false};
  auto busy = [&, released]() -> asio::awaitable<void> {
    auto g = async::on_scope_exit([&] { ++unwound; });
    in_section.count_down();
    released.wait();  // a callback that does not return yet
    section_done = true;
    auto ticket = never.subscribe();
    co_await ticket.wait();
    ++reached_end;
  };
  ASSERT_TRUE(set.spawn(pool.get_executor(), busy()));
  in_section.wait();
  EXPECT_EQ(set.running(), 6u);

  set.close_and_cancel();
  EXPECT_FALSE(set.spawn(pool.get_executor(), waiter()));
  auto joined = asio::co_spawn(pool, set.join(), asio::use_future);
  // The busy task still holds what it references: the set is not idle yet.
  EXPECT_EQ(joined.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(section_done.load());
  release.set_value();
  joined.get();
  EXPECT_TRUE(section_done.load());
  EXPECT_EQ(set.running(), 0u);
  EXPECT_EQ(unwound.load(), 6);
  EXPECT_EQ(reached_end.load(), 0);
  set.wait_idle();
  pool.join();
}

TEST(TaskSet, FinishedTasksLeaveTheSetAndAnEmptySetJoinsAtOnce) {
  asio::thread_pool pool(2);
  async::TaskSet set;
  asio::co_spawn(pool, set.join(), asio::use_future).get();
  std::atomic<int> ran{0};
  auto quick = [&]() -> asio::awaitable<void> {
    ++ran;
    co_return;
  };
  auto failing = [&]() -> asio::awaitable<void> {
    ++ran;
    throw std::runtime_error("ends the task quietly");
    co_return;
  };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(set.spawn(pool.get_executor(), i % 2 ? quick() : failing()));
  set.wait_idle();
  EXPECT_EQ(ran.load(), 10);
  EXPECT_EQ(set.running(), 0u);
  EXPECT_FALSE(set.closed());
  // A copy is the same set.
  async::TaskSet copy = set;
  copy.close_and_cancel();
  EXPECT_TRUE(set.closed());
  pool.join();
}

}  // namespace
