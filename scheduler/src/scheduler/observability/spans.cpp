/*
 * Turns a spans query into a plan, merges the spans gathered by that plan, and writes the result
 * as JSON. The plan fixes the filter, the workers to ask, and whether the scheduler's own spans
 * take part. merge_spans then reads the same plan, so both halves work from one set of bounds.
 */
#include "scheduler/observability/spans.hpp"

#include <algorithm>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/tracing/tracing.hpp"

namespace molvex::observability {

SpansPlan::SpansPlan(const SpansQuery& q) : worker(q.worker) {
  filter.name_prefix = q.name;
  if (q.min_duration_ms) {
    // Beyond 64 bits of nanoseconds no span can be that long: the largest bound serves.
    uint64_t ns;
    // 5 ms becomes 5,000,000 ns. 20,000,000,000,000 ms would overflow, and a wrapped product could
    // be a small bound that lets short spans through.
    filter.min_duration_ns = __builtin_mul_overflow(*q.min_duration_ms, 1'000'000ULL, &ns) ? UINT64_MAX : ns;
  }
  filter.task_key = q.task;
  filter.start_ns = q.start_ns;
  filter.end_ns = q.end_ns;
  // merge_spans dereferences the limit without a check, so it must be set here.
  filter.limit = q.limit.value_or(1000);
  filter.min_span_id = q.min_span_id;
  include_scheduler = !q.worker || *q.worker == "scheduler";
}

// An address that matches no worker gives an empty list, not an error. The addresses are copied,
// so the list does not point into the state.
std::vector<std::string> SpansPlan::workers(const scheduler::SchedulerState& s) const {
  std::vector<std::string> out;
  for (const auto& [address, w] : s.model().workers)
    if (!worker || address.view() == *worker) out.emplace_back(address.view());
  return out;
}

void merge_spans(SpansReport& r, const SpansPlan& plan, std::vector<SpanRow> gathered, uint64_t workers_total) {
  std::vector<SpanRow> all;
  // Summed before duplicates and the limit take rows away, so the total can exceed the number of
  // spans returned.
  uint64_t total = workers_total;
  if (plan.include_scheduler) {
    auto own = query_spans(plan.filter);
    total += own.held;
    all.reserve(own.spans.size() + gathered.size());
    for (const auto& s : own.spans) all.push_back(SpanRow{to_wire(s), "scheduler"});
  }
  all.insert(all.end(), std::make_move_iterator(gathered.begin()), std::make_move_iterator(gathered.end()));
  // Workers in the scheduler's process answer from the same collector: first copy wins.
  boost::unordered_flat_set<std::pair<uint64_t, uint64_t>> seen;
  std::erase_if(all, [&](const SpanRow& row) { return !seen.emplace(row.span.span_id, row.span.start_ns).second; });
  // Stability keeps the scheduler's rows ahead of gathered rows with the same start.
  std::stable_sort(all.begin(), all.end(),
                   [](const SpanRow& a, const SpanRow& b) { return a.span.start_ns < b.span.start_ns; });
  const uint64_t limit = *plan.filter.limit;
  // The list ascends, so the surplus is cut from the front: 5 rows with limit 3 lose the first 2.
  // The size check keeps the subtraction inside the vector.
  if (all.size() > limit) all.erase(all.begin(), all.end() - static_cast<ptrdiff_t>(limit));
  r.spans = std::move(all);
  r.total_in_buffer = total;
}

void SpansReport::write_json(JsonWriter& w) const {
  w.begin_object().field_u64("timestamp_ms", timestamp_ms).key("spans").begin_array();
  for (const auto& [s, worker] : spans) {
    // A span whose end is not after its start gets duration 0, since the unsigned subtraction
    // would wrap.
    w.begin_object()
        .field_u64("trace_id", s.trace_id)
        .field_u64("span_id", s.span_id)
        .field_u64("parent_span_id", s.parent_span_id)
        .field("name", s.name)
        .field_u64("start_ns", s.start_ns)
        .field_u64("end_ns", s.end_ns)
        .field_u64("duration_ns", s.end_ns > s.start_ns ? s.end_ns - s.start_ns : 0)
        .field_opt_u64("count", s.count)
        .key("keys")
        .begin_array();
    for (const auto& k : s.keys) w.string(k);
    w.end_array().key("metadata").begin_array();
    for (const auto& [k, v] : s.metadata) w.begin_array().string(k).string(v).end_array();
    w.end_array().field("worker", worker).end_object();
  }
  w.end_array()
      .field_u64("total_in_buffer", total_in_buffer)
      .field_u64("workers_queried", workers_queried)
      .field_u64("workers_responded", workers_responded)
      .end_object();
}

}  // namespace molvex::observability
