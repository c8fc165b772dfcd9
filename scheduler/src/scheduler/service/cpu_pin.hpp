// The scheduler's event-loop thread pins itself to one CPU (MOLVEX_SCHEDULER_CORE), so that
// the loop is not moved around under load; the threads started after it (the blocking pool,
// the dashboard thread) return to the CPU set the process had before, so that only the loop
// itself stays on the pinned core.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molvex::service {

// How the calling thread's CPU set is read and replaced (the kernel's, or a test's).
struct AffinityCalls {
  // The allowed CPUs, ascending; none when the set cannot be read.
  std::function<std::optional<std::vector<unsigned>>()> get;
  // False when the kernel refuses.
  std::function<bool(const std::vector<unsigned>&)> set;
  static AffinityCalls kernel();
};

// The CPU to pin to: the requested one when it is a plain unsigned number ("+" allowed) among
// the allowed CPUs, otherwise the highest allowed one. `allowed` is non-empty and ascending.
unsigned choose_scheduler_core(std::string_view request, const std::vector<unsigned>& allowed);

// Runs first on the scheduler thread, before its loop exists. `request` is the trimmed
// setting (none: no pinning). Records the allowed set once per process.
void pin_event_loop_thread(const std::optional<std::string>& request, const AffinityCalls& calls);

// The CPUs the first pinned scheduler thread of the process was allowed; empty before.
std::vector<unsigned> scheduler_full_affinity();

// Start hook of every thread descending from the scheduler thread: back to the recorded set
// (nothing when none is recorded).
void apply_full_affinity(const AffinityCalls& calls);
void apply_full_affinity();

}  // namespace molvex::service
