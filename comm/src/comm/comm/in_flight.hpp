// Task data received but not yet processed, as counted in a node's inbound in-flight bytes.
#pragma once

#include <cstdint>
#include <utility>

#include "comm/comm/counters.hpp"

namespace molvex::comm {

// Adds a key's declared byte size (positive sizes only) to the in-flight bytes of
// `counters`, saturating at INT64_MAX, and returns what was actually added. A peer can
// declare any 64-bit size: the counter must never wrap negative.
int64_t add_inbound_in_flight(ConnectionCounters& counters, int64_t nbytes);
// Takes `nbytes` back (positive sizes only), never below zero. The worker calls this with a
// key's declared size once it has processed the key's data.
void release_inbound_in_flight(ConnectionCounters& counters, int64_t nbytes);
// The same for any amount, in parts that fit a signed count.
void release_inbound_in_flight_all(ConnectionCounters& counters, uint64_t nbytes);

// What one received bulk-data frame added to the in-flight bytes of the counters it was
// made with. Move-only and carried with the frame's data: whoever holds it last either
// hands the data on (keep()) or, by dropping it, gives the additions back.
class InFlightTicket {
 public:
  InFlightTicket() = default;
  explicit InFlightTicket(ConnectionCountersPtr counters) : counters_(std::move(counters)) {}
  InFlightTicket(InFlightTicket&& o) noexcept
      : counters_(std::move(o.counters_)), added_(std::exchange(o.added_, 0)) {}
  InFlightTicket& operator=(InFlightTicket&& o) noexcept {
    if (this != &o) {
      give_back();
      counters_ = std::move(o.counters_);
      added_ = std::exchange(o.added_, 0);
    }
    return *this;
  }
  InFlightTicket(const InFlightTicket&) = delete;
  InFlightTicket& operator=(const InFlightTicket&) = delete;
  ~InFlightTicket() { give_back(); }

  // Counts one key's declared size (nothing for a ticket made without counters).
  void add(int64_t nbytes);
  // The data has been handed on: its bytes stay counted until the worker releases them.
  void keep() noexcept { added_ = 0; }
  // What this ticket would give back.
  uint64_t held() const noexcept { return added_; }

 private:
  void give_back() noexcept;
  ConnectionCountersPtr counters_;
  uint64_t added_ = 0;
};

}  // namespace molvex::comm
