#include "compression/settings.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace molvex::compression {
namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t extra;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
    else return false;
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<int32_t> parse_i32(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    neg = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!all_digits(text)) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  if (neg) v = -v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(v);
}

std::optional<double> parse_float(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    neg = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars takes no sign of its own here (a second sign is an error) and
  // no hexadecimal form in the general format.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v,
                                 std::chars_format::general);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return neg ? -v : v;
}

size_t rule_compress_threads(std::optional<std::string_view> text) {
  if (!text) return 4;
  auto v = parse_unsigned(*text);
  if (!v) return 4;
  // Far more threads than any machine has only wastes memory; keep it sane.
  return static_cast<size_t>(std::min<uint64_t>(*v, 1024));
}

size_t rule_chunk_size(std::optional<std::string_view> text) {
  if (!text) return kDefaultChunkSize;
  auto kb = parse_unsigned(*text);
  if (!kb) return kDefaultChunkSize;
  // Multiplying by 1024 may overflow 64 bits: clamp before multiplying.
  if (*kb >= kMaxChunkSize / 1024) return kMaxChunkSize;
  return std::max<size_t>(static_cast<size_t>(*kb) * 1024, kMinChunkSize);
}

int32_t rule_zstd_level(std::optional<std::string_view> text) {
  if (!text) return 3;
  return parse_i32(*text).value_or(3);
}

bool rule_switch_on_unless_zero(std::optional<std::string_view> text) {
  return !(text && *text == "0");
}

double rule_test_budget(std::optional<std::string_view> text) {
  if (!text) return 0.02;
  auto v = parse_float(*text);
  if (!v || !(*v >= 0.0 && *v <= 1.0)) return 0.02;
  return *v;
}

double rule_cold_ratio(std::optional<std::string_view> text) {
  if (!text) return 0.5;
  auto v = parse_float(*text);
  if (!v || !(*v > 0.0)) return 0.5;
  return *v;
}

std::optional<double> rule_compress_bps(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto v = parse_float(*text);
  if (!v || !(*v > 0.0)) return std::nullopt;
  return v;
}

bool rule_exactly_one(std::optional<std::string_view> text) { return text && *text == "1"; }

size_t compress_threads() {
  static const size_t v = rule_compress_threads(env_text("MOLVEX_COMPRESS_THREADS"));
  return v;
}
size_t chunk_size() {
  static const size_t v = rule_chunk_size(env_text("MOLVEX_COMPRESS_CHUNK_KB"));
  return v;
}
int32_t zstd_level() {
  static const int32_t v = rule_zstd_level(env_text("MOLVEX_ZSTD_LEVEL"));
  return v;
}
bool zstd_enabled() {
  static const bool v = rule_switch_on_unless_zero(env_text("MOLVEX_ZSTD"));
  return v;
}
bool shuffle_enabled() {
  static const bool v = rule_switch_on_unless_zero(env_text("MOLVEX_BYTESHUFFLE"));
  return v;
}
double test_budget() {
  static const double v = rule_test_budget(env_text("MOLVEX_COMPRESS_TEST_BUDGET"));
  return v;
}
double cold_ratio() {
  static const double v = rule_cold_ratio(env_text("MOLVEX_COLD_RATIO"));
  return v;
}
std::optional<double> compress_bps() {
  static const std::optional<double> v = rule_compress_bps(env_text("MOLVEX_COMPRESS_BPS"));
  return v;
}
bool no_compress() {
  static const bool v = rule_exactly_one(env_text("MOLVEX_NO_COMPRESS"));
  return v;
}

}  // namespace molvex::compression
