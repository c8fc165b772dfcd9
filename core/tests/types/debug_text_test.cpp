/*
 * Checks the quoted, escaped form of a text, both returned as a new string and appended to an
 * existing one.
 */
#include "core/types/debug_text.hpp"

#include <gtest/gtest.h>

namespace molvex {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  // The tuple key needs an ordinary literal, since its )" would end a raw one early. The NUL case
  // passes length 3, or the view would stop after "a". Other controls appear as hex without
  // leading zeros.
  const Case cases[] = {
      {"", R"("")"},
      {"inc-1", R"("inc-1")"},
      {"('x', 0)", "\"('x', 0)\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string_view("a\0b", 3), R"("a\0b")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.shown);
  // Starts with text already in place, to show that appending keeps it.
  std::string out = "k=";
  append_debug_quoted(out, "x");
  EXPECT_EQ(out, R"(k="x")");
}

}  // namespace
}  // namespace molvex
