// Fuzzes the environment-value parsers: no crash, and the invariants every caller relies on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/config/config.hpp"
#include "core/types/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace molvex::config;
  std::string_view s(reinterpret_cast<const char*>(data), size);

  std::string_view t = trim(s);
  if (trim(t) != t) std::abort();  // trimming is idempotent
  if (t.size() > s.size()) std::abort();

  if (auto v = parse_unsigned(s)) {
    // Only digits after an optional "+": the value prints back to the same digits.
    std::string_view digits = s.front() == '+' ? s.substr(1) : s;
    size_t z = digits.find_first_not_of('0');
    std::string_view significant = z == std::string_view::npos ? "0" : digits.substr(z);
    if (std::to_string(*v) != significant) std::abort();
  }
  if (auto v = parse_i32(s)) {
    if (!parse_i64(s) || *parse_i64(s) != *v) std::abort();
  }
  if (auto d = parse_duration(s)) {
    if (d->count() < 0) std::abort();
  }
  if (auto d = parse_latency_ms(s)) {
    if (d->count() < 0) std::abort();
  }
  (void)parse_double(s);
  // Trimming removes whole characters only: valid text stays valid.
  if (molvex::valid_utf8(s) && !molvex::valid_utf8(t)) std::abort();
  return 0;
}
