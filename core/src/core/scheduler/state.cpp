// Construction of the scheduler model, its settings, and the small operations many
// handlers share: idle tracking, prefixes and clients.
#include "core/scheduler/state.hpp"

#include <chrono>

#include "core/logs/log.hpp"
#include "core/metrics/process_metrics.hpp"
#include "core/tracing/tracing.hpp"
#include "core/types/debug_text.hpp"

namespace molvex::scheduler {

void TaskState::set_exception(std::optional<wire::SharedBytes> e) {
  if (!error) {
    if (!e) return;
    error = std::make_unique<TaskError>();
  }
  error->exception = std::move(e);
  if (!error->exception && !error->traceback) error.reset();
}

void TaskState::set_traceback(std::optional<Shared<std::string>> t) {
  if (!error) {
    if (!t) return;
    error = std::make_unique<TaskError>();
  }
  error->traceback = std::move(t);
  if (!error->exception && !error->traceback) error.reset();
}

SchedulerClock SchedulerClock::system() {
  SchedulerClock c;
  c.monotonic_ns = [] {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    return ns > 0 ? static_cast<uint64_t>(ns) : uint64_t{0};
  };
  c.wall_ns = [] {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ns > 0 ? static_cast<uint64_t>(ns) : uint64_t{0};
  };
  c.span_ns = [] { return now_ns(); };
  return c;
}

// The event log grows with use up to its capacity rather than reserving all of it here: a
// capacity far beyond the machine's memory must not fail the scheduler at start.
static constexpr size_t kEventLogInitialRoom = 4096;

namespace {

SchedulerContext context_of(SchedulerClock clock, std::optional<uint64_t> capacity) {
  SchedulerContext c;
  c.clock = std::move(clock);
  if (capacity && *capacity != 0) c.settings.event_log_capacity = *capacity;
  return c;
}

}  // namespace

SchedulerState::SchedulerState(SchedulerClock c, std::optional<uint64_t> capacity)
    : SchedulerState(context_of(std::move(c), capacity)) {}

SchedulerModel::SchedulerModel(SchedulerContext c)
    : event_log(0),
      event_log_capacity(c.settings.event_log_capacity),
      speculate_depth(c.settings.speculate_depth),
      transfer_credit_count(c.settings.transfer_credit_count),
      settings(c.settings),
      detailed_timers(c.settings.detailed_timers),
      clock(std::move(c.clock)),
      metrics(c.metrics ? std::move(c.metrics) : new_scheduler_metrics()) {
  event_log = BoundedRing<Event>(event_log_capacity, kEventLogInitialRoom);
  start_time = clock.monotonic_ns();
}

SchedulerState::SchedulerState(SchedulerContext c) : SchedulerModel(std::move(c)) {}

void SchedulerState::refresh_idle(const WorkerAddress& address) {
  const SchedWorkerState* ws = workers.find(address);
  if (!ws) return;
  const uint64_t blocked = std::max(ws->processing_unrunnable, ws->heartbeat.waiting_count);
  const uint64_t free = sat_sub(static_cast<uint64_t>(ws->processing.size()), blocked);
  if (free < ws->nthreads)
    idle.insert(address);
  else
    idle.swap_remove(address);
}

// Occupancies are sums of doubles added and taken away, which end a little off zero once
// everything is done (an idle cluster would never read as idle). A worker that processes
// nothing has none. The cluster's total follows the same additions and subtractions; when at
// most one worker is left busy it is set to exactly 0 or to that worker's figure, which is
// what summing every worker would give, without a walk over the cluster each time a worker's
// queue empties.
void SchedulerState::release_occupancy(SchedWorkerState& ws, double duration) {
  if (!ws.processing.empty()) {
    ws.occupancy = sat_sub(ws.occupancy, duration);
    total_occupancy = sat_sub(total_occupancy, duration);
    return;
  }
  const double rest = ws.occupancy;
  ws.occupancy = 0.0;
  total_occupancy = sat_sub(total_occupancy, rest);
  settle_total_occupancy();
}

void SchedulerState::settle_total_occupancy() {
  if (busy_workers == 0) {
    total_occupancy = 0.0;
    return;
  }
  if (busy_workers > 1) return;
  for (const auto& [address, w] : workers) {
    ++workers_visited;
    if (!w.processing.empty()) {
      total_occupancy = w.occupancy;
      return;
    }
  }
}

void SchedulerState::add_processing(SchedWorkerState& ws, const TaskKey& key) {
  if (ws.processing.empty()) ++busy_workers;
  ws.processing.insert(key);
}

void SchedulerState::erase_processing(SchedWorkerState& ws, const TaskKey& key) {
  if (ws.processing.erase(key) != 0 && ws.processing.empty()) busy_workers = sat_sub(busy_workers, uint64_t{1});
}

uint32_t SchedulerState::get_or_create_prefix(std::string_view key) {
  const std::string_view name = key_split(key);
  if (auto it = prefix_ids.find(name); it != prefix_ids.end()) return it->second;
  const auto id = static_cast<uint32_t>(prefixes.size());
  PrefixState p;
  p.name = TaskKey(name);
  prefix_ids.emplace(p.name, id);
  prefixes.push_back(std::move(p));
  return id;
}

void SchedulerState::set_cloud_placement(std::optional<std::string> provider, std::optional<std::string> region_in,
                                         std::optional<std::string> instance) {
  if (cloud) return;
  cloud = std::move(provider);
  region = std::move(region_in);
  instance_type = std::move(instance);
}

// A known client keeps its record: what it wants must still be released when it leaves.
void SchedulerState::add_client(const ClientId& client) { clients.try_emplace(client, SchedClientState{client, {}}); }

}  // namespace molvex::scheduler
