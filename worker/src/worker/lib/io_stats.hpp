// The worker's input and output statistics: counters and gauges that the pipelines and the
// receive path write without the state mutex, and the heartbeat and death dump read.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/records/worker_metrics.hpp"

namespace molvex::worker {

enum class CurrentBytesKind : uint8_t {
  TransferSendSerialized = 0,
  TransferSendCompressed = 1,
  SpillSerialized = 2,
  SpillCompressed = 3,
  UnspillCurrentCompressed = 4,
  UnspillDecompressed = 5,
};
inline constexpr size_t kCurrentBytesKinds = 6;

struct WorkerIoStats {
  std::atomic<uint64_t> serialize_ns{0};
  std::atomic<uint64_t> bytes_sent{0};
  std::atomic<uint64_t> counter_bytes_received{0};
  std::atomic<uint64_t> compress_test_bytes{0};
  std::atomic<uint64_t> send_count{0};
  std::atomic<uint64_t> send_ns{0};
  std::atomic<uint64_t> keys_sent{0};
  std::atomic<uint64_t> wire_bytes_sent{0};
  std::atomic<uint64_t> send_queue_ns{0};
  std::atomic<uint64_t> send_write_queue_ns{0};
  std::atomic<uint64_t> compress_ns{0};
  std::array<std::atomic<uint64_t>, kCurrentBytesKinds> gauges{};

  // Rows per task prefix; the mutex is held only to look up or update rows.
  std::mutex transfer_prefixes_mutex;
  std::map<std::string, TransferPrefixMetrics> transfer_prefixes;

  // Bandwidth estimates in bytes per second, 0 until measured; replaced by their writers.
  std::atomic<double> net_bandwidth{0.0};
  std::atomic<double> disk_bandwidth{0.0};

  uint64_t gauge(CurrentBytesKind kind) const {
    return gauges[static_cast<size_t>(kind)].load(std::memory_order_relaxed);
  }
};

// One gauge (or the disk bandwidth estimate) as a handle that keeps the whole record
// alive, for code that takes gauges one by one (the spill and unspill pipelines).
inline std::shared_ptr<std::atomic<uint64_t>> gauge_handle(const std::shared_ptr<WorkerIoStats>& stats,
                                                          CurrentBytesKind kind) {
  return {stats, &stats->gauges[static_cast<size_t>(kind)]};
}
inline std::shared_ptr<std::atomic<double>> disk_bandwidth_handle(const std::shared_ptr<WorkerIoStats>& stats) {
  return {stats, &stats->disk_bandwidth};
}

// Bytes reserved on one gauge for as long as the guard lives.
class CurrentBytes {
 public:
  CurrentBytes(std::shared_ptr<WorkerIoStats> stats, uint64_t bytes, CurrentBytesKind kind);
  ~CurrentBytes();
  CurrentBytes(CurrentBytes&& o) noexcept;
  CurrentBytes& operator=(CurrentBytes&& o) noexcept;
  CurrentBytes(const CurrentBytes&) = delete;
  CurrentBytes& operator=(const CurrentBytes&) = delete;

  uint64_t bytes() const noexcept { return bytes_; }
  CurrentBytesKind kind() const noexcept { return kind_; }

 private:
  void release() noexcept;
  std::shared_ptr<WorkerIoStats> stats_;
  uint64_t bytes_ = 0;
  CurrentBytesKind kind_;
};

}  // namespace molvex::worker
