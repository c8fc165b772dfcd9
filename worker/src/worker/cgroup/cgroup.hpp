// Memory figures of the worker process: the cgroup (version 2) that holds it and its
// resident set size. Each call reads its files afresh and keeps nothing between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace molvex::worker {

// One successful reading of the cgroup. `current_bytes` and `nonreclaimable_bytes` come
// from the level whose limit is `max_bytes` (or the process's own cgroup when no level has
// a limit), so that callers can divide them by it.
struct CgroupMemory {
  std::optional<uint64_t> max_bytes;
  uint64_t current_bytes = 0;
  uint64_t nonreclaimable_bytes = 0;

  friend bool operator==(const CgroupMemory&, const CgroupMemory&) = default;
};

// Where the probes look: the real /proc/self and /sys/fs/cgroup, or fixture trees in tests.
struct ProbeRoots {
  std::string proc_self = "/proc/self";
  std::string cgroup_mount = "/sys/fs/cgroup";
};

namespace cgroup {
// None when the process has no usable cgroup v2 memory controller. Never logs.
std::optional<CgroupMemory> read(const ProbeRoots& roots = {});
}  // namespace cgroup

namespace sysmem {
// Resident bytes from <proc_self>/statm (pages of 4096 bytes); 0 when unavailable.
uint64_t current_rss_bytes(const ProbeRoots& roots = {});
}  // namespace sysmem

// The whole file as text; none when it cannot be read.
std::optional<std::string> read_text_file(const std::string& path);

}  // namespace molvex::worker
