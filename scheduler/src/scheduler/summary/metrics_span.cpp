/*
 * Packs a reading of the scheduler counters into a span whose keys are formatted "name=value"
 * strings. The emitter remembers only where its last span ended and uses that as the start of the
 * next, so consecutive spans adjoin. Counter values are copied as read, with no subtraction, which
 * leaves differences to whoever reads the spans.
 */
#include "scheduler/summary/metrics_span.hpp"

#include <fmt/format.h>

#include "core/tracing/tracing.hpp"


namespace molvex::summary {

SpanEvent build_metrics_span(uint64_t start_ns, uint64_t end_ns, const SummaryCounters& c) {
  // The order here is the order of the keys in the span, and the strings are the names a reader
  // has to look up. A new counter needs only a row, since the reserve and the loop follow the
  // array's size.
  const std::pair<const char*, uint64_t> figures[] = {
      {"waiting", c.waiting},
      {"processing", c.processing},
      {"memory", c.memory},
      {"completed", c.tasks_completed},
      {"workers", c.workers},
      {"paused", c.paused},
      {"mem_used", c.mem_used},
      {"mem_limit", c.mem_limit},
      {"spill_bytes", c.spill_bytes},
      {"unspill_bytes", c.unspill_bytes},
      {"bytes_sent", c.bytes_sent},
      {"bytes_recv", c.bytes_recv},
      {"disk_write_ns", c.disk_write_ns},
      {"disk_read_ns", c.disk_read_ns},
      {"scheduler_busy_ns", c.busy_ns},
      {"scheduler_sender_busy_ns", c.sender_busy_ns},
      {"scheduler_graph_ns", c.graph_ns},
      {"scheduler_finished_ns", c.finished_ns},
      {"scheduler_transitions_ns", c.transitions_ns},
      {"scheduler_place_ns", c.place_ns},
      {"scheduler_metrics_ns", c.metrics_ns},
      {"scheduler_heartbeat_ns", c.heartbeat_ns},
      {"scheduler_client_telemetry_ns", c.client_telemetry_ns},
      {"scheduler_release_ns", c.release_ns},
      {"scheduler_query_ns", c.query_ns},
      {"scheduler_observability_ns", c.observability_ns},
      {"scheduler_other_ns", c.other_ns},
      {"scheduler_queue_outbound_ns", c.queue_outbound_ns},
      {"scheduler_dashboard_update_ns", c.dashboard_update_ns},
  };
  SpanEvent e;
  e.trace_id = 0;
  e.span_id = next_span_id();
  e.parent_span_id = 0;
  e.name = "scheduler.metrics";
  e.start_ns = start_ns;
  e.end_ns = end_ns;
  // The completed count travels twice, here as a number and above as the "completed" key.
  e.count = c.tasks_completed;
  e.keys.reserve(std::size(figures));
  for (const auto& [name, value] : figures) e.keys.emplace_back(fmt::format("{}={}", name, value));
  return e;
}

std::optional<SpanEvent> MetricsSpanEmitter::step(bool recording, uint64_t now, const SummaryCounters& c) {
  if (!recording) return std::nullopt;
  SpanEvent e = build_metrics_span(previous_end_, now, c);
  // Moved only after the span was built from the old value; moving it earlier would give a span of
  // zero length.
  previous_end_ = now;
  return e;
}

}  // namespace molvex::summary
