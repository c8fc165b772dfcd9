/*
 * Provides coroutine sleeps, a clock backed by a steady timer, and a periodic ticker that reads
 * time only through its clock. The ticker stores the next due time, and each tick waits for it and
 * then moves it on.
 */
#include "async/asyncutil/time.hpp"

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

namespace {

class SteadyClock final : public Clock {
 public:
  explicit SteadyClock(asio::any_io_executor ex) : timer_(std::move(ex)) {}
  time_point now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> wait_until(time_point t) override {
    if (t <= now()) co_return;
    // Setting the expiry cancels any wait still pending on this timer, so one clock serves one
    // waiter at a time.
    timer_.expires_at(t);
    co_await timer_.async_wait(asio::use_awaitable);
  }

 private:
  asio::steady_timer timer_;
};

}  // namespace

std::shared_ptr<Clock> steady_clock(asio::any_io_executor ex) { return std::make_shared<SteadyClock>(std::move(ex)); }

struct Interval::Impl {
  // A period of zero or less becomes 1 ns, since tick divides by it.
  Impl(std::shared_ptr<Clock> c, std::chrono::nanoseconds p, Missed m)
      : clock(std::move(c)), period(p > std::chrono::nanoseconds::zero() ? p : std::chrono::nanoseconds(1)), missed(m) {}
  std::shared_ptr<Clock> clock;
  std::chrono::nanoseconds period;
  Missed missed;
  Clock::time_point next{};
  bool started = false;
};

Interval::Interval(asio::any_io_executor ex, std::chrono::nanoseconds period, Missed missed)
    : Interval(steady_clock(std::move(ex)), period, missed) {}
Interval::Interval(std::shared_ptr<Clock> clock, std::chrono::nanoseconds period, Missed missed)
    : impl_(std::make_unique<Impl>(std::move(clock), period, missed)) {}
Interval::~Interval() = default;
Interval::Interval(Interval&&) noexcept = default;

std::chrono::nanoseconds Interval::period() const { return impl_->period; }

asio::awaitable<void> Interval::tick() {
  auto& s = *impl_;
  auto now = s.clock->now();
  if (!s.started) {
    s.started = true;
    s.next = now + s.period;
    co_return;
  }
  // A cancelled wait throws here, before `next` changes, so the same tick stays due.
  if (s.next > now) co_await s.clock->wait_until(s.next);
  auto fired = s.next;
  now = s.clock->now();
  if (s.missed == Missed::Skip && now >= fired + s.period) {
    // Behind by at least one period: skip to the next tick in phase.
    auto behind = (now - fired) / s.period;
    // With a period of 100 ms, a tick due at 100 and reached at 550 gives behind = 4 and next =
    // 600. Burst would set 200 instead, and its following ticks complete at once until the due
    // time passes 550.
    s.next = fired + (behind + 1) * s.period;
  } else {
    s.next = fired + s.period;
  }
}

}  // namespace molvex::async
