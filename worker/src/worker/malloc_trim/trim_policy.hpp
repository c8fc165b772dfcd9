// When the heartbeat hands memory back: an explicit malloc_trim (under pressure, or after
// a quiet spell with plenty of free arena memory) and a Python garbage collection under
// pressure, each at most once per interval. Pure: the heartbeat hands in the time and the
// figures of its tick and starts the bodies it is told to.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "worker/malloc_trim/trim_settings.hpp"

namespace molvex::worker {

enum class TrimReason { Pressure, Idle };
std::string_view to_string(TrimReason r) noexcept;

// What one heartbeat saw.
struct TrimInputs {
  bool pressure_or_paused = false;
  bool idle = false;     // no ready, executing, waiting or waiting-on-disk task
  bool busy_io = false;  // a spill, unspill or receive-to-disk in flight
  uint64_t inbound_in_flight_bytes = 0;
  uint64_t rss_bytes = 0;        // the heartbeat's process memory figure
  uint64_t allocated_bytes = 0;  // uordblks; 0 when the sampler failed
  uint64_t mmap_bytes = 0;       // hblkhd
  uint64_t free_bytes = 0;       // fordblks
};

struct TrimDecision {
  bool collect_garbage = false;
  std::optional<TrimReason> trim;
};

class TrimPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TrimPolicy(TrimSettings s) : s_(s) {}

  TrimDecision decide(const TrimInputs& in, Clock::time_point now);

  const TrimSettings& settings() const { return s_; }

 private:
  TrimSettings s_;
  std::optional<Clock::time_point> last_trim_;
  std::optional<Clock::time_point> last_gc_;
  std::optional<Clock::time_point> quiet_since_;
};

}  // namespace molvex::worker
