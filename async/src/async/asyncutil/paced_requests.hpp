// Requests from any thread for one plain thread to do a piece of work (run a drain, say)
// that arrive in bursts. The first request wakes the thread at once; after each round of
// work the thread rests for a fixed time, and requests made meanwhile are only noted and
// handled together when the rest ends. A burst of N requests thus costs the requesters
// at most one wake-up of the thread per rest period instead of N.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace molvex::async {

class PacedRequests {
 public:
  explicit PacedRequests(std::chrono::nanoseconds rest) : rest_(rest) {}
  PacedRequests(const PacedRequests&) = delete;
  PacedRequests& operator=(const PacedRequests&) = delete;

  // Any thread; never blocks for long. True when this request signalled the thread (it was
  // not resting and nothing was pending yet); false when it was only noted.
  bool request();
  // Any thread: next() returns false from now on, ending a rest or a wait at once.
  void close();

  // The working thread: rests after the previous round (not before the first), then waits
  // for a request. True: do one round of work for every request made so far. False: closed.
  bool next();

 private:
  const std::chrono::nanoseconds rest_;
  std::mutex m_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool resting_ = false;  // between two rounds: requests are noted, nobody is woken
  bool closed_ = false;
  bool worked_ = false;   // next() has returned true before
};

}  // namespace molvex::async
