/*
 * Copies the trim configuration into a plain struct, so a later configuration change does not
 * reach settings already built.
 */
#include "worker/malloc_trim/trim_settings.hpp"

#include "core/config/config.hpp"

namespace molvex::worker {

TrimSettings TrimSettings::from_config() {
  TrimSettings s;
  s.trim_on_spill = config::malloc_trim_on_spill();
  s.trim_auto = config::malloc_trim_auto();
  s.gc_on_pressure = config::python_gc_on_pressure();
  // Seconds beyond what a duration holds are as good as never.
  auto secs = [](uint64_t v) {
    constexpr uint64_t cap = uint64_t{1} << 40;
    return std::chrono::seconds(static_cast<int64_t>(v > cap ? cap : v));
  };
  // One interval limits both trims and collections, though the policy remembers a separate last
  // time for each.
  s.interval = secs(config::malloc_trim_interval_secs());
  s.idle = secs(config::malloc_trim_idle_secs());
  s.min_rss_excess_bytes = config::malloc_trim_min_rss_excess_bytes();
  s.min_free_bytes = config::malloc_trim_min_free_bytes();
  return s;
}

}  // namespace molvex::worker
