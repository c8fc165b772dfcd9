// The dashboard's update loop on the scheduler thread: every 100 ms, and only while some
// browser is subscribed to the feed, one DashboardUpdate is built from the scheduler state
// and published on the update channel. With nobody watching it does nothing at all: no
// sampling, no draining, no span queries, and its cursors stay where they are.
//
// Also the cloud placement hand-over: when the scheduler listens on a non-loopback address,
// the probe runs once at start-up and the loop moves what it found into the state.
//
// Start-up (on the scheduler thread, after the listeners are bound):
//   start_dashboard_updates(executor, listen_address, dash.updates, [&]() -> SchedulerState& { ... });
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "comm/cloud/cloud.hpp"
#include "scheduler/dashboard/update.hpp"
#include "scheduler/dashboard/update_channel.hpp"
#include "core/sampler/process_sampler.hpp"
#include "core/scheduler/state.hpp"

namespace molvex::dashboard {

inline constexpr size_t kTaskStreamRowsPerUpdate = 1000;
inline constexpr size_t kSpanRowsPerUpdate = 10000;
inline constexpr std::chrono::milliseconds kUpdatePeriod{100};

// Where the placement task leaves what it found; used on the scheduler thread only.
using CloudCell = std::shared_ptr<std::optional<comm::CloudPlacement>>;

// Builds updates and keeps what must survive between them: the span cursors (the span
// store's insertion sequence, so a long span that ends after shorter ones is sent exactly
// once), the last update's sample time and the timing counters' previous totals.
class UpdateBuilder {
 public:
  using Sampler = std::function<ProcessSample()>;
  // Without a sampler: the scheduler thread's own ProcessSampler, made on first use.
  explicit UpdateBuilder(Sampler sampler = {});

  DashboardUpdate build(scheduler::SchedulerState& state, const CloudCell& cloud);

 private:
  Sampler sampler_;
  uint64_t scheduler_seq_ = 0;
  uint64_t client_seq_ = 0;
  uint64_t last_update_ns_ = 0;
  uint64_t previous_timers_[kTimingCounters] = {};
  uint64_t previous_sender_open_ns_ = 0;
};

// One tick of the loop: nothing when the channel has no receiver; otherwise one update
// built and published. True when an update was built.
bool update_tick(UpdateBuilder& builder, scheduler::SchedulerState& state, const CloudCell& cloud,
                 UpdateChannel& channel);

using StateAccess = std::function<scheduler::SchedulerState&()>;

// Spawns, on `executor` (the scheduler thread's), the placement task when `listen_address`
// is not a loopback address, then the update loop. Both end when the executor's context is
// stopped and destroyed.
void start_dashboard_updates(const boost::asio::any_io_executor& executor, std::string_view listen_address,
                             std::shared_ptr<UpdateChannel> channel, StateAccess state,
                             comm::CloudProbeEndpoints endpoints = {},
                             std::chrono::milliseconds period = kUpdatePeriod);

// The placement task's body: probe, log "Detected cloud: ..." and fill the cell.
boost::asio::awaitable<void> detect_cloud_placement(comm::CloudProbeEndpoints endpoints, CloudCell cell);

}  // namespace molvex::dashboard
