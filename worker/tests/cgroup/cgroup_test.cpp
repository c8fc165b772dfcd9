/*
 * Checks the worker's memory probes against small fake proc and cgroup trees, and the byte
 * formatter against fixed texts. Each table row gets a fresh TempTree, the files it names are
 * written there, and ProbeRoots points the probe at that tree instead of the real system. Files a
 * row leaves out are truly absent, which is how the missing-file cases arise.
 */
#include "worker/cgroup/cgroup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "worker/cgroup/format_bytes.hpp"
#include "common/temp_tree.hpp"

namespace molvex::worker {
namespace {

using testing::TempTree;

// The expected figure is anon + file_dirty + unevictable + file_writeback: 1000 + 20 + 300 + 4000
// = 5320. The large plain file count must stay out of the sum, so including it by mistake would be
// obvious.
constexpr const char* kStat = "anon 1000\nfile 99999\nfile_dirty 20\nunevictable 300\nfile_writeback 4000\n";

// One directory of the fake hierarchy. A nullopt member means the file is not created, which
// differs from a file holding "max".
struct Level {
  std::string dir;  // relative to the cgroup mount, "" for the mount itself
  std::optional<std::string> max;
  std::optional<std::string> current;
  std::optional<std::string> stat;
};

struct Case {
  const char* name;
  std::string self_cgroup;
  std::vector<Level> levels;
  std::optional<CgroupMemory> expected;
};

TEST(CgroupRead, Table) {
  // In the second row a/b has the smallest limit (1073741824 against 2147483648 for a), so usage
  // 222 and 5 + 6 = 11 are read there too, not from the process's own cgroup.
  const std::vector<Case> cases = {
      {"root cgroup reads the mount's own files",
       "0::/\n",
       {{"", "536870912", "700", kStat}, {"a", "1", "1", kStat}},
       CgroupMemory{536870912, 700, 5320}},
      {"the parent's limit is the tightest; figures come from the parent",
       "0::/a/b/c\n",
       {{"a/b/c", "max", "1", "anon 1\n"},
        {"a/b", "1073741824", "222", "anon 5\nfile_dirty 6\n"},
        {"a", "2147483648", "333", "anon 7\n"},
        {"", std::nullopt, "444", "anon 9\n"}},
       CgroupMemory{1073741824, 222, 11}},
      {"equal limits: the innermost level wins",
       "0::/a/b\n",
       {{"a/b", "1073741824", "10", "anon 1\n"}, {"a", "1073741824", "20", "anon 2\n"}},
       CgroupMemory{1073741824, 10, 1}},
      {"max everywhere: no limit, figures from the own cgroup",
       "0::/a/b\n",
       {{"a/b", "max\n", "10", kStat}, {"a", "max", "20", "anon 2\n"}, {"", std::nullopt, "30", "anon 3\n"}},
       CgroupMemory{std::nullopt, 10, 5320}},
      {"whitespace around a limit; a negative limit counts as none",
       "0::/a\n",
       {{"a", "  536870912 \n", "10", "anon 1\n"}, {"", "-1", "20", "anon 2\n"}},
       CgroupMemory{536870912, 10, 1}},
      {"v1 lines before the v2 entry and carriage returns are skipped",
       "4:memory:/x\r\n0::/a\r\n",
       {{"a", "100", "10", "anon 1\r\nunevictable 2\r\n"}},
       CgroupMemory{100, 10, 3}},
      {"only v1 lines: none", "4:memory:/x\n", {{"x", "100", "10", kStat}}, std::nullopt},
      {"no anon line: none even with a usage", "0::/a\n", {{"a", "100", "10", "file_dirty 5\n"}}, std::nullopt},
      {"an unparsable anon clears an earlier one", "0::/a\n", {{"a", "100", "10", "anon 5\nanon x\n"}},
       std::nullopt},
      {"an unparsable term counts as 0; the last occurrence counts",
       "0::/a\n",
       {{"a", "100", "10", "anon 5\nfile_dirty lots\nunevictable 1\nunevictable 2\nfile_writeback\n"}},
       CgroupMemory{100, 10, 7}},
      {"unparsable memory.current: none", "0::/a\n", {{"a", "100", "ten", kStat}}, std::nullopt},
      {"missing memory.stat: none", "0::/a\n", {{"a", "100", "10", std::nullopt}}, std::nullopt},
      {"missing memory.current: none", "0::/a\n", {{"a", "100", std::nullopt, kStat}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    t.write("proc/cgroup", c.self_cgroup);
    for (const auto& l : c.levels) {
      // Avoids a doubled slash for the mount itself: "a/b" gives "cg/a/b/", "" gives "cg/".
      std::string d = "cg/" + l.dir + (l.dir.empty() ? "" : "/");
      if (l.max) t.write(d + "memory.max", *l.max);
      if (l.current) t.write(d + "memory.current", *l.current);
      if (l.stat) t.write(d + "memory.stat", *l.stat);
    }
    EXPECT_EQ(cgroup::read(ProbeRoots{t.str("proc"), t.str("cg")}), c.expected);
  }
}

TEST(CgroupRead, NoProcFileIsNone) {
  TempTree t;
  EXPECT_EQ(cgroup::read(ProbeRoots{t.str("proc"), t.str("cg")}), std::nullopt);
}

TEST(ResidentBytes, Table) {
  // The second field is the resident page count: 250 * 4096 = 1024000. A missing, negative or
  // overflowing count gives 0; 4503599627370496 is 2^52, and times 2^12 it just reaches 2^64.
  const std::vector<std::pair<std::optional<std::string>, uint64_t>> cases = {
      {"1000 250 30 1 0 200 0\n", 1024000},
      {"1000\n", 0},
      {"1000 -5 1\n", 0},
      {"1000 4503599627370496 1\n", 0},  // pages * 4096 beyond 64 bits
      {std::nullopt, 0},
  };
  for (const auto& [text, expected] : cases) {
    TempTree t;
    if (text) t.write("proc/statm", *text);
    EXPECT_EQ(sysmem::current_rss_bytes(ProbeRoots{t.str("proc"), t.str("cg")}), expected) << text.value_or("(none)");
  }
}

TEST(ResidentBytes, ReadsThisProcess) { EXPECT_GT(sysmem::current_rss_bytes(), 0u); }

TEST(FormatBytesBinary, Table) {
  // The unit is picked before rounding, so 1048575 stays in KB and prints as 1024.0. 1280 is
  // exactly 1.25 KB and prints as 1.2. GB is the largest unit, hence 5120.0 GB, and the INT64_MIN
  // row covers a value whose negation does not fit in int64_t.
  const std::vector<std::pair<int64_t, const char*>> cases = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},       {1280, "1.2 KB"},
      {1536, "1.5 KB"},     {1048575, "1024.0 KB"},   {1048576, "1.0 MB"},    {1073741824, "1.0 GB"},
      {5497558138880, "5120.0 GB"}, {-2048, "-2.0 KB"}, {-1023, "-1023 B"},
      {INT64_MIN, "-8589934592.0 GB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_bytes_binary(n), text) << n;
}

}  // namespace
}  // namespace molvex::worker
