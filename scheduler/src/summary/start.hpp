// The one-time start of the console threads of a scheduler process.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace molvex::summary {

// What the environment asks for, with the warnings to print.
struct ConsolePlan {
  std::optional<std::chrono::nanoseconds> summary_interval;  // none: no summary thread
  std::optional<std::chrono::nanoseconds> stall_timeout;     // none: no stall detector
  std::vector<std::string> warnings;                         // each ends in a line feed
};
// From MOLVEX_SUMMARY and MOLVEX_STALL_TIMEOUT (read once per process).
ConsolePlan console_plan_from_env();

// Called by each scheduler once its address is known (set_scheduler_address first); only
// the first call in the process acts: it prints the plan's warnings and starts the summary
// thread, the metrics span emitter and the stall detector as the plan says. The threads are
// detached and run until the process ends. A thread the system refuses to start is left
// out (with a warning on standard error); the scheduler runs on without it.
void init_from_env_once();

}  // namespace molvex::summary
