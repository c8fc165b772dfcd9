// "/events" (a filtered window of the event log, newest first) and "/story/{key}" (every
// retained event of one key, oldest first, with per-kind details).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scheduler/observability/request.hpp"
#include "core/scheduler/state.hpp"

namespace molvex::observability {

// One event copied out of the log with the texts both reports write. Fields a kind does
// not carry stay absent.
struct EventRow {
  uint64_t timestamp_us = 0;
  size_t kind = 0;              // index of the event's variant
  std::string_view kind_name;  // "transition", "placed", ...
  std::optional<std::string> key, worker, client, client_event_kind, from_worker, to_worker;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::optional<int64_t> nbytes;
  std::optional<uint64_t> duration_us;
  std::optional<std::string_view> from_state, to_state;
  std::optional<std::string> reason, for_task, cause_key;
  // A placement by data locality: deps_local, deps_total, local_bytes.
  std::optional<scheduler::DataLocality> locality;

  explicit EventRow(const scheduler::Event& e);
  // The flat "/events" row.
  void write_info(JsonWriter& w) const;
  // The "/story" row: time, kind, and a "details" object of the kind's own keys.
  void write_story(JsonWriter& w) const;
};

// The log's own counters, written by both reports after their rows.
struct EventLogCounters {
  uint64_t total = 0, retained = 0, capacity = 0, dropped = 0;
  explicit EventLogCounters(const scheduler::SchedulerState& s);
};

struct EventsReport final : Report {
  uint64_t timestamp_ms = 0;
  std::vector<EventRow> events;  // newest first
  uint64_t total_matching = 0;
  EventLogCounters log;
  explicit EventsReport(const scheduler::SchedulerState& s) : log(s) {}
  void write_json(JsonWriter& w) const override;
};

struct StoryReport final : Report {
  uint64_t timestamp_ms = 0;
  std::string key;
  std::vector<EventRow> events;  // oldest first
  EventLogCounters log;
  explicit StoryReport(const scheduler::SchedulerState& s) : log(s) {}
  void write_json(JsonWriter& w) const override;
};

// Limit: absent 200, at most 2000; since_us absent 0.
std::unique_ptr<EventsReport> compute_events(const scheduler::SchedulerState& state, const EventsQuery& query);
// Never absent: an unknown key has no events.
std::unique_ptr<StoryReport> compute_story(const scheduler::SchedulerState& state, std::string_view key);

}  // namespace molvex::observability
