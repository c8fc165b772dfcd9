// What a worker's state machine is configured with, as typed values: read from the
// configuration table once, where the worker is built.
#pragma once

namespace molvex::worker {

struct WorkerSettings {
  // The shares of the memory limit past which the worker spills, and down to which.
  double spill_fraction;
  double spill_target_fraction;

  static WorkerSettings from_config();
};

}  // namespace molvex::worker
