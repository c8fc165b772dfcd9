// The console jobs of a scheduler process: the run summary, the metrics span emitter and
// the stall detector, each a periodic job on one console thread.
//
// The jobs print once per process, so the process runs one set of them while any scheduler
// lives: every scheduler holds a ConsoleHold with its metrics table, the first hold starts
// the console thread and the last one let go stops and joins it. The jobs read the table of
// the oldest hold still kept. The jobs stay
// off the scheduler's own loop, so that the stall detector still reports when that loop is
// stuck.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/metrics/metrics.hpp"

namespace molvex::summary {

// What the console jobs run, with the warnings to print.
struct ConsolePlan {
  std::optional<std::chrono::nanoseconds> summary_interval;  // none: no summary
  std::optional<std::chrono::nanoseconds> stall_timeout;     // none: no stall detector
  std::vector<std::string> warnings;                         // each ends in a line feed
};
// From MOLVEX_SUMMARY and MOLVEX_STALL_TIMEOUT (read once per process).
ConsolePlan console_plan_from_env();

// A scheduler's share of the console jobs. Taken once the scheduler's address is known
// (set_scheduler_address first). The console is the process's: the first hold of the
// process fixes the plan and prints its warnings, and later holds run under that plan. A
// hold that finds no console thread running starts one (a thread the system refuses to
// start is left out, with a warning on standard error, and the scheduler runs on without
// it). Letting go of the last hold stops the jobs and joins the thread before it returns.
class ConsoleHold {
 public:
  ConsoleHold() = default;
  static ConsoleHold take(std::shared_ptr<const SchedulerMetrics> metrics, const ConsolePlan& plan);
  ConsoleHold(ConsoleHold&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  ConsoleHold& operator=(ConsoleHold&& other) noexcept;
  ~ConsoleHold() { release(); }
  ConsoleHold(const ConsoleHold&) = delete;
  ConsoleHold& operator=(const ConsoleHold&) = delete;

  // Idempotent; must not be called on the console thread.
  void release();
  bool held() const { return id_ != 0; }

 private:
  uint64_t id_ = 0;
};

// True while a console thread runs (for tests).
bool console_thread_running();

}  // namespace molvex::summary
