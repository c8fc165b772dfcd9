#include "async/asyncutil/looking_run.hpp"

namespace molvex::async {

namespace {

// Polls after work until a look finds nothing; the handlers it ran.
size_t look_after_work(boost::asio::io_context& io, LookLimit& limit, std::chrono::nanoseconds bound) {
  size_t ran = 0;
  for (;;) {
    size_t polled = 0;
    const LookEnd end = look_for_work(
        limit, bound,
        [&] {
          polled = io.poll();
          return polled > 0;
        },
        [&] { return io.stopped(); });
    ran += polled;
    if (end != LookEnd::Found) return ran;
  }
}

}  // namespace

size_t run_looking_first(boost::asio::io_context& io, LookLimit& limit, std::chrono::nanoseconds bound,
                         std::chrono::nanoseconds long_wait) {
  using Clock = std::chrono::steady_clock;
  size_t ran = 0;
  for (;;) {
    const auto waited_from = Clock::now();
    const size_t one = io.run_one();
    if (one == 0) return ran;
    ran += one;
    if (Clock::now() - waited_from <= long_wait) ran += look_after_work(io, limit, bound);
  }
}

size_t run_looking_first_until(boost::asio::io_context& io, std::chrono::steady_clock::time_point until,
                               LookLimit& limit, std::chrono::nanoseconds bound, std::chrono::nanoseconds long_wait) {
  using Clock = std::chrono::steady_clock;
  size_t ran = 0;
  for (;;) {
    const auto waited_from = Clock::now();
    const size_t one = io.run_one_until(until);
    if (one == 0) return ran;
    ran += one;
    const auto now = Clock::now();
    if (now - waited_from <= long_wait) ran += look_after_work(io, limit, bound);
    if (Clock::now() >= until) return ran;
  }
}

}  // namespace molvex::async
