/*
 * Adjusts a shared atomic byte count through compare-and-exchange loops, so a clamped result is
 * stored only if the count has not changed meanwhile. A ticket sums what its adds really
 * contributed and returns exactly that.
 */
#include "comm/comm/in_flight.hpp"

#include <algorithm>
#include <limits>

namespace molvex::comm {

namespace {
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
}

int64_t add_inbound_in_flight(ConnectionCounters& counters, int64_t nbytes) {
  if (nbytes <= 0) return 0;
  auto& c = counters.inbound_in_flight_bytes;
  int64_t cur = c.load(std::memory_order_relaxed);
  int64_t next;
  do {
    // Compared by subtraction, as the sum could overflow: at kMax - 10, adding 25 stores kMax and
    // returns 10.
    next = cur > kMax - nbytes ? kMax : cur + nbytes;
  } while (!c.compare_exchange_weak(cur, next, std::memory_order_relaxed));
  return next - cur;
}

void release_inbound_in_flight(ConnectionCounters& counters, int64_t nbytes) {
  if (nbytes <= 0) return;
  auto& c = counters.inbound_in_flight_bytes;
  int64_t cur = c.load(std::memory_order_relaxed);
  int64_t next;
  do {
    // Releasing 50 from 30 leaves 0.
    next = cur < nbytes ? std::min<int64_t>(cur, 0) : cur - nbytes;
  } while (!c.compare_exchange_weak(cur, next, std::memory_order_relaxed));
}

void release_inbound_in_flight_all(ConnectionCounters& counters, uint64_t nbytes) {
  while (nbytes != 0) {
    uint64_t part = std::min<uint64_t>(nbytes, static_cast<uint64_t>(kMax));
    release_inbound_in_flight(counters, static_cast<int64_t>(part));
    nbytes -= part;
  }
}

void InFlightTicket::add(int64_t nbytes) {
  if (!counters_) return;
  uint64_t added = static_cast<uint64_t>(add_inbound_in_flight(*counters_, nbytes));
  added_ = added_ > std::numeric_limits<uint64_t>::max() - added ? std::numeric_limits<uint64_t>::max() : added_ + added;
}

void InFlightTicket::give_back() noexcept {
  if (added_ == 0 || !counters_) return;
  // Zeroing `added_` in the same step keeps a second call from releasing the bytes twice.
  release_inbound_in_flight_all(*counters_, std::exchange(added_, 0));
}

}  // namespace molvex::comm
