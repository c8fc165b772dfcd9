// The worker's one-second heartbeat: samples the process and the host on the blocking
// pool, folds the figures and the worker state into one WorkerMetrics, feeds the memory
// figures to the state (pause, spill nudges, resumed tasks), applies the trim and
// collection rule, and queues the Heartbeat for the scheduler.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/asyncutil/blocking.hpp"
#include "async/asyncutil/mutex.hpp"
#include "async/asyncutil/time.hpp"
#include "comm/comm/counters.hpp"
#include "worker/heartbeat/meter.hpp"
#include "worker/heartbeat/system_counters.hpp"
#include "worker/malloc_trim/trim_policy.hpp"
#include "core/messages/scheduler_message.hpp"
#include "core/metrics/metrics.hpp"
#include "core/sampler/node_threads.hpp"
#include "core/sampler/process_sampler.hpp"
#include "core/worker/state.hpp"

namespace molvex::worker {

// Runs a function on the worker state under the worker-state lock (waiting for it).
using WithState = std::function<boost::asio::awaitable<void>(std::function<void(WorkerStateData&)>)>;

namespace detail {
template <class Cell>
boost::asio::awaitable<void> with_locked(std::shared_ptr<Cell> cell, std::function<void(WorkerStateData&)> fn) {
  auto guard = co_await cell->lock();
  fn(*guard);
}
}  // namespace detail

// WithState over any lock cell whose lock() yields a guard that dereferences to the state
// (async::AsyncLocked<WorkerStateData>, the worker's own cell).
template <class Cell>
WithState locked_access(std::shared_ptr<Cell> cell) {
  return [cell](std::function<void(WorkerStateData&)> fn) { return detail::with_locked(cell, std::move(fn)); };
}

// Everything the loop touches, so that the runtime wires it to the worker and tests to
// fakes.
struct HeartbeatDeps {
  WorkerAddress address;
  WithState with_state;
  uint64_t nthreads = 0;
  // Queues the heartbeat on the scheduler-bound queue; false when that queue is closed,
  // which ends the loop.
  std::function<bool(sched_msg::Heartbeat)> send;
  // Wakes the I/O check under memory pressure (a closed channel is ignored).
  std::function<void()> nudge_io_check;
  // Carries out the start instructions of a resume, after the state lock is released.
  std::function<boost::asio::awaitable<void>(Instructions)> start_tasks;
  // The worker's shared I/O statistics, read outside the state lock.
  std::function<IoStatsReading()> read_io_stats;
  // The interval's clock and the monotonic time of the rates.
  std::shared_ptr<async::Clock> clock;
  async::BlockingPool* pool = nullptr;
  // The host probes. The process sampler and `sample` run on the pool; `sample` stands in
  // for sample_system in tests (it may throw: that tick then counts as a failed sample).
  HostRoots roots;
  std::function<HeartbeatSample(NetworkList, DiskList)> sample;
  std::function<ProcessSample()> sample_process;
  // The worker's own threads when it shares its process with other nodes: its CPU figure
  // is then theirs, not the process's (default: none, the process's).
  std::shared_ptr<NodeThreads> own_threads;
  // The worker's own counters (its interpreter-lock wait and task-call time); default: a
  // fresh table nothing counts in.
  std::shared_ptr<const WorkerCounters> metrics;
  // The heartbeat's memory figure is the worker's managed bytes rather than the process's
  // resident size, which a worker sharing its process with other nodes cannot call its own.
  // The state's process figure (spilling, pausing) is the resident size either way.
  bool memory_is_managed_bytes = false;
  // Starts the trim and collection bodies without waiting for them (default: detached on
  // the pool).
  std::function<void(const TrimDecision&, uint64_t managed_bytes)> start_bodies;
  TrimSettings trim;  // the worker's, handed in by the runtime
  // The worker's connection counters: the socket bytes its heartbeat reports apart from the
  // host's traffic, and its inbound bytes (default: those of connections of no node).
  comm::ConnectionCountersPtr connection_counters;
  // Counters read through functions so that tests see fixed values (default: the inbound
  // bytes of `connection_counters`, the task-call time of `metrics`, the span clock).
  std::function<int64_t()> inbound_in_flight;
  std::function<uint64_t()> exec_call_ns;
  std::function<uint64_t()> span_now_ns;
};

// Fills the defaults of every unset function from the process (real /proc, the process
// counters, the span clock, the shared blocking pool).
void fill_default_deps(HeartbeatDeps& d, boost::asio::any_io_executor ex);

// Returns only when `send` reports the scheduler-bound queue closed.
boost::asio::awaitable<void> heartbeat_loop(HeartbeatDeps d);

}  // namespace molvex::worker
