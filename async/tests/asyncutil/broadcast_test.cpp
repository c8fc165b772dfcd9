/*
 * Checks a broadcast channel from both sides: polled receivers that fall behind its 64 kept
 * values, and a coroutine woken by a publish from another thread.
 */
#include <cstdint>
#include <optional>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/asyncutil/broadcast.hpp"

namespace asio = boost::asio;
namespace async = molvex::async;
using namespace std::chrono_literals;

namespace {

using Numbers = async::Broadcast<uint64_t>;

// Throws std::bad_variant_access on a Lagged item, so an unexpected lag fails the test instead of
// passing as a number.
uint64_t number_of(const Numbers::Item& item) { return std::get<uint64_t>(item); }

TEST(Broadcast, SubscribersStartAtTheEndAndResumeFromTheOldestAfterALag) {
  auto ch = Numbers::create(64);
  EXPECT_FALSE(ch->publish(0));  // nobody listens: dropped
  auto early = Numbers::subscribe(ch);
  ASSERT_TRUE(ch->publish(1));
  auto late = Numbers::subscribe(ch);
  EXPECT_FALSE(late.try_recv());  // never a value from before it subscribed
  for (uint64_t n = 2; n <= 70; ++n) ch->publish(n);
  // early missed 1..6 (70 published, 64 kept): told so, then 7 onwards in order.
  auto lag = early.try_recv();
  ASSERT_TRUE(lag);
  ASSERT_TRUE(std::holds_alternative<Numbers::Lagged>(*lag));
  EXPECT_EQ(std::get<Numbers::Lagged>(*lag).skipped, 6u);
  for (uint64_t n = 7; n <= 70; ++n) EXPECT_EQ(number_of(*early.try_recv()), n);
  EXPECT_FALSE(early.try_recv());
  // late missed 2..6 of what came after it subscribed.
  auto late_lag = late.try_recv();
  ASSERT_TRUE(late_lag && std::holds_alternative<Numbers::Lagged>(*late_lag));
  // Its first unread value was 2 and the oldest kept is 7, so 7 - 2 = 5 were skipped.
  EXPECT_EQ(std::get<Numbers::Lagged>(*late_lag).skipped, 5u);
  EXPECT_EQ(number_of(*late.try_recv()), 7u);
}

TEST(Broadcast, WaitingReceiverWakesOnPublishFromAnotherThread) {
  auto ch = Numbers::create(64);
  auto rx = Numbers::subscribe(ch);
  asio::io_context io;
  std::optional<uint64_t> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = number_of(co_await rx.recv()); }, asio::detached);
  // Runs the coroutine until it waits in recv; otherwise the value would already be queued and no
  // wake-up would be tested.
  io.poll();
  EXPECT_FALSE(got);
  std::thread publisher([&] { ch->publish(42); });
  publisher.join();
  // The time limit turns a missed wake-up into a failed check below rather than a hang.
  io.run_for(5s);
  EXPECT_EQ(got, 42u);
  EXPECT_EQ(ch->receiver_count(), 1u);
}

}  // namespace
