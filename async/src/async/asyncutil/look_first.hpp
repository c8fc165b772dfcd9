// Looking for more work for a short while before going to sleep.
//
// A thread that blocks the moment it runs out of work makes whoever hands it the next piece
// wake it, and waking a thread that sleeps on another core costs far more than the hand-over
// itself (tens of microseconds on a virtual machine whose idle cores halt). Along a round trip
// that crosses several threads those wake-ups are most of the time. A thread that has just
// worked therefore keeps looking for a bounded time first; a sender that finds it looking has
// nobody to wake. An idle thread never looks (looking only follows work), and after the bound
// it blocks as it would have at once.
//
// A looker yields its core between looks rather than holding it: a thread it has just woken
// is often placed on its core, and must not wait behind the looker for the reply it is to
// produce.
//
// Lookers take cores. Only so many threads of the process may look at the same time, a share
// of the cores it may run on, so that they never crowd out the threads doing the work; with
// three cores or fewer nobody looks, and every thread blocks at once.
//
// On a host whose cores are all busy (other programs, or this one's own tasks) looking does
// harm: a yield then hands the core to another runnable thread for a whole time slice, and a
// looker that has used its share of the core is the last the kernel runs again, where a thread
// woken from sleep runs at once. A look that finds its own readings of the clock far apart has
// lost its core that way; it ends, and nobody in the process looks for a while.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <thread>

namespace molvex::async {

// How long a thread that has just worked looks for more before it blocks: long enough to span
// the other hops of a short round trip, so that the reply finds its thread still looking.
inline constexpr std::chrono::nanoseconds kLookAfterWork = std::chrono::microseconds(200);
// Two readings of a look this far apart mean that its thread lost its core meanwhile (a look's
// own step, one empty check and a yield, takes a microsecond or two).
inline constexpr std::chrono::nanoseconds kStalledLook = std::chrono::microseconds(50);
// How long nobody looks after a look lost its core.
inline constexpr std::chrono::nanoseconds kContendedPause = std::chrono::milliseconds(5);

class LookLimit {
 public:
  // At most max(0, cores / 2 - 1) threads look at once; a look whose readings of the clock are
  // more than `stalled` apart lost its core.
  explicit LookLimit(size_t cores, std::chrono::nanoseconds stalled = kStalledLook);
  LookLimit(const LookLimit&) = delete;
  LookLimit& operator=(const LookLimit&) = delete;

  // The process's limit, from the cores it may run on.
  static LookLimit& process();

  size_t places() const noexcept { return places_; }
  std::chrono::nanoseconds stalled() const noexcept { return stalled_; }
  // How many places have been handed out so far (looks begun).
  size_t looks_begun() const noexcept { return begun_.load(std::memory_order_relaxed); }

  // One looker's place, given back when it goes; empty when every place is taken.
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept : limit_(o.limit_) { o.limit_ = nullptr; }
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (limit_) limit_->taken_.fetch_sub(1, std::memory_order_release);
    }
    explicit operator bool() const noexcept { return limit_ != nullptr; }

   private:
    friend class LookLimit;
    explicit Place(LookLimit* l) : limit_(l) {}
    LookLimit* limit_ = nullptr;
  };

  Place take();

  // No look begins until `until` (nanoseconds of the lookers' clock since its epoch).
  void pause_until(int64_t until) noexcept {
    int64_t was = paused_until_.load(std::memory_order_relaxed);
    while (was < until && !paused_until_.compare_exchange_weak(was, until, std::memory_order_relaxed)) {
    }
  }
  bool paused_at(int64_t now) const noexcept { return now < paused_until_.load(std::memory_order_relaxed); }

 private:
  const size_t places_;
  const std::chrono::nanoseconds stalled_;
  std::atomic<int64_t> paused_until_{std::numeric_limits<int64_t>::min()};
  std::atomic<size_t> taken_{0};
  std::atomic<size_t> begun_{0};
};

// The number of cores this process may run on (its CPU affinity), and no more than the CPU
// time its control group allows (cpu_quota.hpp); at least 1.
size_t usable_cores();

enum class LookEnd {
  Found,    // `found` said there is work (or something else to act on at once)
  Stopped,  // `stopped` said the thread is to stop
  Bound,    // the bound passed with nothing found
  NoPlace,  // every looker's place was taken, or looks are paused: nothing was looked at
  Stalled,  // the thread lost its core during the look (kStalledLook): looks are paused
};

// Calls `found` until it returns true, `stopped` returns true, or `bound` has passed by the
// clock `now` (a callable returning a time point), holding one of `limit`'s places meanwhile.
// `found` comes first: work already there is never left for a stop or the bound. Two readings
// of `now` more than the limit's stalled() apart end the look and pause all looks of `limit` for
// kContendedPause.
template <class Found, class Stopped, class Now>
LookEnd look_for_work(LookLimit& limit, std::chrono::nanoseconds bound, Found&& found, Stopped&& stopped,
                      Now&& now) {
  const auto ns = [](auto t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  auto last = now();
  if (limit.paused_at(ns(last))) return LookEnd::NoPlace;
  LookLimit::Place place = limit.take();
  if (!place) return LookEnd::NoPlace;
  const auto deadline = last + bound;
  for (;;) {
    if (found()) return LookEnd::Found;
    if (stopped()) return LookEnd::Stopped;
    const auto t = now();
    if (t >= deadline) return LookEnd::Bound;
    if (t - last > limit.stalled()) {
      limit.pause_until(ns(t + kContendedPause));
      return LookEnd::Stalled;
    }
    last = t;
    std::this_thread::yield();
  }
}

template <class Found, class Stopped>
LookEnd look_for_work(LookLimit& limit, std::chrono::nanoseconds bound, Found&& found, Stopped&& stopped) {
  return look_for_work(limit, bound, found, stopped, [] { return std::chrono::steady_clock::now(); });
}

}  // namespace molvex::async
