/*
 * Suspends coroutines on steady-clock timers, once or periodically. An Interval remembers when its
 * next tick is due; tick() waits for that time and computes the following one from it, not from
 * the moment it resumed, so small delays do not add up.
 */
#include "asyncutil/time.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace molvex::async {

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct Interval::Impl {
  Impl(asio::any_io_executor ex, std::chrono::nanoseconds p, Missed m) : timer(ex), period(p), missed(m) {}
  asio::steady_timer timer;
  std::chrono::nanoseconds period;
  Missed missed;
  std::chrono::steady_clock::time_point next{};
  bool started = false;
};

// A zero or negative period becomes 1 ns, which keeps tick() from dividing by zero.
Interval::Interval(asio::any_io_executor ex, std::chrono::nanoseconds period, Missed missed)
    : impl_(std::make_unique<Impl>(std::move(ex), period > std::chrono::nanoseconds::zero() ? period : std::chrono::nanoseconds(1), missed)) {}
Interval::~Interval() = default;
Interval::Interval(Interval&&) noexcept = default;

std::chrono::nanoseconds Interval::period() const { return impl_->period; }

asio::awaitable<void> Interval::tick() {
  auto& s = *impl_;
  auto now = std::chrono::steady_clock::now();
  if (!s.started) {
    s.started = true;
    s.next = now + s.period;
    co_return;
  }
  if (s.next > now) {
    s.timer.expires_at(s.next);
    co_await s.timer.async_wait(asio::use_awaitable);
  }
  auto fired = s.next;
  now = std::chrono::steady_clock::now();
  if (s.missed == Missed::Skip && now >= fired + s.period) {
    // Behind by at least one period: skip to the next tick in phase.
    auto behind = (now - fired) / s.period;
    // With a 10 ms period, a tick due at 100 ms but handled at 137 gives behind = 3 and the next
    // tick at 140.
    s.next = fired + (behind + 1) * s.period;
  } else {
    // Under Burst this may already be past, and the next tick() then returns without waiting.
    s.next = fired + s.period;
  }
}

}  // namespace molvex::async
