/*
 * Turns byte counts, rates and time shares into the short strings of the reports. The scalar
 * formatters all round through fixed, format_pair sets a down value beside an up value, and the
 * two line builders collect such pieces and join them with two spaces. A line builder returns
 * nullopt when it has nothing to show, so that its caller can leave out the whole line. No state
 * is kept between calls.
 */
#include "scheduler/summary/formatters.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

namespace molvex::summary {

std::string fixed(double value, int decimals) {
  // glibc's printf converts the exact binary value and rounds ties to even.
  char buf[400];
  // The largest double has 309 digits before the point, so with a sign and the point up to 88
  // decimals fit. Ties go to the even digit: with 0 decimals 2.5 gives "2" and 3.5 gives "4".
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  if (n < 0) return {};
  // snprintf returns the length the full text would have had, not what it wrote. The minimum keeps
  // the string inside the buffer when the text was cut at 399 characters.
  return std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// The unit is picked on the integer and the rounding follows, so 1,500,000 gives "2MB" and
// 2,500,000 also gives "2MB" (tie to even). Only the GB range keeps a decimal.
std::string format_bytes(uint64_t n) {
  double x = static_cast<double>(n);
  if (n >= 1'000'000'000) return fixed(x / 1e9, 1) + "GB";
  if (n >= 1'000'000) return fixed(x / 1e6, 0) + "MB";
  if (n >= 1'000) return fixed(x / 1e3, 0) + "KB";
  return std::to_string(n) + "B";
}

std::string format_rate(double r) {
  if (r >= 1e9) return fixed(r / 1e9, 1) + "GB/s";
  if (r >= 1e6) return fixed(r / 1e6, 0) + "MB/s";
  if (r >= 1e3) return fixed(r / 1e3, 0) + "KB/s";
  return fixed(r, 0) + "B/s";
}

std::string format_pair(const std::optional<std::string>& down, const std::optional<std::string>& up,
                        std::string_view suffix) {
  std::string out;
  if (down && up) {
    out = *down + "\u2193 " + *up + "\u2191";
  } else if (down) {
    out = *down + "\u2193";
  } else if (up) {
    out = *up + "\u2191";
  } else {
    // Leaves before the suffix is appended, so a pair with neither side is empty and not a bare "
    // chunks".
    return out;
  }
  out += suffix;
  return out;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) noexcept {
  uint64_t r;
  // The builtin returns true when the product does not fit, and r then holds the wrapped value,
  // which must not be used.
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<uint64_t>::max();
  return r;
}

namespace {

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "  ";
    out += parts[i];
  }
  return out;
}

// A percentage, not clamped: it passes 100 when ns exceeds the denominator. A zero denominator
// gives 0 and avoids a NaN or infinity in the text.
double share_of(uint64_t ns, uint64_t denominator) {
  return denominator == 0 ? 0.0 : static_cast<double>(ns) / static_cast<double>(denominator) * 100.0;
}

}  // namespace

std::optional<std::string> format_network_line(uint64_t sent_bytes, uint64_t send_ns, uint64_t send_count,
                                               uint64_t interval_ns, uint64_t workers, uint64_t in_flight,
                                               uint64_t in_flight_bytes, uint64_t new_failures,
                                               uint64_t total_failures) {
  // The running failure total keeps the line alive: after three failures, an idle interval still
  // prints "0B  0B/s  failed=3".
  if (sent_bytes == 0 && in_flight == 0 && new_failures == 0 && total_failures == 0) return std::nullopt;
  // The time all workers had together. With 4 workers and a 1 s interval it is 4e9 ns, so 1e9 ns
  // of sending is 25%. No workers counts as one.
  uint64_t denominator = saturating_mul(interval_ns, std::max<uint64_t>(workers, 1));
  double share = share_of(send_ns, denominator);
  double rate = interval_ns == 0 ? 0.0
                                 : static_cast<double>(sent_bytes) / (static_cast<double>(interval_ns) / 1e9);
  std::vector<std::string> parts;
  parts.push_back(format_bytes(sent_bytes));
  if (send_ns != 0) parts.push_back(fixed(share, 0) + "%");
  parts.push_back(format_rate(rate));
  if (send_count != 0) parts.push_back(format_bytes(sent_bytes / send_count) + " msgs");
  if (in_flight != 0)
    parts.push_back("in-flight=" + std::to_string(in_flight) + " (" + format_bytes(in_flight_bytes) + ")");
  // The increase is spelled out only when it differs from the total: 2 new of 5 gives "failed=+2
  // (total 5)", 2 of 2 gives "failed=2", and 0 of 5 gives "failed=5".
  if (new_failures != 0 && new_failures != total_failures) {
    parts.push_back("failed=+" + std::to_string(new_failures) + " (total " + std::to_string(total_failures) + ")");
  } else if (new_failures != 0 || total_failures != 0) {
    parts.push_back("failed=" + std::to_string(total_failures));
  }
  return join(parts);
}

std::optional<std::string> format_disk_line(uint64_t spill_bytes, uint64_t write_ns, uint64_t spill_count,
                                            uint64_t unspill_bytes, uint64_t read_ns, uint64_t unspill_count,
                                            uint64_t interval_ns, uint64_t workers) {
  if (spill_bytes == 0 && unspill_bytes == 0) return std::nullopt;
  uint64_t denominator = saturating_mul(interval_ns, std::max<uint64_t>(workers, 1));
  double write_share = share_of(write_ns, denominator);
  double read_share = share_of(read_ns, denominator);
  double seconds = static_cast<double>(interval_ns) / 1e9;
  double write_rate = seconds > 0 ? static_cast<double>(spill_bytes) / seconds : 0.0;
  double read_rate = seconds > 0 ? static_cast<double>(unspill_bytes) / seconds : 0.0;
  uint64_t spill_avg = spill_count ? spill_bytes / spill_count : 0;
  uint64_t unspill_avg = unspill_count ? unspill_bytes / unspill_count : 0;

  // Bytes alone decide whether a side appears, and the same two flags serve all four pairs, so
  // each piece shows the same arrows. For 4,000,000 bytes spilled in 2 writes taking 1 s, over a 2
  // s interval with one worker, the line is "4MB↓  50%↓  2MB/s↓  2MB↓ chunks".
  bool down = spill_bytes != 0, up = unspill_bytes != 0;
  auto side = [](bool present, std::string text) -> std::optional<std::string> {
    if (!present) return std::nullopt;
    return text;
  };
  std::vector<std::string> parts;
  parts.push_back(format_pair(side(down, format_bytes(spill_bytes)), side(up, format_bytes(unspill_bytes)), ""));
  parts.push_back(format_pair(side(down, fixed(write_share, 0) + "%"), side(up, fixed(read_share, 0) + "%"), ""));
  parts.push_back(format_pair(side(down, format_rate(write_rate)), side(up, format_rate(read_rate)), ""));
  parts.push_back(format_pair(side(down, format_bytes(spill_avg)), side(up, format_bytes(unspill_avg)), " chunks"));
  return join(parts);
}

}  // namespace molvex::summary
