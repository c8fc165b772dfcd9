/*
 * Runs the periodic tick that samples the scheduler and publishes a snapshot.
 * start_dashboard_updates spawns the loop and, for a non-loopback address, the cloud probe; the
 * two share one cell. Each tick goes through update_tick, which asks UpdateBuilder::build for a
 * snapshot only if the channel has a receiver. The builder lives as long as the loop, because its
 * cursors and previous totals decide what counts as new. Building consumes the drained events and
 * moves those cursors, so each result has to be published.
 */
#include "scheduler/dashboard/update_loop.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logs/log.hpp"
#include "core/metrics/metrics.hpp"
#include "core/scheduler/reports.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::dashboard {

namespace asio = boost::asio;
using scheduler::SchedulerState;

namespace {

uint64_t steady_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The sampler is one per thread and lives on between calls, so successive samples must come from
// the same thread to share its state.
ProcessSample sample_this_thread() {
  thread_local ProcessSampler sampler;
  return sampler.sample();
}

// The list must stay in the order of kTimingKeys, and index 1 must remain the sender timer, since
// build treats that slot specially. The relaxed load reads each total on its own; totals of
// different timers need not belong to the same instant.
uint64_t timer_total(const SchedulerMetrics& m, size_t i) {
  const MetricTimer* timers[kTimingCounters] = {&m.busy,      &m.sender_busy,      &m.handle_update_graph,
                                          &m.handle_task_finished, &m.metrics, &m.place,
                                          &m.heartbeat, &m.client_telemetry, &m.release,
                                          &m.query,     &m.observability,    &m.other,
                                          &m.queue_outbound, &m.dashboard_update};
  return timers[i]->total_ns.load(std::memory_order_relaxed);
}

// The test is made before the addition, as an unsigned sum would wrap: UINT64_MAX - 1 plus 5 gives
// UINT64_MAX, not 3.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Combines what the scheduler knows itself (address, threads, task counts, occupancy) with the
// worker's last heartbeat. The two macro lists copy by name, so the heartbeat must have a member
// of the same name for each entry.
DashboardWorkerRow worker_row(const scheduler::SchedWorkerState& w) {
  const auto& hb = w.heartbeat;
  DashboardWorkerRow r;
  r.address = w.address.str();
  r.instance_type = w.instance_type;
  r.nthreads = w.nthreads;
  r.cpu_percent = hb.cpu_percent;
  r.memory_used = hb.memory_bytes;
  r.memory_total = w.memory_total;
  r.gil_wait_pct = hb.gil_wait_pct;
#define MOLVEX_DW_RATE(n) r.n = hb.n;
  MOLVEX_DASHBOARD_WORKER_RATES(MOLVEX_DW_RATE)
#undef MOLVEX_DW_RATE
  r.tasks_processing = w.processing.size();
  r.tasks_in_memory = w.has_what.size();
  r.occupancy = w.occupancy;
  r.spilled_bytes = hb.spilled_bytes;
  r.cumulative_spill_bytes = hb.cumulative_spill_bytes;
  r.cumulative_unspill_bytes = hb.unspill_bytes;
  r.cumulative_spill_compressed_bytes = hb.cumulative_spill_compressed_bytes;
  r.cumulative_unspill_compressed_bytes = hb.unspill_compressed_bytes;
  // The time shown for spill writes includes the fsync time.
  r.cumulative_spill_write_ns = saturating_add(hb.spill_write_ns, hb.spill_fsync_ns);
  r.cumulative_unspill_read_ns = hb.unspill_read_ns;
  r.paused = hb.paused;
  r.bytes_sent = hb.bytes_sent;
  // A figure with the top bit set, as a negative number stored unsigned would have, is shown as 0.
  r.bytes_received = hb.bytes_received >= (uint64_t{1} << 63) ? 0 : hb.bytes_received;
#define MOLVEX_DW_TAIL(n) r.n = hb.n;
  MOLVEX_DASHBOARD_WORKER_TAIL(MOLVEX_DW_TAIL)
#undef MOLVEX_DW_TAIL
  return r;
}

// Spans stored after `cursor` whose name starts with `prefix`, at most the per-update cap;
// the cursor moves past every span looked at.
std::vector<SpanEvent> spans_after(uint64_t& cursor, std::string_view prefix) {
  SpanFilter f;
  f.name_prefix = std::string(prefix);
  auto batch = query_spans_after(cursor, f, kSpanRowsPerUpdate);
  cursor = batch.next_seq;
  return std::move(batch.spans);
}

// A name without the prefix comes back unchanged.
std::string strip(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
  return std::string(name);
}

}  // namespace

// An empty std::function tests false and is replaced by the per-thread sampler, so build can call
// sampler_ without a check.
UpdateBuilder::UpdateBuilder(Sampler sampler) : sampler_(sampler ? std::move(sampler) : Sampler(sample_this_thread)) {}

// Reads the state into a new update and advances the builder. It also changes the state: it may
// set the cloud placement, it drains the task stream and it adds to the dashboard_update timer.
DashboardUpdate UpdateBuilder::build(SchedulerState& st, const CloudCell& cloud) {
  // Takes the probe's result once, when it has arrived and the state has no cloud yet. The
  // placement is moved out before the reset, which destroys the cell's content.
  if (!st.model().cloud && cloud && *cloud) {
    auto placement = std::move(**cloud);
    cloud->reset();
    st.set_cloud_placement(std::move(placement.provider), std::move(placement.region),
                           std::move(placement.instance_type));
  }
  uint64_t build_start = steady_ns();
  // Kept aside as the single boundary for everything that is new in this update; last_update_ns_
  // itself changes only near the end.
  uint64_t previous = last_update_ns_;
  ProcessSample sample = sampler_();
  const uint64_t now = sample.timestamp_ns;

  DashboardUpdate u;
  // Task totals are summed from the per-prefix counts, which avoids walking every task on each
  // tick.
  uint64_t counts[kSchedulerTaskStateCount] = {};
  for (const auto& p : st.model().prefixes)
    for (size_t i = 0; i < kSchedulerTaskStateCount; ++i) counts[i] += p.state_counts[i];
  auto count_of = [&](SchedulerTaskState s) { return counts[static_cast<size_t>(s)]; };

  auto& status = u.status;
  status.workers = st.model().workers.size();
  status.clients = st.model().clients.size();
  status.tasks = st.model().tasks.size();
  status.tasks_processing = count_of(SchedulerTaskState::Processing);
  status.tasks_memory = count_of(SchedulerTaskState::Memory);
  status.tasks_waiting = count_of(SchedulerTaskState::Waiting);
  status.memory_total = sample.total_memory_bytes;
  status.workers_memory_total = scheduler::cluster_memory_total(st);
  status.cloud = st.model().cloud;
  status.region = st.model().region;
  status.error_log_count = saturating_add(st.model().log_buffer.error_count(), st.model().worker_error_log_lines);

  u.workers.reserve(st.model().workers.size());
  for (const auto& [address, w] : st.model().workers) u.workers.push_back(worker_row(w));

  auto events = st.drain_task_stream();
  // Keeps the newest rows: of 1500 events the first 500 are skipped and 1000 sent. The skipped
  // ones do not come back, as the drain has already taken them.
  size_t skip = events.size() > kTaskStreamRowsPerUpdate ? events.size() - kTaskStreamRowsPerUpdate : 0;
  u.task_stream.reserve(events.size() - skip);
  for (size_t i = skip; i < events.size(); ++i) {
    auto& e = events[i];
    u.task_stream.push_back(TaskStreamRow{e.key.str(), e.worker.str(), e.thread_id, std::move(e.startstops), e.erred,
                                          std::move(e.exception_text)});
  }

  for (auto& span : spans_after(scheduler_seq_, "scheduler.")) {
    // Left out of the feed, though the cursor has already moved past it.
    if (span.name == "scheduler.metrics") continue;
    u.scheduler_stream.push_back(
        StreamRow{strip(span.name, "scheduler."), span.start_ns, span.end_ns, std::nullopt, span.count, {},
                  std::move(span.metadata)});
  }

  SchedulerMetricsPoint point;
  point.timestamp_ns = now;
  point.cpu_percent = sample.cpu_percent;
  point.memory_bytes = sample.rss_bytes;
  for (size_t i = 0; i < kTimingCounters; ++i) {
    uint64_t total = timer_total(*st.model().metrics, i);
    // A total below the previous one counts as 0 instead of wrapping. On the first update the
    // increase is the whole total so far, and after a time without receivers it covers the whole
    // gap.
    point.timing_ns[i] = total >= previous_timers_[i] ? total - previous_timers_[i] : 0;
    previous_timers_[i] = total;
  }
  // A send still in progress counts up to now; the part already counted last time is not
  // counted again.
  uint64_t open_start = st.model().metrics->sender_clock_depth.load(std::memory_order_relaxed) > 0
                            ? st.model().metrics->sender_clock_start_ns.load(std::memory_order_relaxed)
                            : 0;
  // A start of 0 means no send is open, and a start later than the sample time counts as no time.
  uint64_t open = open_start != 0 && open_start <= now ? now - open_start : 0;
  uint64_t with_open = saturating_add(point.timing_ns[1], open);
  // Suppose a send is 30 ns in at one update and ends after 80 ns. The first update shows 0 + 30 =
  // 30. In the next, the timer has grown by 80 and nothing is open, so it shows 80 - 30 = 50.
  // Together that is 80.
  point.timing_ns[1] = with_open >= previous_sender_open_ns_ ? with_open - previous_sender_open_ns_ : 0;
  // Stores only the open part, not the sum, because the finished part is already covered by
  // previous_timers_.
  previous_sender_open_ns_ = open;

  for (auto& span : spans_after(client_seq_, "client.")) {
    StreamRow row{strip(span.name, "client."), span.start_ns, span.end_ns, span.trace_id, span.count, {},
                  std::move(span.metadata)};
    row.keys.reserve(span.keys.size());
    for (const auto& k : span.keys) row.keys.push_back(k.str());
    u.client_stream.push_back(std::move(row));
  }

  point.tasks_completed = st.model().metrics->tasks_completed.load();
  point.ready_tasks = count_of(SchedulerTaskState::Queued) + count_of(SchedulerTaskState::NoWorker);
  // Needs a sample time later than the last update's, so point times strictly increase from one
  // update to the next.
  if (now > previous) u.scheduler_timeseries.push_back(point);

  for (const auto& [client, ring] : st.model().client_timeseries) {
    ring.for_each([&](const ClientMetricsPoint& p) {
      if (p.timestamp_ns > previous) u.client_timeseries.push_back(p);
    });
    // Looks at the newest point of each client, whether or not it is new in this update, so a
    // quiet client can still supply the latest metric. On equal times the client visited later
    // wins.
    if (!ring.empty() && (!u.latest_client_metric || ring.back().timestamp_ns >= u.latest_client_metric->timestamp_ns))
      u.latest_client_metric = ring.back();
  }
  // The points were gathered client by client, so they are merged into time order here; the stable
  // sort keeps the gathered order for equal times.
  std::stable_sort(u.client_timeseries.begin(), u.client_timeseries.end(),
                   [](const auto& a, const auto& b) { return a.timestamp_ns < b.timestamp_ns; });

  for (const auto& [client, phase] : st.model().active_client_phases) {
    std::optional<std::string> key;
    if (phase.key) key = phase.key->str();
    u.active_client_phases.push_back(
        ActiveClientPhaseRow{client.str(), phase.name, phase.start_ns, phase.trace_id, std::move(key), phase.metadata});
  }
  std::stable_sort(u.active_client_phases.begin(), u.active_client_phases.end(),
                   [](const auto& a, const auto& b) { return a.start_ns < b.start_ns; });

  u.prefixes = observability::compute_task_prefix_progress(st.model().prefixes);
  u.graph_generation = st.model().graph_submissions;
  // The maximum keeps the boundary from moving back if a sample carries an older time, which would
  // send client points twice.
  last_update_ns_ = std::max(previous, now);

  uint64_t build_end = steady_ns();
  // Added after the timers were read, so the cost of this build shows up in the next update's
  // dashboard_update_ns.
  st.model().metrics->dashboard_update.add(build_end > build_start ? build_end - build_start : 0);
  return u;
}

bool update_tick(UpdateBuilder& builder, SchedulerState& state, const CloudCell& cloud, UpdateChannel& channel) {
  // The check must come before build, which would otherwise drain events and move cursors for
  // nobody. The JSON text is not made here, so its cost stays out of the tick.
  if (channel.receiver_count() == 0) return false;
  auto update = std::make_shared<const PublishedUpdate>(builder.build(state, cloud));
  channel.publish(std::move(update));
  return true;
}

boost::asio::awaitable<void> detect_cloud_placement(comm::CloudProbeEndpoints endpoints, CloudCell cell) {
  auto found = co_await comm::detect_cloud(std::move(endpoints));
  // With nothing found the cell stays empty, and build goes on without a placement.
  if (!found) co_return;
  if (found->instance_type)
    MOLVEX_INFO("molvex_scheduler", "Detected cloud: {} ({}) {}", found->provider, found->region,
                *found->instance_type);
  else
    MOLVEX_INFO("molvex_scheduler", "Detected cloud: {} ({})", found->provider, found->region);
  *cell = std::move(*found);
}

namespace {

// The parameters are taken by value because the coroutine outlives the call that spawned it.
asio::awaitable<void> update_loop(std::shared_ptr<UpdateChannel> channel, StateAccess state, CloudCell cloud,
                                  std::chrono::milliseconds period) {
  UpdateBuilder builder;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Ticks missed while a build ran late fire back to back until the loop has caught up.
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    // Counts from the planned time, not the actual one, so delays do not add up: a tick planned
    // for 200 ms that runs at 207 is still followed by one planned for 300.
    next += period;
    // The state is looked up anew on each tick, so no reference to it is held across a wait.
    update_tick(builder, state(), cloud, *channel);
  }
}

}  // namespace

void start_dashboard_updates(const asio::any_io_executor& executor, std::string_view listen_address,
                             std::shared_ptr<UpdateChannel> channel, StateAccess state,
                             comm::CloudProbeEndpoints endpoints, std::chrono::milliseconds period) {
  // Both coroutines own the cell, so it survives whichever ends first. On a loopback address no
  // probe fills it. The probe's spawn copies the pointer and has to come before the loop's, which
  // moves it away.
  auto cloud = std::make_shared<std::optional<comm::CloudPlacement>>();
  if (!comm::is_loopback(listen_address))
    asio::co_spawn(executor, detect_cloud_placement(std::move(endpoints), cloud), asio::detached);
  asio::co_spawn(executor, update_loop(std::move(channel), std::move(state), std::move(cloud), period),
                 asio::detached);
}

}  // namespace molvex::dashboard
