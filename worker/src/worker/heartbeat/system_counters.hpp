// Network and block-device totals of the host, and the blocking sampler that reads them
// with the cgroup and allocator figures once per heartbeat.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "worker/cgroup/cgroup.hpp"
#include "worker/malloc_trim/allocator.hpp"

namespace molvex::worker {

// Where the sampler reads the host's counters: <proc>/net/dev, <proc>/diskstats and
// <proc>/self/mounts. Tests point it at fixture trees.
struct HostRoots {
  std::string proc = "/proc";
  ProbeRoots probes;
};

// Cumulative bytes of every network interface seen so far. An interface that disappears
// keeps its last counters, so its past traffic does not vanish from the totals (which
// would show as a negative step, then a burst).
class NetworkList {
 public:
  // Re-reads <proc>/net/dev; false when it cannot be read (the list stays as it was).
  // New interfaces join; with `drop_missing` those no longer listed are removed.
  bool refresh(const HostRoots& roots, bool drop_missing = false);
  // (transmitted, received), summed modulo 2^64.
  std::pair<uint64_t, uint64_t> totals() const;
  size_t size() const { return ifaces_.size(); }

 private:
  std::map<std::string, std::pair<uint64_t, uint64_t>> ifaces_;  // name -> (tx, rx)
};

// One mounted block device with its cumulative I/O.
struct DiskEntry {
  std::string device;
  uint64_t written_bytes = 0;
  uint64_t read_bytes = 0;
};

// The mounted block devices and their I/O counters, enumerated afresh at every refresh
// (so a list that came back empty after a failed tick fills again at the next one).
class DiskList {
 public:
  bool refresh(const HostRoots& roots);
  const std::vector<DiskEntry>& disks() const { return disks_; }

 private:
  std::vector<DiskEntry> disks_;
};

// (written, read) over the disks, each device name counted once (its first entry).
std::pair<uint64_t, uint64_t> sum_device_io(const std::vector<DiskEntry>& disks);

struct HeartbeatSample {
  NetworkList networks;
  DiskList disks;
  uint64_t net_transmitted_bytes = 0;
  uint64_t net_received_bytes = 0;
  uint64_t disk_written_bytes = 0;
  uint64_t disk_read_bytes = 0;
  std::optional<AllocatorFigures> allocator;
  std::optional<CgroupMemory> cgroup;
};

// The blocking sampler: refreshes both lists (which it owns while it runs and hands back),
// totals them, reads the cgroup and the allocator.
HeartbeatSample sample_system(NetworkList networks, DiskList disks, const HostRoots& roots = {});

}  // namespace molvex::worker
