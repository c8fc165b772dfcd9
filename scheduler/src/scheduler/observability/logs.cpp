/*
 * Answers a log query in steps: LogsPlan turns the parsed query into a filter and a limit,
 * scheduler_logs starts the report from the scheduler's own buffer, add_worker_logs appends each
 * worker's answer, and finish_logs filters, orders and cuts the merged list. finish_logs has to
 * run after the last answer is added, because the limit applies to the merged list. The LogsPlan
 * is passed through these steps so that both sides are asked with the same bounds.
 */
#include "scheduler/observability/logs.hpp"

#include <algorithm>

#include "scheduler/observability/cluster.hpp"

namespace molvex::observability {

LogsPlan::LogsPlan(const LogsQuery& q) : worker(q.worker) {
  if (q.level) filter.min_level = parse_log_level(*q.level);
  filter.since_ns = q.since_ns;
  filter.target_contains = q.target;
  filter.message_contains = q.message_contains;
  if (q.worker) filter.source = *q.worker == "scheduler" ? LogSource::scheduler() : LogSource::worker(*q.worker);
  // An absent limit means 50, and a given one is capped at kMaxLogsLimit: 6000000 becomes 5000000.
  // Zero is kept and yields an empty list.
  limit = q.limit ? std::min(*q.limit, kMaxLogsLimit) : 50;
  filter.limit = limit;
}

std::vector<std::string> LogsPlan::workers(const scheduler::SchedulerState& s) const {
  std::vector<std::string> out;
  if (worker && *worker == "scheduler") return out;
  if (worker) {
    // An address that is not in the worker table gives an empty list, not an error.
    if (s.model().workers.find(WorkerAddress(*worker))) out.push_back(*worker);
    return out;
  }
  for (const auto& [address, w] : s.model().workers) out.emplace_back(address.view());
  return out;
}

// message_contains is not part of the question, which is why finish_logs applies it to the
// gathered records.
worker_msg::QueryLogs LogsPlan::question(uint64_t query_id) const {
  worker_msg::QueryLogs q;
  q.query_id = query_id;
  if (filter.min_level) q.min_level = static_cast<uint8_t>(*filter.min_level);
  q.target_contains = filter.target_contains;
  q.since_ns = filter.since_ns;
  q.limit = limit;
  return q;
}

std::unique_ptr<LogsReport> scheduler_logs(const scheduler::SchedulerState& s, const LogsPlan& plan) {
  auto r = std::make_unique<LogsReport>();
  r->timestamp_ms = report_timestamp_ms();
  r->logs = s.model().log_buffer.query(plan.filter);
  r->total_in_buffer = s.model().log_buffer.total_pushed();
  return r;
}

void add_worker_logs(LogsReport& r, std::vector<LogEntry> records, uint64_t total) {
  r.logs.insert(r.logs.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  r.total_in_buffer += total;
  ++r.workers_responded;
}

// With times 1, 2a, 2b, 3 and a limit of 2, the sort gives 3, 2a, 2b, 1, the cut leaves 3, 2a, and
// the reversal returns 2a, 3. Cutting after the reversal would keep the oldest records instead.
void finish_logs(LogsReport& r, const LogsPlan& plan) {
  const auto& needle = plan.filter.message_contains;
  if (needle && !needle->empty())
    std::erase_if(r.logs, [&](const LogEntry& e) { return e.message.find(*needle) == std::string::npos; });
  // Newest first (stable), cut, then back to ascending: equal times come out in the
  // reverse of their gathered order.
  std::stable_sort(r.logs.begin(), r.logs.end(),
                   [](const LogEntry& a, const LogEntry& b) { return a.timestamp_ns > b.timestamp_ns; });
  if (r.logs.size() > plan.limit) r.logs.resize(plan.limit);
  std::reverse(r.logs.begin(), r.logs.end());
}

void LogsReport::write_json(JsonWriter& w) const {
  static constexpr std::string_view kLevels[] = {"trace", "debug", "info", "warn", "error"};
  w.begin_object().field_u64("timestamp_ms", timestamp_ms).key("logs").begin_array();
  for (const auto& e : logs) {
    // The level indexes kLevels, so a value above 4 is clamped and written as "error" instead of
    // reading past the table.
    w.begin_object()
        .field_u64("timestamp_ns", e.timestamp_ns)
        .field("level", kLevels[std::min<size_t>(static_cast<size_t>(e.level), 4)])
        .field("target", e.target)
        .field("message", e.message)
        .key("source")
        .begin_object();
    if (e.source.is_worker())
      w.field("type", "Worker").field("address", e.source.address);
    else
      w.field("type", "Scheduler");
    w.end_object().end_object();
  }
  w.end_array()
      .field_u64("total_in_buffer", total_in_buffer)
      .field_u64("workers_queried", workers_queried)
      .field_u64("workers_responded", workers_responded)
      .end_object();
}

}  // namespace molvex::observability
