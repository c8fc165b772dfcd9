// The one UTF-8 check: what it accepts, and where and how it says a text is not UTF-8.
#include "core/types/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace molvex {
namespace {

TEST(Utf8, AcceptsUtf8AndNamesTheFirstFault) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"plain", "plain", nullptr},
      {"two-byte", "caf\xc3\xa9", nullptr},
      {"four-byte", "\xf0\x9f\x98\x80", nullptr},
      {"largest code point", "\xf4\x8f\xbf\xbf", nullptr},
      {"cut after the lead byte", "\xc3", "incomplete utf-8 byte sequence from index 0"},
      {"cut inside three bytes", "ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"overlong two-byte", "\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong three-byte", "\xe0\x80\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", "\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad third byte", "x\xe2\x82z", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"bad fourth byte", "\xf0\x9f\x98z", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"stray continuation", "a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.text), c.error == nullptr) << c.name;
    const auto err = utf8_error(c.text);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << c.name << ": " << *err;
    } else {
      EXPECT_EQ(err, std::optional<std::string>(c.error)) << c.name;
    }
  }
}

// The ASCII fast path steps eight bytes at a time: a bad or multi-byte sequence
// must be found, at the right index, wherever it falls relative to those steps.
TEST(Utf8, ErrorsAreFoundAtEveryOffset) {
  for (size_t at = 0; at < 24; ++at) {
    for (size_t tail = 0; tail < 10; ++tail) {
      std::string ascii_before(at, 'a');
      std::string ascii_after(tail, 'z');
      EXPECT_FALSE(utf8_error(ascii_before + "\xc3\xa9" + ascii_after)) << at << " " << tail;
      EXPECT_FALSE(utf8_error(ascii_before + "\xf0\x9f\x98\x80" + ascii_after)) << at << " " << tail;
      EXPECT_EQ(utf8_error(ascii_before + "\xff" + ascii_after),
                "invalid utf-8 sequence of 1 bytes from index " + std::to_string(at));
      if (tail == 0) {
        EXPECT_EQ(utf8_error(ascii_before + "\xe2\x82"),
                  "incomplete utf-8 byte sequence from index " + std::to_string(at));
      }
    }
  }
  EXPECT_FALSE(utf8_error(std::string(1000, 'x')));
}

}  // namespace
}  // namespace molvex
