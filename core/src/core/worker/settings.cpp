/*
 * Builds a worker's settings by reading both spill fractions from the configuration.
 */
#include "core/worker/settings.hpp"

#include "core/config/config.hpp"

namespace molvex::worker {

WorkerSettings WorkerSettings::from_config() {
  return WorkerSettings{config::spill_fraction(), config::spill_target_fraction()};
}

}  // namespace molvex::worker
