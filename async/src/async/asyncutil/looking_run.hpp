// Running an io_context the way io_context::run() does, except that a thread that has just
// run handlers keeps polling for more for a bounded time before it blocks (see
// look_first.hpp). While it polls, a handler posted from another thread is queued without
// interrupting the context's reactor, and the thread picks it up without a context switch.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/io_context.hpp>

#include "async/asyncutil/look_first.hpp"

namespace molvex::async {

// A thread whose wait for its last handler (with the handler's own run) took longer than
// this does not look after it. Work that comes that seldom is a timer's tick (a 10 ms log
// drain, a heartbeat), not a hand-over in a chain: looking after every tick would keep an
// idle node's threads busy. The next handler of a chain comes sooner, and the look resumes.
inline constexpr std::chrono::nanoseconds kLongWait = std::chrono::milliseconds(2);

// What a run of looks after work came to: how the last one ended (never Found), and the
// handlers the looks ran.
struct LookOutcome {
  LookEnd end;
  size_t ran;
};

// Polls `io` after work, look after look, until a look finds nothing or `stopped` says so.
template <class Stopped>
LookOutcome look_after_work(boost::asio::io_context& io, LookLimit& limit, std::chrono::nanoseconds bound,
                            Stopped&& stopped) {
  size_t ran = 0;
  for (;;) {
    size_t polled = 0;
    const LookEnd end = look_for_work(
        limit, bound,
        [&] {
          polled = io.poll();
          return polled > 0;
        },
        stopped);
    ran += polled;
    if (end != LookEnd::Found) return {end, ran};
  }
}

// Runs handlers until the context stops or runs out of work, as run() does; a stop ends a
// look at once. The number of handlers run.
size_t run_looking_first(boost::asio::io_context& io, LookLimit& limit = LookLimit::process(),
                         std::chrono::nanoseconds bound = kLookAfterWork,
                         std::chrono::nanoseconds long_wait = kLongWait);

// As run_looking_first, and returns also once `until` has passed (as run_until() does; a
// look that is under way may end up to `bound` later).
size_t run_looking_first_until(boost::asio::io_context& io, std::chrono::steady_clock::time_point until,
                               LookLimit& limit = LookLimit::process(),
                               std::chrono::nanoseconds bound = kLookAfterWork,
                               std::chrono::nanoseconds long_wait = kLongWait);

}  // namespace molvex::async
