/*
 * Turns cumulative counters into one heartbeat per pass of a loop. A job on the blocking pool
 * samples the process and the host, the meter turns differences into rates, and a callback under
 * the state lock adds the state's own figures. Resumed tasks, trimming and sending follow once
 * that lock is released. The meter, the trim policy, the network and disk lists and the last
 * resident size live in the coroutine frame and carry over from pass to pass. Defaults are filled
 * first, because the loop calls most of its hooks without checking them.
 */
#include "worker/heartbeat/heartbeat_loop.hpp"

#include <chrono>

#include "comm/comm/counters.hpp"
#include "comm/comm/settings.hpp"
#include "core/logs/log.hpp"
#include "worker/malloc_trim/bodies.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::worker {

namespace {

// A negative clock reading becomes 0; cast to unsigned it would turn into an enormous time.
uint64_t mono_ns(const async::Clock& c) {
  auto d = c.now().time_since_epoch();
  return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Without a sample the host counters repeat the previous ones, so that tick's host differences are
// 0 and the bytes moved meanwhile appear in the next good sample: 500, then 500 again, then 800
// gives 0 and 300. The socket and lock-wait counters live in memory and are read either way.
// Relaxed loads are enough, since no other data is read on the strength of these values.
HostTotals totals_of(const HeartbeatSample* s, const HostTotals& prev, const WorkerCounters& metrics,
                     const comm::ConnectionCounters& sockets) {
  HostTotals t;
  if (s) {
    t.net_tx = s->net_transmitted_bytes;
    t.net_rx = s->net_received_bytes;
    t.disk_written = s->disk_written_bytes;
    t.disk_read = s->disk_read_bytes;
  } else {
    t.net_tx = prev.net_tx;
    t.net_rx = prev.net_rx;
    t.disk_written = prev.disk_written;
    t.disk_read = prev.disk_read;
  }
  t.socket_tx = sockets.socket_tx_bytes.load(std::memory_order_relaxed);
  t.socket_rx = sockets.socket_rx_bytes.load(std::memory_order_relaxed);
  t.gil_wait_ns = metrics.exec_acquire_gil.total_ns.load(std::memory_order_relaxed);
  return t;
}

double mb(uint64_t b) { return static_cast<double>(b) / 1e6; }

}  // namespace

// Order matters: the later lambdas capture `d.pool`, `d.metrics` and `d.connection_counters` by
// value, so those must be set before them. Fields already set are left alone.
void fill_default_deps(HeartbeatDeps& d, boost::asio::any_io_executor ex) {
  if (!d.clock) d.clock = async::steady_clock(ex);
  if (!d.metrics) d.metrics = std::make_shared<const WorkerCounters>();
  if (!d.pool) d.pool = &async::blocking_pool_of(ex);
  if (!d.sample) {
    d.sample = [roots = d.roots](NetworkList n, DiskList k) { return sample_system(std::move(n), std::move(k), roots); };
  }
  if (!d.sample_process) {
    // Held by shared pointer because the loop copies this function into every job: all copies then
    // use the same sampler, and the baseline call serves the later ones.
    auto sampler = std::make_shared<ProcessSampler>(d.roots.proc);
    std::shared_ptr<NodeCpuRate> own;
    if (d.own_threads) own = std::make_shared<NodeCpuRate>(d.own_threads);
    d.sample_process = [sampler, own] {
      ProcessSample s = sampler->sample();
      // Only the CPU figure is replaced; the resident size remains that of the whole process.
      if (own) s.cpu_percent = own->sample();
      return s;
    };
  }
  if (!d.start_bodies) {
    async::BlockingPool* pool = d.pool;
    // The bodies may outlive this call, so they capture plain copies. Nobody keeps the task's
    // future, so an exception from a body is stored there and goes unseen.
    d.start_bodies = [pool](const TrimDecision& dec, uint64_t managed) {
      if (dec.collect_garbage) pool->post(std::packaged_task<void()>([managed] { collect_python_gc_and_log(managed); }));
      if (dec.trim) {
        TrimReason r = *dec.trim;
        pool->post(std::packaged_task<void()>([managed, r] { trim_and_log(managed, r); }));
      }
    };
  }
  if (!d.connection_counters) d.connection_counters = comm::ConnectionSettings::process()->counters;
  if (!d.inbound_in_flight)
    d.inbound_in_flight = [c = d.connection_counters] { return c->inbound_in_flight_bytes.load(); };
  if (!d.exec_call_ns) d.exec_call_ns = [m = d.metrics] { return m->exec_call.total_ns.load(); };
  if (!d.span_now_ns) d.span_now_ns = [] { return now_ns(); };
  if (!d.nudge_io_check) d.nudge_io_check = [] {};
  if (!d.read_io_stats) d.read_io_stats = [] { return IoStatsReading{}; };
}

boost::asio::awaitable<void> heartbeat_loop(HeartbeatDeps d) {
  // Named, never temporaries inside a co_await: g++ 12 destroys those twice.
  auto ex = co_await boost::asio::this_coro::executor;
  fill_default_deps(d, ex);
  // Captures the shared pointers rather than `d`, so both counter tables stay alive as long as
  // this function does.
  auto totals = [metrics = d.metrics, sockets = d.connection_counters](const HeartbeatSample* s,
                                                                       const HostTotals& prev) {
    return totals_of(s, prev, *metrics, *sockets);
  };
  async::Interval interval(d.clock, std::chrono::seconds(1), async::Interval::Missed::Burst);
  HeartbeatMeter meter(d.nthreads);
  TrimPolicy policy(d.trim);

  // Baseline: fresh lists, the CPU baseline sample and the first totals, off this thread.
  NetworkList nets;
  DiskList disks;
  HostTotals base;
  try {
    // The job owns copies of what it calls: it runs to its end even when this loop is
    // dropped while it waits.
    auto job = [proc = d.sample_process, sample = d.sample, n = std::move(nets), k = std::move(disks)]() mutable {
      // The result is dropped: the call only gives later CPU readings something to measure from.
      proc();
      return sample(std::move(n), std::move(k));
    };
    auto sampling = async::run_blocking(*d.pool, std::move(job));
    auto first = co_await std::move(sampling);
    base = totals(&first, HostTotals{});
    nets = std::move(first.networks);
    disks = std::move(first.disks);
  } catch (const async::BlockingTaskError&) {
    nets = {};
    disks = {};
    base = totals(nullptr, HostTotals{});
  }
  meter.start(base, mono_ns(*d.clock));
  // Resident size of the last good sample in the loop below, which a failed tick repeats so that
  // the state does not see memory fall to 0. The baseline sample does not set it, so it stays 0
  // until a tick succeeds.
  uint64_t last_memory = 0;

  for (;;) {
    // 1-3: the process sample and the host sampler, on the pool. The lists travel with
    // the job and come back with its sample; a failed job leaves fresh empty lists, which
    // the next sample enumerates again.
    std::optional<HeartbeatSample> sample;
    ProcessSample proc;
    try {
      auto job = [proc = d.sample_process, sample = d.sample, n = std::move(nets), k = std::move(disks)]() mutable {
        ProcessSample p = proc();
        // If the host sampler throws, the process reading is lost with it, and both fall back
        // together.
        return std::pair(p, sample(std::move(n), std::move(k)));
      };
      auto sampling = async::run_blocking(*d.pool, std::move(job));
      auto r = co_await std::move(sampling);
      proc = r.first;
      sample.emplace(std::move(r.second));
      nets = std::move(sample->networks);
      disks = std::move(sample->disks);
      last_memory = proc.rss_bytes;
    } catch (const async::BlockingTaskError&) {
      nets = {};
      disks = {};
      proc.rss_bytes = last_memory;
    }

    // 4-7: host rates, then the unlocked figures.
    WorkerMetrics m;
    // Must run before `apply_state`, which divides by the elapsed time stored here.
    meter.host_rates(m, totals(sample ? &*sample : nullptr, meter.previous()), mono_ns(*d.clock));
    m.timestamp_ns = d.span_now_ns();
    IoStatsReading io = d.read_io_stats();
    HeartbeatMeter::unlocked_fields(m, proc.cpu_percent, proc.rss_bytes, d.exec_call_ns(), io, d.inbound_in_flight(),
                                    sample ? sample->allocator : std::nullopt);

    // 12-14: under the state lock.
    StateOutcome outcome;
    std::optional<uint64_t> cg_max;
    uint64_t cg_current = 0, cg_nonreclaim = 0;
    // Capturing locals by reference is sound because they live in this coroutine's frame, which
    // stays suspended until the locked call has finished.
    std::function<void(WorkerStateData&)> under_lock = [&](WorkerStateData& st) {
      outcome = meter.apply_state(st, m, proc.rss_bytes, sample ? sample->cgroup : std::nullopt);
      // Runs with the state lock held, so the hook may signal but must not wait for that lock.
      if (outcome.pressure_or_paused) d.nudge_io_check();
      // Copied out so that the log line below needs no lock.
      cg_max = st.inspect().cgroup_memory_max;
      cg_current = st.inspect().cgroup_current_bytes;
      cg_nonreclaim = st.inspect().cgroup_nonreclaimable_bytes;
    };
    auto locked = d.with_state(std::move(under_lock));
    co_await std::move(locked);
    // Done after the state was fed, and only on the reported field: the state and the trim rule
    // both work from the resident size.
    if (d.memory_is_managed_bytes) m.memory_bytes = outcome.managed_bytes;

    // 15-17: resumed tasks, the trim and collection rule, the cgroup line.
    if (!outcome.start.empty() && d.start_tasks) {
      auto starting = d.start_tasks(std::move(outcome.start));
      co_await std::move(starting);
    }
    TrimInputs in;
    in.pressure_or_paused = outcome.pressure_or_paused;
    in.idle = outcome.idle;
    in.busy_io = outcome.busy_io;
    in.inbound_in_flight_bytes = m.inbound_in_flight_bytes;
    in.rss_bytes = proc.rss_bytes;
    in.allocated_bytes = m.allocator_allocated_bytes;
    in.mmap_bytes = m.allocator_mmap_bytes;
    in.free_bytes = m.allocator_free_bytes;
    TrimDecision decision = policy.decide(in, d.clock->now());
    if (decision.collect_garbage || decision.trim) d.start_bodies(decision, outcome.managed_bytes);
    // A missing or zero limit skips the line and with it a division by 0. With 1500 MB used of
    // 2000 MB it prints 75.0%.
    if (cg_max && *cg_max != 0) {
      MOLVEX_DEBUG("memory", "cgroup: current={:.0f}MB nonreclaim={:.0f}MB max={:.0f}MB ({:.1f}%) | rss={:.0f}MB managed={:.0f}MB",
                   mb(cg_current), mb(cg_nonreclaim), mb(*cg_max),
                   100.0 * static_cast<double>(cg_current) / static_cast<double>(*cg_max), mb(proc.rss_bytes),
                   mb(outcome.managed_bytes));
    }

    // 18-19: queue the heartbeat, wait for the next tick.
    if (!d.send(sched_msg::Heartbeat{d.address, Boxed<WorkerMetrics>(std::move(m))})) co_return;
    co_await interval.tick();
  }
}

}  // namespace molvex::worker
