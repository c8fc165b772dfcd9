// The CPU time a process may use, as a number of cores, when its control group caps it.
//
// A container limited to two cores' worth of time (a CPU quota) still sees every core of
// its host in its affinity mask. Sizing by the mask there is worse than slow: threads that
// look for work spend the quota that the threads doing the work need, and the whole group
// is throttled for the rest of each period. Under a quota of two cores on a host of fifteen,
// a no-op map of 20,000 tasks took 1.34 times as long with lookers sized by the mask as with
// lookers sized by the quota (none, on two cores).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace molvex::async {

// Where the probe reads: the real /proc/self, or a fixture tree in tests. Mount points
// named in the mount table are read under `fs_root` ("" for the real file system).
struct CpuQuotaRoots {
  std::string proc_self = "/proc/self";
  std::string fs_root;
};

// ceil(quota / period) of the tightest CPU limit on the process's control group and on
// each of its ancestors up to the mount's root, at least 1; none when nothing caps it or
// the files cannot be read. Both cgroup versions: `cpu.max` (v2), `cpu.cfs_quota_us` and
// `cpu.cfs_period_us` (v1, the hierarchy holding the cpu controller), v1 first when both
// are mounted. Reads the files afresh on every call.
std::optional<size_t> cgroup_cpu_limit(const CpuQuotaRoots& roots = {});

}  // namespace molvex::async
