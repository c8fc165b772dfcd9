/*
 * Requests set one flag under the mutex, and next() turns however many came into a single round.
 */
#include "async/asyncutil/paced_requests.hpp"

namespace molvex::async {

bool PacedRequests::request() {
  {
    std::lock_guard l(m_);
    if (pending_ || closed_) return false;
    pending_ = true;
    // next() tests pending_ itself after the rest, so no signal is needed.
    if (resting_) return false;
  }
  cv_.notify_one();
  return true;
}

void PacedRequests::close() {
  {
    std::lock_guard l(m_);
    closed_ = true;
  }
  cv_.notify_one();
}

bool PacedRequests::next() {
  std::unique_lock l(m_);
  if (worked_) {
    resting_ = true;
    cv_.wait_for(l, rest_, [&] { return closed_; });
    resting_ = false;
  }
  cv_.wait(l, [&] { return pending_ || closed_; });
  if (closed_) return false;
  // Cleared before the work starts, so a request made during it earns another round.
  pending_ = false;
  worked_ = true;
  return true;
}

}  // namespace molvex::async
