#include "async/asyncutil/parking_runners.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace molvex::async {

ParkingRunners::ParkingRunners(boost::asio::io_context& io, size_t threads, LookLimit& limit)
    : ParkingRunners(io, threads, Tuning{}, limit) {}

ParkingRunners::ParkingRunners(boost::asio::io_context& io, size_t threads, Tuning tuning, LookLimit& limit)
    : io_(io), threads_(std::max<size_t>(1, threads)), tuning_(tuning), limit_(limit), quiet_check_(io) {}

size_t ParkingRunners::inside() const {
  std::lock_guard l(m_);
  return inside_;
}

size_t ParkingRunners::allowed() const {
  std::lock_guard l(m_);
  return allowed_;
}

void ParkingRunners::stop() {
  std::lock_guard l(m_);
  ended_ = true;
  cv_.notify_all();
}

void ParkingRunners::run_thread(const std::function<void()>& on_enter) {
  std::unique_lock l(m_);
  for (;;) {
    if (ended_) return;
    if (inside_ < allowed_) {
      inside_now_.store(++inside_, std::memory_order_relaxed);
      l.unlock();
      if (on_enter) on_enter();
      const bool over = run_inside();
      l.lock();
      inside_now_.store(--inside_, std::memory_order_relaxed);
      if (over) {
        // run() would have returned on every thread: the parked ones leave too.
        ended_ = true;
        cv_.notify_all();
        return;
      }
      continue;
    }
    if (!watching_ && allowed_ < threads_) {
      watching_ = true;
      keep_watch(l);
      watching_ = false;
      // Another parked thread takes over the watch.
      cv_.notify_all();
      continue;
    }
    cv_.wait(l);
  }
}

void ParkingRunners::ask_to_come_in_again() { entry_round_.fetch_add(1, std::memory_order_relaxed); }

namespace {
int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// Contention comes and goes within a run of busy cores; letting the threads out at every gap
// between two pauses would only have them let in again at the next.
constexpr std::chrono::nanoseconds kContentionMemory = std::chrono::milliseconds(100);

bool ParkingRunners::looks_paused() const { return limit_.paused_at(steady_ns()); }
bool ParkingRunners::recently_contended() const { return limit_.paused_at(steady_ns() - kContentionMemory.count()); }

void ParkingRunners::let_all_in() {
  std::unique_lock l(m_);
  if (ended_ || allowed_ >= threads_) return;
  raised_for_contention_ = true;
  cv_.notify_all();
  raise_allowance(l, threads_);
}

LookEnd ParkingRunners::look_after_work(uint64_t entered) {
  const LookOutcome looked = async::look_after_work(io_, limit_, tuning_.look_bound,
                                                    [&] { return io_.stopped() || must_leave(entered); });
  if (looked.ran) handlers_run_.fetch_add(looked.ran, std::memory_order_relaxed);
  return looked.end;
}

bool ParkingRunners::run_inside() {
  using Clock = std::chrono::steady_clock;
  const uint64_t entered = entry_round_.load(std::memory_order_relaxed);
  for (;;) {
    const auto waited_from = Clock::now();
    const uint64_t probes_before = probes_run_.load(std::memory_order_relaxed);
    const size_t one = io_.run_one();
    if (one == 0) return true;
    handlers_run_.fetch_add(1, std::memory_order_relaxed);
    // A probe is no hand-over in a chain: looking after it would only spin on an idle node.
    const bool probed = probes_run_.load(std::memory_order_relaxed) != probes_before;
    if (!probed && Clock::now() - waited_from <= tuning_.long_wait) {
      const LookEnd end = look_after_work(entered);
      // With the cores contended nobody looks, and one thread inside is no cheaper for the
      // senders than several: a post then has a sleeper to wake either way. Several threads
      // are then what keeps the context going while one of them waits for a core.
      if ((end == LookEnd::Stalled || (end == LookEnd::NoPlace && looks_paused())) &&
          allowed_now_.load(std::memory_order_relaxed) < threads_)
        let_all_in();
    }
    // A thread let in for a held-up handler leaves once the need is gone. Should all leave at
    // once, the last one out finds room and comes in again (run_thread).
    if (must_leave(entered)) return false;
  }
}

void ParkingRunners::keep_watch(std::unique_lock<std::mutex>& l) {
  auto tick = tuning_.first_tick;
  size_t quiet_ticks = 0;
  uint64_t last = handlers_run_.load(std::memory_order_relaxed) - probes_run_.load(std::memory_order_relaxed);
  for (;;) {
    cv_.wait_for(l, tick);
    if (ended_ || inside_ < allowed_) return;
    if (raised_for_contention_ && !recently_contended()) {
      raised_for_contention_ = false;
      lower_allowance(l, 1);
      if (ended_) return;
    }
    const uint64_t now = handlers_run_.load(std::memory_order_relaxed) - probes_run_.load(std::memory_order_relaxed);
    // The tick shrinks while handlers run often and grows while none run. What an idle node
    // still runs (a log drain's or a heartbeat's timer) is too seldom to shrink it, so such a
    // node's watch wakes at its longest tick, with no probe needed.
    if (now != last) {
      const uint64_t ran = now - last;
      last = now;
      if (ran >= std::max<uint64_t>(2, tick / tuning_.busy_period)) tick = std::max(tick / 2, tuning_.first_tick);
      quiet_ticks = 0;
      continue;
    }
    tick = std::min(tick * 2, tuning_.longest_tick);
    ++quiet_ticks;
    if (probe_pending_.load(std::memory_order_acquire)) {
      // A whole tick and the probe has not run: every thread inside is held up.
      if (allowed_ < threads_) {
        raise_allowance(l, allowed_ + 1);
        return;  // this thread goes in
      }
      continue;
    }
    // The first quiet tick after progress is most often the thread inside gone to wait for
    // work, as it does between the round trips of a program that submits now and then: a
    // probe then would only wake it. A hold-up shows in the second quiet tick as well.
    if (quiet_ticks < 2) continue;
    // Quiet, with the last probe run: nothing is held up, so the threads let in for an earlier
    // hold-up may go.
    if (allowed_ > 1) lower_allowance(l, 1);
    probe_pending_.store(true, std::memory_order_release);
    l.unlock();
    boost::asio::post(io_, [this] {
      probes_run_.fetch_add(1, std::memory_order_relaxed);
      probe_pending_.store(false, std::memory_order_release);
    });
    l.lock();
    if (ended_) return;
  }
}

void ParkingRunners::raise_allowance(std::unique_lock<std::mutex>& l, size_t to) {
  allowed_now_.store(allowed_ = to, std::memory_order_relaxed);
  if (allowed_ < threads_) return;
  // Every thread is let in, the watch's own included: nobody watches from now on.
  const uint64_t seen = handlers_run_.load(std::memory_order_relaxed);
  l.unlock();
  arm_quiet_check(seen);
  l.lock();
}

void ParkingRunners::lower_allowance(std::unique_lock<std::mutex>& l, size_t to) {
  allowed_now_.store(allowed_ = to, std::memory_order_relaxed);
  // Threads waiting inside for work would otherwise only leave after their next handler.
  const size_t surplus = inside_ > allowed_ ? inside_ - allowed_ : 0;
  l.unlock();
  for (size_t i = 0; i < surplus; ++i) boost::asio::post(io_, [] {});
  l.lock();
}

void ParkingRunners::arm_quiet_check(uint64_t seen) {
  quiet_check_.expires_after(tuning_.longest_tick);
  quiet_check_.async_wait([this, seen](const boost::system::error_code& ec) {
    if (ec) return;
    // This handler counts once; any other handler run meanwhile means the context is busy.
    // Threads let in for contended cores go once the contention is over, busy or not.
    const uint64_t now = handlers_run_.load(std::memory_order_relaxed);
    std::unique_lock l(m_);
    if (ended_ || allowed_ < threads_) return;
    const bool contention_over = raised_for_contention_ && !recently_contended();
    if (now > seen + 1 && !contention_over) {
      l.unlock();
      return arm_quiet_check(now);
    }
    // The thread running this leaves after it (inside exceeds allowed) and takes the watch.
    allowed_now_.store(--allowed_, std::memory_order_relaxed);
  });
}

}  // namespace molvex::async
