/*
 * Judges sends by their start time, kept in a state that the watchdog and the timer's handler
 * share. Starting and ending a send mostly just sets or clears that time.
 */
#include "scheduler/service/send_watchdog.hpp"

#include <utility>

namespace molvex::service {

using steady = std::chrono::steady_clock;

struct SendWatchdog::State {
  State(boost::asio::any_io_executor ex, comm::CommPtr c, std::chrono::nanoseconds l)
      : timer(std::move(ex)), comm(std::move(c)), limit(l) {}
  boost::asio::steady_timer timer;
  comm::CommPtr comm;
  std::chrono::nanoseconds limit;
  std::optional<steady::time_point> started;  // the send in progress
  bool armed = false;
  bool fired = false;
  bool stopped = false;
  uint64_t arms = 0;
};

SendWatchdog::SendWatchdog(boost::asio::any_io_executor ex, comm::CommPtr comm, std::chrono::nanoseconds limit)
    : s_(std::make_shared<State>(std::move(ex), std::move(comm), limit)) {}

SendWatchdog::~SendWatchdog() {
  // Cancelling cannot recall a handler already queued with success, so that handler checks this
  // flag.
  s_->stopped = true;
  s_->started.reset();
  if (s_->armed) s_->timer.cancel();
}

void SendWatchdog::begin() {
  const steady::time_point now = steady::now();
  s_->started = now;
  if (!s_->armed) arm(s_, now + s_->limit);
}

bool SendWatchdog::end() {
  s_->started.reset();
  // `fired` is never cleared: after one time-out every later call returns true as well.
  return s_->fired;
}

uint64_t SendWatchdog::arms() const { return s_->arms; }

void SendWatchdog::arm(const std::shared_ptr<State>& s, steady::time_point deadline) {
  s->armed = true;
  ++s->arms;
  s->timer.expires_at(deadline);
  // A completion handler with an error code: stopping the timer ends the wait without an
  // exception. The handler keeps the state alive until then.
  s->timer.async_wait([s](const boost::system::error_code& ec) {
    // Cleared before the early return, so that the next begin() can arm the timer again.
    s->armed = false;
    if (ec || s->stopped || !s->started) return;
    // With a limit of 5 s, a send begun at 3 s under a timer armed at 0 s is due at 8 s, so the
    // expiry at 5 s re-arms.
    const steady::time_point due = *s->started + s->limit;
    if (steady::now() < due) {
      arm(s, due);
      return;
    }
    s->fired = true;
    s->comm->close();
  });
}

}  // namespace molvex::service
