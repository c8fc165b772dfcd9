// The event log, the kind texts and key filter its readers use, and the client phases.
#include "core/scheduler/events.hpp"

#include "core/config/config.hpp"
#include "core/scheduler/state.hpp"

namespace molvex::scheduler {

namespace {
// Keeps the scheduler's event log and its record of what clients announce. Events are stamped in
// microseconds since the scheduler's start and appended, and readers name or filter them through
// the variant's index and alternatives. Each client has at most one open phase: a new start
// replaces it and a matching end removes it. Metrics go into a separate history per client.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Indexed by the variant's position, so the order must follow EventKind: `ev::Placed` is
// alternative 1 and reads "placed".
constexpr std::string_view kKindTexts[] = {
    "transition",   "placed",     "transfer_start", "transfer_complete", "transfer_failed", "task_completed",
    "task_erred",   "deps_erred", "worker_added",   "worker_removed",    "data_freed",      "client_event",
};
// Catches a missing text, but not two that are swapped.
static_assert(std::size(kKindTexts) == std::variant_size_v<EventKind>);

bool optional_is(const std::optional<TaskKey>& k, std::string_view key) { return k && k->view() == key; }
}  // namespace

std::string_view kind_text(const EventKind& kind) noexcept { return kKindTexts[kind.index()]; }

// The last arm serves every event with a plain `key`; the others need their own because they have
// no key, an optional one or a second one. A transfer of A for task B involves both.
bool involves_key(const EventKind& kind, std::string_view key) noexcept {
  return std::visit(
      Overload{
          [&](const ev::TransferStart& e) { return e.key.view() == key || optional_is(e.for_task, key); },
          [&](const ev::TransferComplete& e) { return e.key.view() == key || optional_is(e.for_task, key); },
          [&](const ev::DepsErred& e) { return e.key.view() == key || e.cause_key.view() == key; },
          [&](const ev::WorkerAdded&) { return false; },
          [&](const ev::WorkerRemoved&) { return false; },
          [&](const ev::ClientEvent& e) { return optional_is(e.key, key); },
          [&](const auto& e) { return e.key.view() == key; },
      },
      kind);
}

// A clock at or before the start gives 0 instead of wrapping; 7500 ns after it gives 7.
uint64_t SchedulerState::event_time_us() const {
  const uint64_t now = clock.monotonic_ns();
  return now > start_time ? (now - start_time) / 1000 : 0;
}

void SchedulerState::append_event(EventKind&& kind) { append_event(std::move(kind), event_time_us()); }

void SchedulerState::append_event(EventKind&& kind, uint64_t timestamp_us) {
  event_log.push(Event{std::move(kind), timestamp_us});
  ++event_log_total;
}

namespace {
// The first of duplicate names wins. The pointer leads into `metadata` and lasts no longer than
// that entry.
const std::string* first_named(const std::vector<std::pair<std::string, std::string>>& metadata,
                               std::string_view name) {
  for (const auto& [k, v] : metadata)
    if (k == name) return &v;
  return nullptr;
}
uint64_t read_u64_or_zero(const std::string* v) {
  // Absent and unparsable numbers both read as 0, which the phase end below treats as no trace id.
  if (!v) return 0;
  return config::parse_unsigned(*v).value_or(0);
}
}  // namespace

void SchedulerState::update_active_client_phase(const ClientId& client, std::string_view kind,
                                                const std::optional<TaskKey>& key,
                                                const std::vector<std::pair<std::string, std::string>>& metadata) {
  const bool start = kind == "client_phase_start";
  if (!start && kind != "client_phase_end") return;
  const std::string* phase = first_named(metadata, "phase");
  if (!phase) return;
  const uint64_t trace_id = read_u64_or_zero(first_named(metadata, "trace_id"));
  if (start) {
    active_client_phases.insert_or_assign(
        client, ActiveClientPhase{*phase, key, metadata, trace_id, read_u64_or_zero(first_named(metadata, "start_ns"))});
    return;
  }
  auto it = active_client_phases.find(client);
  if (it == active_client_phases.end() || it->second.name != *phase) return;
  // With trace 7 open, an end carrying 8 is ignored, while one without an id closes the phase.
  if (trace_id != 0 && trace_id != it->second.trace_id) return;
  active_client_phases.erase(it);
}

void SchedulerState::set_client_phase(const ClientId& client, ActiveClientPhase phase) {
  active_client_phases.insert_or_assign(client, std::move(phase));
}

void SchedulerState::clear_client_phase(const ClientId& client) { active_client_phases.erase(client); }

bool SchedulerState::record_client_metrics(const ClientId& client, const std::vector<ClientMetricsPoint>& points,
                                           size_t max_histories) {
  auto history = client_timeseries.find(client);
  if (history == client_timeseries.end()) {
    // The cap stops only new clients; those with a history go on recording. False means no point
    // was stored.
    if (client_timeseries.size() >= max_histories) return false;
    history = client_timeseries.try_emplace(client, kTimeseriesBound, kTimeseriesBound).first;
  }
  for (const auto& point : points) history->second.push(point);
  return true;
}

}  // namespace molvex::scheduler
