// Start-up pickup of a recent death dump, so that a restarted worker can tell the
// scheduler why its predecessor died. The dump files and their checks belong to the death
// dump itself; this is the worker's view of them.
#include "worker/death_dump/dump_files.hpp"
#include "worker/loops/loops.hpp"

namespace molvex::worker {

std::filesystem::path default_death_dump_dir() { return death_dump_dir(); }

std::optional<std::string> pick_prior_death(const std::filesystem::path& dir, std::string_view address,
                                            uint64_t now_wall_ns) {
  return take_prior_death(dir.string(), address, now_wall_ns);
}

}  // namespace molvex::worker
