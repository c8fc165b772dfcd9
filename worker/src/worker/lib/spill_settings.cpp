/*
 * Fills the spill settings from the configuration getters.
 */
#include "worker/lib/spill_settings.hpp"

#include "core/config/config.hpp"

namespace molvex::worker::spill {

SpillSettings SpillSettings::from_config() {
  SpillSettings s;
  // Either switch alone is enough to force raw writes.
  s.force_raw = config::no_compress() || config::spill_no_compress();
  s.write = WriteOptions{config::spill_fsync(), config::spill_drop_cache()};
  s.disk_bandwidth_override = config::disk_bandwidth_gbps();
  // An empty path is treated like an unset one.
  if (auto t = config::tmpdir(); t && !t->empty()) s.temp_dir = std::filesystem::path(*t);
  return s;
}

}  // namespace molvex::worker::spill
