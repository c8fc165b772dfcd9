#include "core/sampler/process_sampler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "values/alloc_probe.hpp"

MOLVEX_DEFINE_ALLOC_PROBE()

namespace molvex {
namespace {

namespace fs = std::filesystem;

// A fake /proc tree in a fresh temporary directory.
class FakeProc {
 public:
  FakeProc() {
    char tmpl[] = "/tmp/molvex-sampler-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "self");
  }
  ~FakeProc() { fs::remove_all(root_); }
  void write(const std::string& rel, const std::string& text) {
    std::ofstream(root_ / rel, std::ios::binary | std::ios::trunc) << text;
  }
  void remove(const std::string& rel) { fs::remove(root_ / rel); }
  std::string root() const { return root_.string(); }

  // /proc/stat with the machine-wide total split over the first counters.
  void stat(uint64_t total, int cpus = 4) {
    std::string s = "cpu  " + std::to_string(total) + " 0 0 0 0 0 0 0 0 0\n";
    for (int i = 0; i < cpus; ++i) s += "cpu" + std::to_string(i) + " 1 0 0 0\n";
    write("stat", s + "intr 1 2 3\n");
  }
  void self_stat(uint64_t utime, uint64_t stime, const std::string& comm = "python") {
    write("self/stat", "4242 (" + comm + ") S 1 1 1 0 -1 4194560 100 0 0 0 " + std::to_string(utime) +
                           " " + std::to_string(stime) + " 0 0 20 0 1 0 12345 1000 200\n");
  }

 private:
  fs::path root_;
};

TEST(ProcessSamplerTest, CpuPercentFromTwoSamples) {
  FakeProc p;
  p.write("meminfo", "MemTotal:       16384 kB\nMemFree: 1 kB\n");
  p.stat(1000);
  p.self_stat(10, 10);
  p.write("self/status", "Name: python\nVmRSS:\t  2048 kB\n");
  ProcessSampler s(p.root());
  EXPECT_EQ(s.cpu_count(), 4u);
  EXPECT_EQ(s.total_memory_bytes(), 16384u * 1024);
  ProcessSample first = s.sample();
  EXPECT_EQ(first.cpu_percent, 0.0);
  EXPECT_EQ(first.rss_bytes, 2048u * 1024);
  EXPECT_EQ(first.total_memory_bytes, 16384u * 1024);
  EXPECT_GT(first.timestamp_ns, 0u);
  // Half of one CPU on a 4-CPU machine: 400 machine ticks, 50 process ticks.
  p.stat(1400);
  p.self_stat(40, 30);
  EXPECT_DOUBLE_EQ(s.sample().cpu_percent, 50.0);
}

// Clients sample ten times a second: once the reading buffer has grown to the files' size,
// a sample allocates nothing large (it used to zero-fill a fresh megabyte per file).
TEST(ProcessSamplerTest, LaterSamplesReuseTheReadingBuffer) {
  FakeProc p;
  p.write("meminfo", "MemTotal:       16384 kB\n");
  p.stat(1000);
  p.self_stat(10, 10);
  p.write("self/status", "Name: python\nVmRSS:\t  2048 kB\n");
  ProcessSampler s(p.root());
  s.sample();
  p.stat(1400);
  p.self_stat(40, 30);
  testing::AllocProbe probe;
  const ProcessSample later = s.sample();
  EXPECT_LT(probe.largest(), size_t{4096});
  EXPECT_DOUBLE_EQ(later.cpu_percent, 50.0);
  EXPECT_EQ(later.rss_bytes, 2048u * 1024);
}

TEST(ProcessSamplerTest, CommandNameWithParenthesesAndSpaces) {
  EXPECT_EQ(ProcessSampler::parse_process_ticks(
                "7 (a) b) S 1 1 1 0 -1 0 0 0 0 0 30 12 0 0 20 0 1 0 1 1 1"),
            std::optional<uint64_t>(42));
  EXPECT_EQ(ProcessSampler::parse_process_ticks("7 (x) S 1 2"), std::nullopt);   // too few fields
  EXPECT_EQ(ProcessSampler::parse_process_ticks("no parenthesis here"), std::nullopt);
  EXPECT_EQ(ProcessSampler::parse_process_ticks("7 (x) S 1 1 1 0 -1 0 0 0 0 0 3x 1"), std::nullopt);
}

TEST(ProcessSamplerTest, TotalTicksTable) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {"cpu  1 2 3 4\ncpu0 1\n", 10},
      {"cpu 5\n", 5},
      {"cpu0 1 2\ncpu  1 2\n", std::nullopt},  // first line must be the summary
      {"cpu  1 x 3\n", std::nullopt},
      {"cpu  18446744073709551615 5\n", UINT64_MAX},  // saturates
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessSampler::parse_total_ticks(c.text), c.expected) << c.text;
}

TEST(ProcessSamplerTest, MalformedStatKeepsThePreviousValues) {
  FakeProc p;
  p.stat(1000);
  p.self_stat(0, 0);
  ProcessSampler s(p.root());
  s.sample();
  p.write("stat", "intr 1 2\ncpu  2000 0\n");  // first line is not the summary
  p.self_stat(100, 0);
  EXPECT_EQ(s.sample().cpu_percent, 0.0);
  // Measured from the last good sample (1000 / 0), not from the failed one.
  p.stat(1400);
  p.self_stat(100, 0);
  EXPECT_DOUBLE_EQ(s.sample().cpu_percent, 100.0);
}

TEST(ProcessSamplerTest, UnreadableFilesGiveZerosAndKeepState) {
  FakeProc p;
  p.stat(1000);
  p.self_stat(0, 0);
  ProcessSampler s(p.root());
  s.sample();
  p.remove("self/stat");
  p.remove("self/status");
  ProcessSample miss = s.sample();
  EXPECT_EQ(miss.cpu_percent, 0.0);
  EXPECT_EQ(miss.rss_bytes, 0u);
  p.stat(1200);
  p.self_stat(100, 0);
  EXPECT_DOUBLE_EQ(s.sample().cpu_percent, 200.0);
}

TEST(ProcessSamplerTest, EqualTotalAndCounterReset) {
  FakeProc p;
  p.stat(1000);
  p.self_stat(500, 0);
  ProcessSampler s(p.root());
  s.sample();
  p.self_stat(600, 0);
  EXPECT_EQ(s.sample().cpu_percent, 0.0);  // total did not advance; previous values replaced
  p.stat(1100);
  p.self_stat(10, 0);  // process counter went backwards: difference taken as 0
  EXPECT_EQ(s.sample().cpu_percent, 0.0);
  p.stat(1200);
  p.self_stat(35, 0);
  EXPECT_DOUBLE_EQ(s.sample().cpu_percent, 100.0);  // 25 of 100 ticks, 4 CPUs
}

TEST(ProcessSamplerTest, MemoryFiguresTable) {
  EXPECT_EQ(ProcessSampler::parse_labelled_kb("VmRSS: abc kB\nVmRSS: 12 kB\n", "VmRSS:"),
            std::optional<uint64_t>(12));  // first line whose value parses
  EXPECT_EQ(ProcessSampler::parse_labelled_kb("Name: x\n", "VmRSS:"), std::nullopt);
  EXPECT_EQ(ProcessSampler::parse_labelled_kb("VmRSS:\n", "VmRSS:"), std::nullopt);
  EXPECT_EQ(ProcessSampler::count_cpus("cpu  1 2\nintr 5\n"), 1u);
  EXPECT_EQ(ProcessSampler::count_cpus("cpu  1\ncpu0 1\ncpu1 1\ncpufreq 3\n"), 2u);
  FakeProc p;  // no meminfo, no stat at all
  p.remove("self");
  ProcessSampler s(p.root());
  EXPECT_EQ(s.total_memory_bytes(), 0u);
  EXPECT_EQ(s.cpu_count(), 1u);
  ProcessSample x = s.sample();
  EXPECT_EQ(x.cpu_percent, 0.0);
  EXPECT_EQ(x.rss_bytes, 0u);
}

TEST(ProcessSamplerTest, RealProcIsReadable) {
  ProcessSampler s;
  EXPECT_GE(s.cpu_count(), 1u);
  EXPECT_GT(s.total_memory_bytes(), 0u);
  EXPECT_GT(s.sample().rss_bytes, 0u);
}

}  // namespace
}  // namespace molvex
