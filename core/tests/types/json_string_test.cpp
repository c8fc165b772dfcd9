// Texts as JSON string literals: escapes, and bad UTF-8 replaced so that the output always parses.
#include "core/types/json_string.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <boost/json/parse.hpp>

namespace molvex {
namespace {

TEST(JsonString, EscapesAndReplacesEachBadSequenceOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      // A stray continuation byte, a byte that never starts a sequence.
      {"a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"bad\xff" "byte", "\"bad\xEF\xBF\xBD" "byte\""},
      // A sequence cut short: one replacement for it, inside the text or at its end.
      {"\xE2\x82" "A", "\"\xEF\xBF\xBD" "A\""},
      {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\""},
      {"\xe2\x82", "\"\xEF\xBF\xBD\""},
      // An overlong form and a surrogate: no prefix of them is valid, so one per byte.
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      // A valid sequence right after a bad one stays.
      {"\xff\xc3\xa9", "\"\xEF\xBF\xBD\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
    boost::system::error_code ec;
    boost::json::parse(out, ec);
    EXPECT_FALSE(ec) << out;
  }
}

TEST(JsonString, EveryByteStringParsesAndUtf8ReadsBack) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 12, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    std::string out;
    append_json_string(out, s);
    boost::system::error_code ec;
    boost::json::parse(out, ec);
    ASSERT_FALSE(ec) << out;
  }
  std::string ok = "key-\"x\"-\\-\xe2\x82\xac";
  std::string out;
  append_json_string(out, ok);
  EXPECT_EQ(boost::json::parse(out).as_string(), ok);
}

}  // namespace
}  // namespace molvex
