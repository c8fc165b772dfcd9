// "/logs": the newest captured log records of the scheduler and of its workers, merged into
// one list in time order. The pure steps live here; the asking of workers in fan_out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/logs/log_types.hpp"
#include "scheduler/observability/request.hpp"
#include "core/scheduler/state.hpp"

namespace molvex::observability {

inline constexpr uint64_t kMaxLogsLimit = 5'000'000;

struct LogsReport final : Report {
  uint64_t timestamp_ms = 0;
  std::vector<LogEntry> logs;  // ascending timestamp_ns
  uint64_t total_in_buffer = 0;
  uint64_t workers_queried = 0;
  uint64_t workers_responded = 0;
  void write_json(JsonWriter& w) const override;
};

// What one log query asks of the scheduler's buffer and of each worker.
struct LogsPlan {
  LogFilter filter;  // the whole filter, for the scheduler's own buffer
  // "worker" as given: "scheduler" asks no worker, an address only that worker.
  std::optional<std::string> worker;
  uint64_t limit = 50;
  explicit LogsPlan(const LogsQuery& q);
  // The workers to ask, in worker-table order.
  std::vector<std::string> workers(const scheduler::SchedulerState& s) const;
  // The question for one worker.
  worker_msg::QueryLogs question(uint64_t query_id) const;
};

// The report's start: the scheduler's own records and its buffer's count of all records.
std::unique_ptr<LogsReport> scheduler_logs(const scheduler::SchedulerState& s, const LogsPlan& plan);
// Appends one worker's answer (its records after those gathered so far).
void add_worker_logs(LogsReport& r, std::vector<LogEntry> records, uint64_t total);
// The message filter over the workers' records, then the newest `limit`, oldest first.
void finish_logs(LogsReport& r, const LogsPlan& plan);

}  // namespace molvex::observability
