// Several threads for one io_context, of which only one is inside it unless its handlers are
// held up: who runs the handlers, what lets more threads in, and how the threads end.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "async/asyncutil/parking_runners.hpp"

namespace async = molvex::async;
using namespace std::chrono_literals;

namespace {

// A watch that ticks fast, so that held-up handlers get their helpers soon.
async::ParkingRunners::Tuning fast_watch() {
  async::ParkingRunners::Tuning t;
  t.first_tick = 100us;
  t.longest_tick = 2ms;
  return t;
}

// A watch that never ticks within a test: nobody is ever let in beyond the first thread.
async::ParkingRunners::Tuning no_watch() {
  async::ParkingRunners::Tuning t;
  t.first_tick = 1h;
  t.longest_tick = 1h;
  return t;
}

struct Pool {
  // Looks never count as stalled unless asked: a loaded test host must not let threads in for
  // contention where a test counts who ran what.
  Pool(size_t n, async::ParkingRunners::Tuning tuning, size_t cores, std::chrono::nanoseconds stalled = 1h)
      : limit(cores, stalled), work(boost::asio::make_work_guard(io)), runners(io, n, tuning, limit) {
    for (size_t i = 0; i < n; ++i) threads.emplace_back([this] { runners.run_thread([this] { ++entries; }); });
  }
  ~Pool() { close(); }
  void close() {
    work.reset();
    io.stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
  // Waits (without a deadline of its own: the test's timeout is the bound) until `done`.
  template <class Done>
  static void until(Done done) {
    while (!done()) std::this_thread::sleep_for(1ms);
  }

  boost::asio::io_context io;
  async::LookLimit limit;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  async::ParkingRunners runners;
  std::atomic<int> entries{0};
  std::vector<std::thread> threads;
};

// Handlers that each wait until all of them have started can only finish on as many threads
// at once: the watch must let every thread in, looking or not.
TEST(ParkingRunners, HandlersHeldUpByEachOtherGetAThreadEach) {
  for (size_t cores : {1u, 16u}) {
    constexpr size_t kThreads = 4;
    Pool pool(kThreads, fast_watch(), cores);
    std::mutex m;
    std::condition_variable cv;
    size_t started = 0, finished = 0, inside_at_last_start = 0;
    for (size_t i = 0; i < kThreads; ++i)
      boost::asio::post(pool.io, [&] {
        std::unique_lock l(m);
        if (++started == kThreads) inside_at_last_start = pool.runners.inside();
        cv.notify_all();
        cv.wait(l, [&] { return started == kThreads; });
        ++finished;
        cv.notify_all();
      });
    {
      std::unique_lock l(m);
      cv.wait(l, [&] { return finished == kThreads; });
    }
    EXPECT_EQ(inside_at_last_start, kThreads) << cores << " cores";
    // Quiet again, the threads let in for the hold-up leave.
    Pool::until([&] { return pool.runners.allowed() == 1 && pool.runners.inside() == 1; });
  }
}

// Posts from outside while nothing is held up all run on one thread: the others never enter,
// so no post can have woken them.
TEST(ParkingRunners, WithNothingHeldUpOneThreadRunsEverything) {
  for (size_t cores : {1u, 16u}) {
    Pool pool(4, no_watch(), cores);
    std::mutex m;
    std::set<std::thread::id> ran_on;
    std::atomic<int> done{0};
    constexpr int kPosts = 5000;
    std::thread poster([&] {
      for (int i = 0; i < kPosts; ++i)
        boost::asio::post(pool.io, [&] {
          {
            std::lock_guard l(m);
            ran_on.insert(std::this_thread::get_id());
          }
          ++done;
        });
    });
    poster.join();
    Pool::until([&] { return done == kPosts; });
    EXPECT_EQ(ran_on.size(), 1u) << cores << " cores";
    EXPECT_EQ(pool.runners.inside(), 1u);
    EXPECT_EQ(pool.entries, 1);
  }
}

// A look that lost its core (here every look: a limit that counts any gap as a stall) lets
// every thread in: with nobody looking, several threads keep the context going.
TEST(ParkingRunners, WhenLooksLoseTheirCoreEveryThreadIsLetIn) {
  Pool pool(4, no_watch(), 16, 0ns);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    boost::asio::post(pool.io, [&] { ++ran; });
    Pool::until([&] { return ran == i + 1; });
  }
  Pool::until([&] { return pool.runners.allowed() == 4 && pool.runners.inside() == 4; });
}

// A thread asked to come in again leaves after its handler and enters anew, running the entry
// hook again (what a new log layer needs).
TEST(ParkingRunners, AskedToComeInAgainTheThreadInsideReEnters) {
  Pool pool(3, no_watch(), 1);
  Pool::until([&] { return pool.entries == 1; });
  pool.runners.ask_to_come_in_again();
  std::atomic<bool> ran{false};
  boost::asio::post(pool.io, [&] { ran = true; });
  Pool::until([&] { return ran && pool.entries == 2; });
  EXPECT_EQ(pool.runners.inside(), 1u);
}

// Every thread returns when the context stops, parked or inside, and when it runs out of work.
TEST(ParkingRunners, ThreadsEndWhenTheContextStopsOrRunsOutOfWork) {
  {
    Pool pool(4, fast_watch(), 16);
    Pool::until([&] { return pool.entries >= 1; });
    pool.io.stop();
    for (auto& t : pool.threads) t.join();
    EXPECT_EQ(pool.runners.inside(), 0u);
  }
  {
    Pool pool(4, fast_watch(), 1);
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i) boost::asio::post(pool.io, [&] { ++ran; });
    pool.work.reset();  // no stop: the threads end once the posts have run
    for (auto& t : pool.threads) t.join();
    EXPECT_EQ(ran, 10);
  }
}

// stop() lets the parked threads go while the context still runs; the one inside stays until
// the context stops.
TEST(ParkingRunners, StopReleasesParkedThreads) {
  boost::asio::io_context io;
  async::LookLimit limit(1);
  auto work = boost::asio::make_work_guard(io);
  async::ParkingRunners runners(io, 3, no_watch(), limit);
  std::atomic<int> returned{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { runners.run_thread(), ++returned; });
  Pool::until([&] { return runners.inside() == 1; });
  runners.stop();
  Pool::until([&] { return returned == 2; });
  EXPECT_EQ(runners.inside(), 1u);
  io.stop();
  for (auto& t : threads) t.join();
  EXPECT_EQ(returned, 3);
}

}  // namespace
