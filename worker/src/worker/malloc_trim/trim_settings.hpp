// When a worker hands memory back to the system: read from the configuration once, where
// the worker is built, and held by its record; tests build the values they need.
#pragma once

#include <chrono>
#include <cstdint>

namespace molvex::worker {

struct TrimSettings {
  bool trim_on_spill = false;
  bool trim_auto = true;
  bool gc_on_pressure = false;
  std::chrono::seconds interval{10};
  std::chrono::seconds idle{10};
  uint64_t min_rss_excess_bytes = 256ull << 20;
  uint64_t min_free_bytes = 512ull << 20;

  // From the configuration (MOLVEX_MALLOC_TRIM_*, MOLVEX_PYTHON_GC_ON_PRESSURE).
  static TrimSettings from_config();
};

}  // namespace molvex::worker
