// How a worker sends task data to its peers: read from the configuration once, where the
// worker is built, and held by its record. Tests and benchmarks build a worker with the
// values they need instead of changing the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace molvex::worker {

struct PeerSendSettings {
  // Bytes per second that replace the measured network bandwidth in codec choices; none:
  // the measurement.
  std::optional<double> net_bandwidth;
  uint64_t write_concurrency;  // writes to peers at once, at least 1
  std::chrono::nanoseconds send_timeout;
  // Logical bytes up to which queued transfers to one peer go out as one frame; 0: none.
  uint64_t merge_bytes;

  static PeerSendSettings from_config();
};

}  // namespace molvex::worker
