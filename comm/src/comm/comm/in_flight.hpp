// Task data received but not yet processed, as counted in INBOUND_IN_FLIGHT_BYTES.
#pragma once

#include <cstdint>
#include <utility>

namespace molvex::comm {

// Adds a key's declared byte size (positive sizes only) to the process's in-flight bytes,
// saturating at INT64_MAX, and returns what was actually added. A peer can declare any
// 64-bit size: the counter must never wrap negative.
int64_t add_inbound_in_flight(int64_t nbytes);
// Takes `nbytes` back (positive sizes only), never below zero. The worker calls this with a
// key's declared size once it has processed the key's data.
void release_inbound_in_flight(int64_t nbytes);

// What one received bulk-data frame added to the in-flight bytes. Move-only and carried with
// the frame's data: whoever holds it last either hands the data on (keep()) or, by dropping
// it, gives the additions back.
class InFlightTicket {
 public:
  InFlightTicket() = default;
  InFlightTicket(InFlightTicket&& o) noexcept : added_(std::exchange(o.added_, 0)) {}
  InFlightTicket& operator=(InFlightTicket&& o) noexcept {
    if (this != &o) {
      give_back();
      added_ = std::exchange(o.added_, 0);
    }
    return *this;
  }
  InFlightTicket(const InFlightTicket&) = delete;
  InFlightTicket& operator=(const InFlightTicket&) = delete;
  ~InFlightTicket() { give_back(); }

  // Counts one key's declared size.
  void add(int64_t nbytes);
  // The data has been handed on: its bytes stay counted until the worker releases them.
  void keep() noexcept { added_ = 0; }
  // What this ticket would give back.
  uint64_t held() const noexcept { return added_; }

 private:
  void give_back() noexcept;
  uint64_t added_ = 0;
};

}  // namespace molvex::comm
