/*
 * Turns a signed byte count into short text, picking the unit by magnitude and keeping the sign.
 */
#include "worker/cgroup/format_bytes.hpp"

#include <cstdio>

namespace molvex::worker {

std::string format_bytes_binary(int64_t n) {
  // The magnitude as unsigned, so that INT64_MIN has one too.
  uint64_t m = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  char buf[64];
  if (m < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
    return buf;
  }
  const char* unit = "KB";
  double div = 1024.0;
  if (m >= (1ull << 30)) {
    unit = "GB";
    div = static_cast<double>(1ull << 30);
  } else if (m >= (1ull << 20)) {
    unit = "MB";
    div = static_cast<double>(1ull << 20);
  }
  // The unit is chosen before rounding, so 1048575 prints as "1024.0 KB"; -1536 prints as "-1.5
  // KB".
  std::snprintf(buf, sizeof buf, "%.1f %s", static_cast<double>(n) / div, unit);
  return buf;
}

}  // namespace molvex::worker
