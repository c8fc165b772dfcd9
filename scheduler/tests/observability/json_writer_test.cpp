/*
 * Pins down the text that JsonWriter and append_json_double produce. A chain of writer calls is
 * compared with one literal, a table fixes how chosen doubles print, and random bit patterns are
 * printed and then read back through a JSON parser and strtod. The tests share no state, and the
 * fixed generator seed gives the same patterns on each run.
 */
#include "scheduler/observability/json_writer.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

namespace molvex::observability {
namespace {

TEST(JsonWriter, CompactWithKeysInWrittenOrder) {
  JsonWriter w;
  w.begin_object()
      .field_u64("z", 1)
      .field_opt("a", std::optional<std::string>())
      .key("list")
      .begin_array()
      .i64(-3)
      .boolean(true)
      .null()
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .end_array()
      .field_f64("f", 5.0)
      .end_object();
  EXPECT_EQ(w.str(), R"({"z":1,"a":null,"list":[-3,true,null,{},[]],"f":5.0})");
}

TEST(JsonWriter, Doubles) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {5.0, "5.0"},
      {-1.0, "-1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_double(out, c.v);
    EXPECT_EQ(out, c.text) << c.v;
  }
}

TEST(JsonWriter, DoublesReadBackBitForBit) {
  // Random bit patterns cover subnormals, huge and tiny exponents; every finite one must be a
  // JSON number that glibc's correctly rounded strtod reads back as the same double.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    double v = std::bit_cast<double>(rng());
    // NaN and the infinities print as null, which strtod can't turn back into the value, so only
    // finite patterns go on.
    if (!std::isfinite(v)) continue;
    std::string out;
    append_json_double(out, v);
    boost::system::error_code ec;
    boost::json::parse(out, ec);
    ASSERT_FALSE(ec) << out;
    ASSERT_TRUE(out.find('.') != std::string::npos || out.find('e') != std::string::npos) << out;
    double back = std::strtod(out.c_str(), nullptr);
    // Comparing bits rather than values also catches a lost sign on zero, since -0.0 == 0.0 holds.
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(v)) << out;
  }
}

}  // namespace
}  // namespace molvex::observability
