// Reading a control group's CPU limit from fixture trees of /proc/self and the cgroup files.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <unistd.h>
#include <string>

#include <gtest/gtest.h>

#include "async/asyncutil/cpu_quota.hpp"

namespace async = molvex::async;
namespace fs = std::filesystem;

namespace {

// Each case is written out as a small directory tree, cgroup_cpu_limit reads it through
// CpuQuotaRoots, and the answer is compared with the expected core count or nullopt. The mountinfo
// text says where a hierarchy is mounted and the cgroup text which group the process is in;
// together they give the directory of the limit files. Fixture builds the tree in its constructor
// and deletes it in its destructor, so the cases can reuse one directory in turn.
constexpr const char* kV2Mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// The cpuset hierarchy must not be taken for the cpu one: the v1 case lists it first, with group
// /, while the quota lies under /job of the cpu mount (600000 / 100000 = 6).
constexpr const char* kV1CpuMount =
    "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "32 25 0:28 / /sys/fs/cgroup/cpuset rw,nosuid shared:10 - cgroup cgroup rw,cpuset\n";
// Mounted beside v1, its cpu.max would give 1 core; the expected 6 shows that the v1 cpu hierarchy
// decides.
constexpr const char* kV1UnifiedMount = "33 25 0:29 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";

struct Case {
  const char* name;
  std::string mountinfo;
  std::string cgroup;
  // Keys start with a slash and use the unescaped mount point, so \040 in mountinfo is a real
  // space here.
  std::map<std::string, std::string> files;  // path under the fixture root -> contents
  std::optional<size_t> want;
};

class Fixture {
 public:
  // The process id keeps test processes running side by side apart; within one process only one
  // Fixture may live at a time.
  explicit Fixture(const Case& c) : root_(fs::temp_directory_path() / ("mvx-cpu-quota-" + std::to_string(::getpid()))) {
    // Files left by a killed run with the same id would otherwise supply limits the case does not
    // list.
    fs::remove_all(root_);
    write("proc/mountinfo", c.mountinfo);
    write("proc/cgroup", c.cgroup);
    for (const auto& [path, text] : c.files) write("fs" + path, text);
  }
  ~Fixture() { fs::remove_all(root_); }
  async::CpuQuotaRoots roots() const { return {(root_ / "proc").string(), (root_ / "fs").string()}; }

 private:
  void write(const std::string& rel, const std::string& text) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the limit is read.
    std::ofstream(p) << text;
  }
  fs::path root_;
};

TEST(CgroupCpuLimit, TheTightestLimitOfTheGroupAndItsAncestorsRoundedUpToWholeCores) {
  // Quota over period, rounded up: 250000 / 100000 = 2.5 gives 3.
  const Case cases[] = {
      {"v2 own group", kV2Mount, "0::/app\n", {{"/sys/fs/cgroup/app/cpu.max", "200000 100000\n"}}, 2},
      {"v2 a part of a core rounds up", kV2Mount, "0::/app\n", {{"/sys/fs/cgroup/app/cpu.max", "150000 100000\n"}}, 2},
      {"v2 less than a core is one", kV2Mount, "0::/app\n", {{"/sys/fs/cgroup/app/cpu.max", "20000 100000\n"}}, 1},
      {"v2 no limit anywhere",
       kV2Mount,
       "0::/a/b\n",
       {{"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 a parent's limit holds over an unlimited child",
       kV2Mount,
       "0::/a/b\n",
       {{"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/a/cpu.max", "400000 100000\n"}},
       4},
      {"v2 the child's tighter limit holds",
       kV2Mount,
       "0::/a/b\n",
       {{"/sys/fs/cgroup/a/b/cpu.max", "300000 100000\n"}, {"/sys/fs/cgroup/a/cpu.max", "800000 100000\n"}},
       3},
      {"v2 container: the mount's root is the group itself",
       "40 35 0:26 /kubepods/pod1 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
       "0::/kubepods/pod1\n",
       {{"/sys/fs/cgroup/cpu.max", "250000 100000\n"}},
       3},
      {"v2 escaped mount point",
       "30 25 0:26 / /mnt/cg\\040root rw - cgroup2 cgroup2 rw\n",
       "0::/x\n",
       {{"/mnt/cg root/x/cpu.max", "100000 100000\n"}},
       1},
      {"v1 cpu hierarchy",
       std::string(kV1CpuMount) + kV1UnifiedMount,
       "5:cpuset:/\n4:cpu,cpuacct:/job\n0::/\n",
       {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "600000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/unified/cpu.max", "100000 100000\n"}},
       6},
      {"v1 quota -1 is no limit",
       kV1CpuMount,
       "4:cpu,cpuacct:/job\n",
       {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"unreadable limit files", kV2Mount, "0::/app\n", {}, std::nullopt},
      {"garbage in the limit file", kV2Mount, "0::/app\n", {{"/sys/fs/cgroup/app/cpu.max", "lots\n"}}, std::nullopt},
      {"no cgroup mounted", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", "0::/app\n", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    Fixture f(c);
    EXPECT_EQ(async::cgroup_cpu_limit(f.roots()), c.want) << c.name;
  }
}

TEST(CgroupCpuLimit, NoProcFilesIsNoLimit) {
  EXPECT_EQ(async::cgroup_cpu_limit({"/nonexistent/proc/self", ""}), std::nullopt);
}

}  // namespace
