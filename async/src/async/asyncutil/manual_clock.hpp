// A clock that moves only when told to, for driving timed code step by step in tests.
#pragma once

#include <cstddef>
#include <mutex>

#include "async/asyncutil/notify.hpp"
#include "async/asyncutil/time.hpp"

namespace molvex::async {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{}) : now_(start) {}
  time_point now() const override;
  boost::asio::awaitable<void> wait_until(time_point t) override;
  // Moves the time forward; the waits now due resume on their own executors.
  void advance(std::chrono::nanoseconds d);
  // Waits suspended on this clock.
  size_t waiting() const { return changed_.waiter_count(); }

 private:
  mutable std::mutex m_;
  time_point now_;
  Notify changed_;
};

}  // namespace molvex::async
