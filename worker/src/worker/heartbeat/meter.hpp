// The arithmetic of one heartbeat: rates from the differences of cumulative counters
// between two ticks, the fields read from the worker state under its lock, and the memory
// pressure flag. No I/O and no waiting: the heartbeat loop feeds it what it sampled.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "worker/cgroup/cgroup.hpp"
#include "worker/malloc_trim/allocator.hpp"
#include "core/records/worker_metrics.hpp"
#include "core/worker/state.hpp"

namespace molvex::worker {

// The worker's shared I/O statistics, read one counter at a time outside the state lock.
struct IoStatsReading {
  uint64_t serialize_ns = 0;
  uint64_t bytes_sent = 0;
  uint64_t send_count = 0;
  uint64_t send_ns = 0;
  uint64_t keys_sent = 0;
  uint64_t wire_bytes_sent = 0;
  uint64_t send_queue_ns = 0;
  uint64_t send_write_queue_ns = 0;
  uint64_t compress_ns = 0;
  // transfer_send_serialized, transfer_send_compressed, spill_serialized, spill_compressed,
  // unspill_current_compressed, unspill_decompressed
  std::array<uint64_t, 6> gauges{};
  TransferPrefixRows transfer_prefixes;
};

// Cumulative host and process counters of one tick.
struct HostTotals {
  uint64_t net_tx = 0, net_rx = 0;
  uint64_t disk_written = 0, disk_read = 0;
  uint64_t socket_tx = 0, socket_rx = 0;
  uint64_t gil_wait_ns = 0;  // exec_acquire_gil total
};

// Memory pressure: a limit above 0 and managed / limit above the spill fraction, or
// process / limit above 0.6 while managed / limit is above the spill target fraction.
bool memory_pressure_flag(std::optional<uint64_t> limit, uint64_t managed, uint64_t process, double spill_fraction,
                          double spill_target_fraction);

// What the state said that the heartbeat acts on after releasing the lock.
struct StateOutcome {
  Instructions start;  // ready tasks to start after a resume
  bool pressure_or_paused = false;
  bool idle = false;
  bool busy_io = false;
  uint64_t managed_bytes = 0;
};

class HeartbeatMeter {
 public:
  explicit HeartbeatMeter(uint64_t nthreads) : nthreads_(nthreads) {}

  // The baseline the first tick measures from.
  void start(const HostTotals& totals, uint64_t now_mono_ns);

  // Rates from the host totals (fields 6, 10 to 13, 18, 19); remembers them for the next
  // tick. A failed sample passes the previous totals (see previous()).
  void host_rates(WorkerMetrics& m, const HostTotals& now, uint64_t now_mono_ns);
  const HostTotals& previous() const { return prev_; }

  // Figures read outside the state lock: the process sample, the I/O statistics, the
  // inbound bytes (negative read as 0) and the allocator (all 0 when absent).
  static void unlocked_fields(WorkerMetrics& m, double cpu_percent, uint64_t memory_bytes, uint64_t exec_call_ns,
                              const IoStatsReading& io, int64_t inbound_in_flight,
                              const std::optional<AllocatorFigures>& allocator);

  // Under the state lock: feeds the fresh memory figures to the state (which re-evaluates
  // the pause), then computes the pressure and idle flags and the state-derived fields and
  // rates.
  StateOutcome apply_state(WorkerStateData& state, WorkerMetrics& m, uint64_t memory_bytes,
                           const std::optional<CgroupMemory>& cgroup);

 private:
  uint64_t nthreads_;
  HostTotals prev_;
  uint64_t prev_ns_ = 0;
  double elapsed_secs_ = 0.0;
  // state and stats counters of the previous tick, starting at 0
  uint64_t prev_spill_bytes_ = 0, prev_unspill_bytes_ = 0, prev_bytes_received_ = 0;
  uint64_t prev_bytes_sent_ = 0;
};

}  // namespace molvex::worker
