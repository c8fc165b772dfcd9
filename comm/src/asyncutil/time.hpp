// Sleeping and periodic ticks for coroutines.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace molvex::async {

// Suspends the calling coroutine for `d` on its own executor (no wait for d <= 0).
// Cancellation ends the sleep by throwing operation_aborted.
boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d);

// Ticks every `period`. The first tick completes at once. When the caller falls behind,
// Skip drops the missed ticks and keeps the original phase, Burst delivers them at once.
class Interval {
 public:
  enum class Missed { Skip, Burst };
  Interval(boost::asio::any_io_executor ex, std::chrono::nanoseconds period, Missed missed = Missed::Skip);
  ~Interval();
  Interval(Interval&&) noexcept;
  boost::asio::awaitable<void> tick();
  std::chrono::nanoseconds period() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace molvex::async
