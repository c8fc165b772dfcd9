// Sleeping and periodic ticks for coroutines.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace molvex::async {

// Suspends the calling coroutine for `d` on its own executor (no wait for d <= 0).
// Cancellation ends the sleep by throwing operation_aborted.
boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d);

// Checks `done` and sleeps `interval` between checks, at most `sleeps` times; true once it
// holds. For the waits at shutdown that no event ends, bounded so that a stuck part cannot
// hold the shutdown up.
template <class Pred>
boost::asio::awaitable<bool> poll_until(Pred done, std::chrono::nanoseconds interval, size_t sleeps) {
  for (size_t i = 0; i < sleeps; ++i) {
    if (done()) co_return true;
    co_await sleep_for(interval);
  }
  co_return done();
}

// Where timed waits read the time and wait for it. Production code uses the steady clock;
// tests hand in a clock they move by hand (ManualClock), so that what a timer does after a
// stall does not depend on how loaded the machine is.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Completes once now() >= t (at once when it already is). Cancellation throws
  // operation_aborted.
  virtual boost::asio::awaitable<void> wait_until(time_point t) = 0;
};

// The steady clock, waiting with a timer on `ex`.
std::shared_ptr<Clock> steady_clock(boost::asio::any_io_executor ex);

// Ticks every `period`. The first tick completes at once. When the caller falls behind,
// Skip drops the missed ticks and keeps the original phase, Burst delivers them at once.
class Interval {
 public:
  enum class Missed { Skip, Burst };
  Interval(boost::asio::any_io_executor ex, std::chrono::nanoseconds period, Missed missed = Missed::Skip);
  Interval(std::shared_ptr<Clock> clock, std::chrono::nanoseconds period, Missed missed = Missed::Skip);
  ~Interval();
  Interval(Interval&&) noexcept;
  boost::asio::awaitable<void> tick();
  std::chrono::nanoseconds period() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace molvex::async
