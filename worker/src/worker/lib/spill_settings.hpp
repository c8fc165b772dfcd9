// How a worker writes values to its spill directory: read from the configuration once,
// where the worker is built, and held by its record; tests build the values they need.
#pragma once

#include <filesystem>
#include <optional>

namespace molvex::worker::spill {

struct WriteOptions {
  bool fsync = false;       // fdatasync before close; its failure fails the write
  bool drop_cache = false;  // fdatasync (ignored) and drop the pages from the cache
};

struct SpillSettings {
  bool force_raw = false;  // MOLVEX_NO_COMPRESS or MOLVEX_SPILL_NO_COMPRESS
  WriteOptions write;      // MOLVEX_SPILL_FSYNC, MOLVEX_SPILL_DROP_CACHE
  // The MOLVEX_DISK_BANDWIDTH_GBPS override in bytes per second, when set.
  std::optional<double> disk_bandwidth_override;
  // Where spill directories go when the worker is given none (TMPDIR); none: "/tmp".
  std::optional<std::filesystem::path> temp_dir;

  static SpillSettings from_config();
};

}  // namespace molvex::worker::spill
