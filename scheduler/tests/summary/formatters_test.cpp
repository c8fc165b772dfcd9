#include "scheduler/summary/formatters.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace molvex::summary {
namespace {

using namespace std::chrono_literals;
using D = std::optional<std::chrono::nanoseconds>;

TEST(ParseDuration, Grammar) {
  struct Case {
    std::string_view text;
    D expected;
  };
  const Case cases[] = {
      {"  250 ms  ", 250ms}, {"10", 10s},  {"10s", 10s}, {"+3s", 3s},  {"0ms", 0ms}, {"0", 0s},
      {"", D()},             {"s", D()},   {"ms", D()},  {"-1", D()},  {"1.5s", D()}, {"5m", D()},
      {"5S", D()},           {"5 sec", D()}, {"18446744073709551616", D()}, {"+", D()}, {"++1", D()},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_duration(c.text), c.expected) << "'" << c.text << "'";
}

TEST(FormatBytes, DecimalUnitsChosenBeforeRounding) {
  struct Case {
    uint64_t n;
    const char* expected;
  };
  const Case cases[] = {
      {0, "0B"},          {999, "999B"},          {1000, "1KB"},          {1499, "1KB"},
      {999'999, "1000KB"}, {1'000'000, "1MB"},   {999'999'999, "1000MB"}, {1'500'000'000, "1.5GB"},
      {1'250'000'000, "1.2GB"} /* exact tie below: 1.25 is exact, rounds to even */,
      {UINT64_MAX, "18446744073.7GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.n), c.expected) << c.n;
}

TEST(FormatRate, Units) {
  EXPECT_EQ(format_rate(0), "0B/s");
  EXPECT_EQ(format_rate(999.4), "999B/s");
  EXPECT_EQ(format_rate(999.6), "1000B/s");
  EXPECT_EQ(format_rate(2.5e3), "2KB/s");  // exact tie to even
  EXPECT_EQ(format_rate(10e6), "10MB/s");
  EXPECT_EQ(format_rate(2e9), "2.0GB/s");
}

TEST(FormatPair, Sides) {
  EXPECT_EQ(format_pair("1MB", "2MB", " chunks"), "1MB\u2193 2MB\u2191 chunks");
  EXPECT_EQ(format_pair("1MB", std::nullopt, "x"), "1MB\u2193x");
  EXPECT_EQ(format_pair(std::nullopt, "2MB", ""), "2MB\u2191");
  EXPECT_EQ(format_pair(std::nullopt, std::nullopt, " chunks"), "");
}

TEST(NetworkLine, Cases) {
  // 50 MB in 5 s by 2 workers that spent 1 s sending in 100 sends, 3 transfers in flight.
  EXPECT_EQ(format_network_line(50'000'000, 1'000'000'000, 100, 5'000'000'000, 2, 3, 1'200'000, 1, 4),
            "50MB  10%  10MB/s  500KB msgs  in-flight=3 (1MB)  failed=+1 (total 4)");
  EXPECT_EQ(format_network_line(0, 0, 0, 5'000'000'000, 1, 0, 0, 0, 0), std::nullopt);
  EXPECT_EQ(format_network_line(0, 0, 0, 5'000'000'000, 1, 0, 0, 0, 2), "0B  0B/s  failed=2");
  // Every failure so far is new: no "+".
  EXPECT_EQ(format_network_line(0, 0, 0, 5'000'000'000, 1, 0, 0, 2, 2), "0B  0B/s  failed=2");
  // A zero interval divides nothing.
  EXPECT_EQ(format_network_line(1000, 5, 1, 0, 0, 0, 0, 0, 0), "1KB  0%  0B/s  1KB msgs");
  // interval × workers overflows: the share is taken against the largest value.
  EXPECT_EQ(format_network_line(1, 1, 0, UINT64_MAX, 3, 0, 0, 0, 0), "1B  0%  0B/s");
}

TEST(DiskLine, Cases) {
  // 120 MB spilled in 60 writes taking 0.4 s over 5 s with 2 workers, nothing read back.
  EXPECT_EQ(format_disk_line(120'000'000, 400'000'000, 60, 0, 0, 0, 5'000'000'000, 2),
            "120MB\u2193  4%\u2193  24MB/s\u2193  2MB\u2193 chunks");
  EXPECT_EQ(format_disk_line(0, 0, 0, 0, 0, 0, 5'000'000'000, 2), std::nullopt);
  EXPECT_EQ(format_disk_line(2000, 10, 2, 3000, 0, 0, 0, 1),
            "2KB\u2193 3KB\u2191  0%\u2193 0%\u2191  0B/s\u2193 0B/s\u2191  1KB\u2193 0B\u2191 chunks");
}

}  // namespace
}  // namespace molvex::summary
