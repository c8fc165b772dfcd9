#include "async/asyncutil/manual_clock.hpp"

namespace molvex::async {

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(m_);
  return now_;
}

boost::asio::awaitable<void> ManualClock::wait_until(time_point t) {
  for (;;) {
    // Registered before the check, so an advance between the two is not missed.
    auto ticket = changed_.subscribe();
    if (now() >= t) co_return;
    co_await ticket.wait();
  }
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(m_);
    now_ += d;
  }
  changed_.notify_all();
}

}  // namespace molvex::async
