// The dashboard feed's cost on the scheduler thread and on the dashboard's.
//
// - One update built from a state of 100 workers and 1,000 task prefixes with 10,000 fresh
//   scheduler spans and 1,000 task-stream events behind it (the caps): the counter
//   "share_of_period" is the build time as a fraction of the loop's 100 ms period.
// - The same update turned into its JSON text (done once per update on the dashboard's
//   threads, shared by every session), against copying the same number of bytes: read the
//   ratio of the two.
#include <benchmark/benchmark.h>

#include <cstring>

#include "scheduler/dashboard/update_loop.hpp"
#include "core/scheduler/test_access.hpp"
#include "core/tracing/tracing.hpp"

namespace {

using namespace molvex;
using scheduler::SchedulerState;

void fill_state(SchedulerState& st) {
  for (int i = 0; i < 1000; ++i) {
    uint32_t id = machine_steps(st).get_or_create_prefix("prefix" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i) + "-x");
    auto& p = writable_model(st).prefixes[id];
    for (size_t s = 0; s < kSchedulerTaskStateCount; ++s) p.state_counts[s] = static_cast<uint32_t>(i + s);
    p.duration_avg = 0.01 * i;
    p.cumulative_duration = 1.5 * i;
  }
  for (int i = 0; i < 100; ++i) {
    scheduler::SchedWorkerState w;
    w.address = WorkerAddress("tcp://10.0.0." + std::to_string(i) + ":40000");
    w.nthreads = 8;
    w.heartbeat.cpu_percent = 350.0;
    writable_model(st).workers.try_emplace(w.address, std::move(w));
  }
}

void refill(SchedulerState& st) {
  for (int i = 0; i < 10000; ++i) {
    SpanEvent e;
    e.span_id = next_span_id();
    e.name = "scheduler.decide_worker";
    e.start_ns = 1;
    e.end_ns = 2;
    e.count = 3;
    record_span(std::move(e));
  }
  for (int i = 0; i < 1000; ++i)
    writable_model(st).task_stream.record(scheduler::TaskStreamEvent{TaskKey("task-" + std::to_string(i)), WorkerAddress("tcp://10.0.0.1:40000"),
                                                     {{StartstopAction::Compute, 1, 2}}, std::nullopt, 1, false});
}

void BM_UpdateBuild(benchmark::State& state) {
  enable_tracing(1'000'000);
  SchedulerState st;
  fill_state(st);
  dashboard::UpdateBuilder builder;
  auto cloud = std::make_shared<std::optional<comm::CloudPlacement>>();
  while (!builder.build(st, cloud).scheduler_stream.empty()) {
  }
  double total_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    refill(st);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto u = builder.build(st, cloud);
    total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(u);
  }
  state.counters["share_of_period"] = total_s / static_cast<double>(state.iterations()) / 0.1;
}
BENCHMARK(BM_UpdateBuild)->Unit(benchmark::kMillisecond);

dashboard::DashboardUpdate full_update() {
  enable_tracing(1'000'000);
  SchedulerState st;
  fill_state(st);
  dashboard::UpdateBuilder builder;
  auto cloud = std::make_shared<std::optional<comm::CloudPlacement>>();
  while (!builder.build(st, cloud).scheduler_stream.empty()) {
  }
  refill(st);
  return builder.build(st, cloud);
}

void BM_UpdateJson(benchmark::State& state) {
  auto u = full_update();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = u.to_json();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_UpdateJson)->Unit(benchmark::kMillisecond);

void BM_CopySameBytes(benchmark::State& state) {
  std::string src(full_update().to_json().size(), 'x');
  for (auto _ : state) {
    std::string dst(src.size(), '\0');
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst);
  }
  state.SetBytesProcessed(static_cast<int64_t>(src.size() * state.iterations()));
}
BENCHMARK(BM_CopySameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
