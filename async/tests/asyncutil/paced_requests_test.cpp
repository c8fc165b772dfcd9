// Requests for a thread's work that come in bursts: how many of them wake the thread, and
// that none is lost.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "async/asyncutil/paced_requests.hpp"

namespace async = molvex::async;
using namespace std::chrono_literals;

namespace {

// The working thread: counts its rounds until closed.
struct Worker {
  explicit Worker(async::PacedRequests& r)
      : done(std::async(std::launch::async, [&r, this] {
          while (r.next()) ++rounds;
        })) {}
  std::atomic<int> rounds = 0;
  std::future<void> done;

  bool wait_rounds(int n) {
    for (int i = 0; i < 10000 && rounds < n; ++i) std::this_thread::sleep_for(1ms);
    return rounds >= n;
  }
};

TEST(PacedRequests, RequestsDuringTheRestWakeNobodyAndAreHandledTogetherAfterIt) {
  async::PacedRequests requests(50ms);
  Worker w(requests);
  // The thread is idle: the first request wakes it (or it was not asleep yet and finds it).
  requests.request();
  ASSERT_TRUE(w.wait_rounds(1));
  int woke = 0;
  for (int i = 0; i < 100; ++i) woke += requests.request();
  // One round for the whole burst, once the rest is over; none of its requests woke anyone.
  ASSERT_TRUE(w.wait_rounds(2));
  EXPECT_EQ(woke, 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(w.rounds, 2);  // nothing more was asked
  requests.close();
  EXPECT_EQ(w.done.wait_for(10s), std::future_status::ready);
}

TEST(PacedRequests, ARequestAfterTheRestWakesTheThreadAgain) {
  async::PacedRequests requests(1ms);
  EXPECT_TRUE(requests.request());   // nobody waits yet: noted, and found by the first next()
  EXPECT_FALSE(requests.request());  // already pending
  Worker w(requests);
  ASSERT_TRUE(w.wait_rounds(1));
  std::this_thread::sleep_for(50ms);  // the rest is long over
  EXPECT_TRUE(requests.request());
  ASSERT_TRUE(w.wait_rounds(2));
  requests.close();
  EXPECT_EQ(w.done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(requests.request());
}

TEST(PacedRequests, CloseEndsARestAndAWait) {
  for (bool resting : {false, true}) {
    SCOPED_TRACE(resting ? "resting" : "waiting");
    async::PacedRequests requests(std::chrono::hours(1));
    if (resting) requests.request();
    Worker w(requests);
    if (resting) {
      ASSERT_TRUE(w.wait_rounds(1));
    }
    requests.close();
    EXPECT_EQ(w.done.wait_for(10s), std::future_status::ready);
  }
}

}  // namespace
