// The worker's log drain: captured entries reach the state's log buffer, and entries
// logged while another task holds the state wait in the channel until it lets go.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "worker/setup/log_drain.hpp"

namespace molvex::worker {
namespace {

namespace asio = boost::asio;

void run_until(asio::io_context& io, const std::function<bool()>& done) {
  while (!done()) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
}

TEST(LogDrain, EntriesWaitForTheStateLockAndErrorsAreCounted) {
  auto state = std::make_shared<StateCell>(TaskKey("w"), 1);
  auto [layer, rx] = logs::LogCaptureLayer::create(LogSource::worker("w"));
  asio::io_context io;
  auto drain = start_log_drain(io.get_executor(), std::move(rx), state);

  auto held = state->try_lock();
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(layer->on_event(LogLevel::Error, "lifecycle", "first"));
  ASSERT_TRUE(layer->on_event(LogLevel::Warn, "lifecycle", "second"));
  io.restart();
  io.run_for(std::chrono::milliseconds(30));  // ticks come and go; the drain waits for the lock
  EXPECT_EQ((*held)->logs().size(), 0u);
  held->unlock();

  run_until(io, [&] { return state->unlocked().logs().size() == 2; });
  EXPECT_EQ(state->unlocked().logs().error_count(), 1u);
  EXPECT_EQ(state->unlocked().logs().total_pushed(), 2u);

  drain.cancel();
  run_until(io, [&] { return drain.finished(); });
}

}  // namespace
}  // namespace molvex::worker
