/*
 * Alternates a blocking wait for one handler with bounded polling for more, and counts the
 * handlers run by both.
 */
#include "async/asyncutil/looking_run.hpp"

namespace molvex::async {

size_t run_looking_first(boost::asio::io_context& io, LookLimit& limit, std::chrono::nanoseconds bound,
                         std::chrono::nanoseconds long_wait) {
  using Clock = std::chrono::steady_clock;
  const auto stopped = [&] { return io.stopped(); };
  size_t ran = 0;
  for (;;) {
    const auto waited_from = Clock::now();
    const size_t one = io.run_one();
    if (one == 0) return ran;
    ran += one;
    // How the look ended is not needed here: after a stop the next run_one() returns 0 and ends
    // the loop.
    if (Clock::now() - waited_from <= long_wait) ran += look_after_work(io, limit, bound, stopped).ran;
  }
}

size_t run_looking_first_until(boost::asio::io_context& io, std::chrono::steady_clock::time_point until,
                               LookLimit& limit, std::chrono::nanoseconds bound, std::chrono::nanoseconds long_wait) {
  using Clock = std::chrono::steady_clock;
  const auto stopped = [&] { return io.stopped(); };
  size_t ran = 0;
  for (;;) {
    const auto waited_from = Clock::now();
    const size_t one = io.run_one_until(until);
    // Zero means that the context stopped, ran out of work or reached `until`.
    if (one == 0) return ran;
    ran += one;
    const auto now = Clock::now();
    if (now - waited_from <= long_wait) ran += look_after_work(io, limit, bound, stopped).ran;
    // The clock is read again because the look may have run past `until` since `now` was taken.
    if (Clock::now() >= until) return ran;
  }
}

}  // namespace molvex::async
