// Running one io_context on several threads of which, as a rule, only one is inside it.
//
// When several threads run an io_context, every post from outside (a message handed over, an
// executor's result) signals one of the threads that sleep inside it, even while a sibling is
// awake and looking for work and would have taken the handler at once. That futex wake is
// paid by the poster, on every hand-over: on a busy node the thread that hands over most (the
// scheduler's) spends a large share of its time waking threads that find nothing to do.
//
// Here only one thread is let into the context at a time. The others park outside it, where
// no post can reach them, so a post that finds the one thread looking costs no system call.
// The spare threads are still there for what they are for: a handler that is held up (by the
// interpreter lock, a slow copy, a wait for another handler) must not hold up the context.
// One parked thread keeps watch: when the context has made no progress for two ticks, it posts
// a probe; when the probe has not run by the next tick either, every thread inside is held up,
// and one more thread is let in (up to all of them). Ticks shrink while handlers run often and
// grow while few do, so that an idle node wakes seldom. Once the context has
// gone quiet with its probe run, the threads let in beyond the first leave again, each after
// the handler it is running (those waiting for work are handed a no-op to leave after). With
// every thread let in nobody is left to watch: a timer inside the context then lets one
// thread out to watch again once the context has gone quiet.
//
// While the process's looks are paused because the cores are contended (look_first.hpp),
// every thread is let in, as if each ran the context itself: nobody looks then, so a post
// wakes a sleeper either way, and several threads keep the context going while one of them
// waits for a core. They are let out again once no pause has been seen for a while.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "async/asyncutil/look_first.hpp"
#include "async/asyncutil/looking_run.hpp"

namespace molvex::async {

class ParkingRunners {
 public:
  struct Tuning {
    // The watch's shortest tick (while handlers run), and the longest it grows to while the
    // context is quiet.
    std::chrono::nanoseconds first_tick = std::chrono::milliseconds(1);
    std::chrono::nanoseconds longest_tick = std::chrono::milliseconds(64);
    // A tick with at least one handler per this period (and two at least) counts as busy.
    std::chrono::nanoseconds busy_period = std::chrono::milliseconds(4);
    // As for run_looking_first.
    std::chrono::nanoseconds look_bound = kLookAfterWork;
    std::chrono::nanoseconds long_wait = kLongWait;
  };

  // For `threads` threads (at least one), each of which calls run_thread().
  ParkingRunners(boost::asio::io_context& io, size_t threads, LookLimit& limit = LookLimit::process());
  ParkingRunners(boost::asio::io_context& io, size_t threads, Tuning tuning, LookLimit& limit = LookLimit::process());
  ParkingRunners(const ParkingRunners&) = delete;
  ParkingRunners& operator=(const ParkingRunners&) = delete;

  // The body of one of the threads: runs handlers (or parks, or keeps watch) until the context
  // stops or runs out of work, or stop() is called. `on_enter` runs on this thread each time it
  // is let into the context, before its first handler there.
  void run_thread(const std::function<void()>& on_enter = {});

  // Releases every parked thread for good; threads inside the context leave once it stops.
  void stop();

  // Every thread inside leaves after the handler it is running and comes in again (with
  // on_enter), as soon as it may; one that waits for work leaves after its next handler.
  void ask_to_come_in_again();

  // For tests and gauges.
  size_t inside() const;
  size_t allowed() const;

 private:
  bool run_inside();  // true: the context stopped or ran out of work
  LookEnd look_after_work(uint64_t entered);
  bool looks_paused() const;
  bool recently_contended() const;
  void let_all_in();
  void keep_watch(std::unique_lock<std::mutex>& l);
  void raise_allowance(std::unique_lock<std::mutex>& l, size_t to);
  void lower_allowance(std::unique_lock<std::mutex>& l, size_t to);
  void arm_quiet_check(uint64_t seen);
  bool must_leave(uint64_t entered) const noexcept {
    return inside_now_.load(std::memory_order_relaxed) > allowed_now_.load(std::memory_order_relaxed) ||
           entry_round_.load(std::memory_order_relaxed) != entered;
  }

  boost::asio::io_context& io_;
  const size_t threads_;
  const Tuning tuning_;
  LookLimit& limit_;

  mutable std::mutex m_;
  std::condition_variable cv_;
  size_t inside_ = 0;   // threads let in and not yet out
  size_t allowed_ = 1;  // how many may be in
  bool watching_ = false;
  bool raised_for_contention_ = false;
  bool ended_ = false;
  // Copies of inside_ and allowed_ that threads inside read after each handler without the lock.
  std::atomic<size_t> inside_now_{0};
  std::atomic<size_t> allowed_now_{1};
  std::atomic<uint64_t> entry_round_{0};

  // Handlers run inside, and of those, probes run; a probe posted and not yet run.
  std::atomic<uint64_t> handlers_run_{0};
  std::atomic<uint64_t> probes_run_{0};
  std::atomic<bool> probe_pending_{false};
  // While every thread is let in: ticks inside the context that let one out once it is quiet.
  boost::asio::steady_timer quiet_check_;
};

}  // namespace molvex::async
