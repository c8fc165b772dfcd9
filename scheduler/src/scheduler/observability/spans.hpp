// "/spans": timing spans of the scheduler process and of its workers, merged into one list
// by start time. The merge runs on the blocking pool; the asking of workers in fan_out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scheduler/observability/request.hpp"
#include "core/scheduler/state.hpp"
#include "core/tracing/span_types.hpp"

namespace molvex::observability {

struct SpanRow {
  SpanEventWire span;
  std::string worker;  // "scheduler" or the worker's address
};

struct SpansReport final : Report {
  uint64_t timestamp_ms = 0;
  std::vector<SpanRow> spans;  // ascending start_ns
  uint64_t total_in_buffer = 0;
  uint64_t workers_queried = 0;
  uint64_t workers_responded = 0;
  void write_json(JsonWriter& w) const override;
};

struct SpansPlan {
  SpanFilter filter;  // limit always set
  std::optional<std::string> worker;
  bool include_scheduler = true;
  explicit SpansPlan(const SpansQuery& q);
  std::vector<std::string> workers(const scheduler::SchedulerState& s) const;
};

// The merge (blocking-pool side): the scheduler process's own spans first when included,
// then `gathered` in arrival order; the first copy of each (span_id, start_ns) kept; sorted
// by start (stable); the latest-starting `limit` kept. Fills spans and total_in_buffer.
void merge_spans(SpansReport& r, const SpansPlan& plan, std::vector<SpanRow> gathered, uint64_t workers_total);

}  // namespace molvex::observability
