// Worker process health, each against a baseline measured in the same run:
//  - the async-thread CPU time of one heartbeat tick (the sampler runs on the blocking
//    pool), against the CPU time of the sampler's own body run on one thread;
//  - the time the death dump holds the worker-state lock over 10^6 values in memory,
//    against one bare pass over the same table (a lookup of each value's size).
// Compare the per-iteration times of each pair.

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "async/asyncutil/manual_clock.hpp"
#include "worker/death_dump/document.hpp"
#include "worker/heartbeat/heartbeat_loop.hpp"
// A million values put in place directly: feeding them as events would take longer than the runs.
#include "core/worker/state_probe.hpp"

namespace {

using namespace molvex;
using namespace molvex::worker;
using namespace std::chrono_literals;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One heartbeat per iteration on a hand-moved clock; only this thread's CPU time counts,
// so the sampler's work on the pool is left out.
void BM_HeartbeatTickAsyncThread(benchmark::State& state) {
  boost::asio::io_context io;
  auto clock = std::make_shared<async::ManualClock>();
  async::BlockingPool pool(1);
  auto cell = std::make_shared<async::AsyncLocked<WorkerStateData>>(TaskKey("tcp://10.0.0.1:1"), 4);
  size_t sent = 0;
  HeartbeatDeps d;
  d.address = TaskKey("tcp://10.0.0.1:1");
  d.with_state = locked_access(cell);
  d.nthreads = 4;
  d.send = [&](sched_msg::Heartbeat) {
    ++sent;
    return true;
  };
  d.clock = clock;
  d.pool = &pool;
  d.start_bodies = [](const TrimDecision&, uint64_t) {};
  boost::asio::co_spawn(io, heartbeat_loop(std::move(d)), boost::asio::detached);
  auto settle = [&](size_t n) {
    while (sent < n || clock->waiting() != 1) {
      io.restart();
      io.run_for(1ms);
    }
  };
  settle(2);
  for (auto _ : state) {
    size_t want = sent + 1;
    double t0 = thread_cpu_seconds();
    clock->advance(1s);
    settle(want);
    state.SetIterationTime(thread_cpu_seconds() - t0);
  }
}
BENCHMARK(BM_HeartbeatTickAsyncThread)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Baseline: the sampler's body (process sample, host counters, cgroup, allocator) on this
// thread.
void BM_SamplerBodyOnOneThread(benchmark::State& state) {
  ProcessSampler proc;
  NetworkList nets;
  DiskList disks;
  for (auto _ : state) {
    double t0 = thread_cpu_seconds();
    benchmark::DoNotOptimize(proc.sample());
    auto s = sample_system(std::move(nets), std::move(disks));
    nets = std::move(s.networks);
    disks = std::move(s.disks);
    state.SetIterationTime(thread_cpu_seconds() - t0);
  }
}
BENCHMARK(BM_SamplerBodyOnOneThread)->UseManualTime()->Unit(benchmark::kMicrosecond);

constexpr size_t kValues = 1'000'000;

WorkerStateData& big_state() {
  static worker::testing::WorkerStateProbe* st = [] {
    auto* s = new worker::testing::WorkerStateProbe(TaskKey("tcp://10.0.0.1:1"), 8);
    s->tasks.reserve(kValues);
    s->data.reserve(kValues);
    s->nbytes.reserve(kValues);
    for (size_t i = 0; i < kValues; ++i) {
      TaskKey k(fmt::format("value-{}", i));
      WorkerTaskData t;
      t.key = k;
      t.state = WorkerTaskState::Memory;
      s->tasks.emplace(k, std::move(t));
      s->data.emplace(k, DataValue(wire::Bytes(1, 0)));
      s->nbytes[k] = static_cast<int64_t>(1024 + i % 4096);
      s->managed_bytes += 1024 + i % 4096;
    }
    return s;
  }();
  return *st;
}

uint64_t mono_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The lock hold of a full dump: its scans stop at the 20 ms budget; counts and samples
// are not budgeted.
void BM_DumpLockHold1M(benchmark::State& state) {
  const WorkerStateData& st = big_state();
  SigtermSnapshot snap;
  size_t truncated = 0;
  for (auto _ : state) {
    auto dump = build_locked_dump(st, snap, TransferCountersCopy{}, 0, mono_ns);
    truncated += dump.at("top_in_memory_truncated").as_bool();
    benchmark::DoNotOptimize(dump);
  }
  state.counters["truncated_runs"] = static_cast<double>(truncated);
}
BENCHMARK(BM_DumpLockHold1M)->Unit(benchmark::kMillisecond);

// Baseline: one pass over the same values, looking up each one's size.
void BM_BarePass1M(benchmark::State& state) {
  const WorkerStateFields& st = big_state().inspect();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const auto& [k, _v] : st.data) {
      auto it = st.nbytes.find(k);
      if (it != st.nbytes.end()) sum += static_cast<uint64_t>(it->second);
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_BarePass1M)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
