// Byte counts in log lines, in powers of 1024 with a space before the unit ("1.5 KB").
// (The scheduler's console summary has its own, decimal form.)
#pragma once

#include <cstdint>
#include <string>

namespace molvex::worker {

// Below 1024: "<n> B"; otherwise one decimal and " KB", " MB" or " GB" (the largest unit),
// rounded as printf's "%.1f" does. Negative counts keep their sign.
std::string format_bytes_binary(int64_t n);

}  // namespace molvex::worker
