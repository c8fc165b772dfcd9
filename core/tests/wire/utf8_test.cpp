#include <gtest/gtest.h>

#include <string>

#include "wire/wire.hpp"

namespace molvex::wire {
namespace {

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
}  // namespace molvex::wire
