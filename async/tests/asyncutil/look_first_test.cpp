// Looking for work before blocking: what ends a look, how many threads may look at once, and
// an io_context run that looks between its handlers.
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "async/asyncutil/look_first.hpp"
#include "async/asyncutil/looking_run.hpp"

namespace async = molvex::async;
using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;
// For looks timed by the real clock: a loaded test host must not end them as stalled.
constexpr std::chrono::nanoseconds kNeverStalled = std::chrono::hours(1);

namespace {

// A clock that moves `step` on every reading.
struct SteppingClock {
  std::chrono::nanoseconds step{};
  TimePoint t{};
  TimePoint operator()() {
    TimePoint now = t;
    t += step;
    return now;
  }
};

TEST(LookLimit, PlacesFollowTheCoreCount) {
  const struct {
    size_t cores, places;
  } cases[] = {{1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 1}, {8, 3}, {16, 7}};
  for (const auto& c : cases) EXPECT_EQ(async::LookLimit(c.cores).places(), c.places) << c.cores << " cores";
}

TEST(LookLimit, NoMoreThanItsPlacesAreTakenAndAGoneLookerGivesItsBack) {
  async::LookLimit limit(8);
  auto a = limit.take();
  auto b = limit.take();
  std::optional<async::LookLimit::Place> c(limit.take());
  EXPECT_TRUE(a && b && *c);
  EXPECT_FALSE(limit.take());
  c.reset();
  EXPECT_TRUE(limit.take());
}

TEST(LookForWork, EndsOnItsBoundByTheClock) {
  async::LookLimit limit(8);
  int looks = 0;
  SteppingClock clock{10us};
  auto end = async::look_for_work(
      limit, 100us, [&] { return ++looks, false; }, [] { return false; }, std::ref(clock));
  EXPECT_EQ(end, async::LookEnd::Bound);
  // Readings at 10, 20, ... 90 are inside the bound, 100 is not: nine looks after the first.
  EXPECT_EQ(looks, 10);
  EXPECT_TRUE(limit.take());  // the place was given back
}

TEST(LookForWork, EndsOnAStopOrOnWorkWhileTheClockStands) {
  async::LookLimit limit(8);
  SteppingClock frozen{0ns};
  int looks = 0, stop_checks = 0;
  auto stopped = async::look_for_work(
      limit, 1us, [&] { return ++looks, false; }, [&] { return ++stop_checks == 3; }, std::ref(frozen));
  EXPECT_EQ(stopped, async::LookEnd::Stopped);
  EXPECT_EQ(looks, 3);

  looks = 0;
  auto found = async::look_for_work(
      limit, 1us, [&] { return ++looks == 5; }, [] { return false; }, std::ref(frozen));
  EXPECT_EQ(found, async::LookEnd::Found);
  EXPECT_EQ(looks, 5);

  // Work already there is taken even when a stop is asked for too.
  EXPECT_EQ(async::look_for_work(limit, 1us, [] { return true; }, [] { return true; }, std::ref(frozen)),
            async::LookEnd::Found);
}

// A look whose thread lost its core between two readings ends, and nobody looks until the
// pause is over: on a host without an idle core a yielding looker only comes back late.
TEST(LookForWork, ALookThatLostItsCorePausesAllLooks) {
  async::LookLimit limit(8);
  SteppingClock clock{1ms};
  int looks = 0;
  EXPECT_EQ(async::look_for_work(limit, 1h, [&] { return ++looks, false; }, [] { return false; }, std::ref(clock)),
            async::LookEnd::Stalled);
  EXPECT_EQ(looks, 1);
  EXPECT_TRUE(limit.take());  // the place was given back

  // Read at 2 ms, within the pause (until 1 ms + kContendedPause).
  EXPECT_EQ(async::look_for_work(limit, 1h, [&] { return ++looks, true; }, [] { return false; }, std::ref(clock)),
            async::LookEnd::NoPlace);
  EXPECT_EQ(looks, 1);

  SteppingClock later{10us, TimePoint{} + 1ms + async::kContendedPause};
  EXPECT_EQ(async::look_for_work(limit, 100us, [&] { return ++looks, false; }, [] { return false; }, std::ref(later)),
            async::LookEnd::Bound);
  EXPECT_EQ(looks, 11);
}

TEST(LookForWork, WithoutAFreePlaceNothingIsLookedAt) {
  for (size_t cores : {2, 4}) {
    async::LookLimit limit(cores, kNeverStalled);
    auto held = limit.take();  // on four cores, the one place is taken; on two there is none
    int looks = 0;
    EXPECT_EQ(async::look_for_work(limit, 1h, [&] { return ++looks, true; }, [] { return false; }),
              async::LookEnd::NoPlace)
        << cores << " cores";
    EXPECT_EQ(looks, 0);
  }
}

TEST(RunLookingFirst, AStopEndsALookThatNoBoundWouldEnd) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  async::LookLimit limit(8, kNeverStalled);
  std::atomic<int> ran = 0;
  boost::asio::post(io, [&] { ++ran; });
  auto running = std::async(std::launch::async, [&] { return async::run_looking_first(io, limit, 1h, 1h); });
  // A handler posted while the thread looks is run by it, and the look goes on.
  while (ran < 1) std::this_thread::yield();
  boost::asio::post(io, [&] { ++ran; });
  while (ran < 2) std::this_thread::yield();
  io.stop();
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(running.get(), 2u);
}

TEST(RunLookingFirst, EndsWhenOutOfWorkAsRunDoes) {
  for (size_t cores : {2, 8}) {
    boost::asio::io_context io;
    async::LookLimit limit(cores, kNeverStalled);
    int ran = 0;
    for (int i = 0; i < 3; ++i) boost::asio::post(io, [&] { ++ran; });
    EXPECT_EQ(async::run_looking_first(io, limit, 1h), 3u) << cores << " cores";
    EXPECT_EQ(ran, 3);
    EXPECT_TRUE(io.stopped());
  }
}

// A handler that came after a long wait (a timer's tick on an idle node) is not followed by a
// look; one that came soon after the last is. The wait here is the handler's own short run:
// a limit of nothing makes it long, a limit of an hour makes it short.
TEST(RunLookingFirst, LooksOnlyAfterAHandlerThatCameWithoutALongWait) {
  const struct {
    std::chrono::nanoseconds long_wait;
    size_t looks;
  } cases[] = {{0ns, 0}, {1h, 2}};
  for (const auto& c : cases) {
    boost::asio::io_context io;
    async::LookLimit limit(8, kNeverStalled);
    int ran = 0;
    boost::asio::post(io, [&] { ++ran; });
    boost::asio::post(io, [&] { ++ran; });
    EXPECT_EQ(async::run_looking_first(io, limit, 1ms, c.long_wait), 2u);
    EXPECT_EQ(ran, 2);
    // With looks: the first look runs the second handler, the second finds the context out of work.
    EXPECT_EQ(limit.looks_begun(), c.looks) << "long wait " << c.long_wait.count() << " ns";

    boost::asio::io_context io2;
    async::LookLimit limit2(8, kNeverStalled);
    boost::asio::post(io2, [&] { ++ran; });
    EXPECT_EQ(async::run_looking_first_until(io2, TimePoint::max(), limit2, 1ms, c.long_wait), 1u);
    EXPECT_EQ(limit2.looks_begun(), c.looks / 2) << "until, long wait " << c.long_wait.count() << " ns";
  }
}

TEST(RunLookingFirst, UntilReturnsOnceItsTimeHasPassed) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  async::LookLimit limit(8, kNeverStalled);
  int ran = 0;
  boost::asio::post(io, [&] { ++ran; });
  // A deadline already behind: the run returns at once, the context still holding its work.
  EXPECT_EQ(async::run_looking_first_until(io, TimePoint{}, limit, 1ms), 0u);
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(io.stopped());
}

TEST(RunLookingFirst, UntilRunsWhatComesBeforeItsDeadlineAndEndsOnAStop) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  async::LookLimit limit(8, kNeverStalled);
  int ran = 0;
  boost::asio::post(io, [&] {
    ++ran;
    boost::asio::post(io, [&] {
      ++ran;
      io.stop();
    });
  });
  // The second handler is found by the look after the first; the stop ends the run long
  // before a deadline that never comes.
  EXPECT_EQ(async::run_looking_first_until(io, TimePoint::max(), limit, 1h, 1h), 2u);
  EXPECT_EQ(ran, 2);
  EXPECT_TRUE(io.stopped());
}

}  // namespace
