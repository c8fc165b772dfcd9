// The death dump: one JSON document of what a worker held and was doing when SIGTERM came.
// The full form is built while the worker-state lock is held by a process about to die,
// so its three expensive scans share one 20 ms budget and say when they were cut short;
// the minimal form, for a lock that could not be taken, touches no worker state.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "worker/cgroup/cgroup.hpp"
#include "worker/malloc_trim/allocator.hpp"
#include "core/worker/state.hpp"

namespace molvex::worker {

// Figures taken once when the signal is handled.
struct SigtermSnapshot {
  uint64_t timestamp_ns = 0;  // wall clock, since the Unix epoch
  uint32_t pid = 0;
  uint64_t fresh_rss_bytes = 0;
  int64_t inbound_in_flight_bytes = 0;  // already clamped to at least 0
  std::optional<CgroupMemory> cgroup;
  std::optional<AllocatorFigures> allocator;
};

// A copy of the worker's transfer counters taken with the snapshot.
struct TransferCountersCopy {
  uint64_t send_serialize_ns = 0;
  uint64_t send_bytes = 0;
  uint64_t bytes_received = 0;
  uint64_t send_count = 0;
  uint64_t send_ns = 0;
  // transfer_send_serialized, transfer_send_compressed, spill_serialized, spill_compressed,
  // unspill_current_compressed, unspill_decompressed
  std::array<uint64_t, 6> gauges{};
  uint64_t transient_sum() const;
};

inline constexpr uint64_t kDumpScanBudgetNs = 20'000'000;
inline constexpr uint64_t kStateLockTimeoutMs = 50;
inline constexpr size_t kDumpTopLen = 20;
inline constexpr size_t kDumpSampleLen = 50;

// The caller holds the worker-state lock for the whole call. `mono_ns` is the monotonic
// clock the 20 ms scan budget is measured on.
boost::json::value build_locked_dump(const WorkerStateData& st, const SigtermSnapshot& snap,
                                     const TransferCountersCopy& counters, uint64_t state_lock_wait_ns,
                                     const std::function<uint64_t()>& mono_ns);

boost::json::value build_minimal_dump(std::string_view address, const SigtermSnapshot& snap,
                                      const TransferCountersCopy& counters, uint64_t state_lock_wait_ns);

// The "allocator" object, or null without allocator figures.
boost::json::value allocator_json(const SigtermSnapshot& snap);

// At most 50 keys of tasks in `state`: the first found, then sorted by bytes.
std::vector<std::string> sorted_sample(const KeyMap<WorkerTaskData>& tasks, WorkerTaskState state);

}  // namespace molvex::worker
