// Once a second, while span recording is on, the scheduler counters are recorded as one
// "scheduler.metrics" span: cumulative values as "name=value" keys, so that the difference
// of two consecutive spans is the activity of that second.
#pragma once

#include <cstdint>
#include <optional>

#include "scheduler/summary/console.hpp"
#include "core/tracing/span_types.hpp"

namespace molvex::summary {

// The span covering [start_ns, end_ns] (wall clock) with the 29 counter keys and the
// completed-task count; takes a fresh span id.
SpanEvent build_metrics_span(uint64_t start_ns, uint64_t end_ns, const SummaryCounters& counters);

class MetricsSpanEmitter {
 public:
  explicit MetricsSpanEmitter(uint64_t start_wall_ns) : previous_end_(start_wall_ns) {}
  // One step a second: nothing while recording is off (the next span then
  // starts where the last one ended), else the span from the previous end to `now`.
  std::optional<SpanEvent> step(bool recording, uint64_t now_wall_ns, const SummaryCounters& counters);

 private:
  uint64_t previous_end_;
};

}  // namespace molvex::summary
