// Scheduler state machine costs, each against a baseline measured in the same run:
//  - one transitions batch of 1M independent recommendations (each task Released ->
//    Waiting, then Waiting -> Processing with no worker to place it: two transitions per
//    task), in ns per transition, against one hash lookup plus one vector push per task in
//    a table of the same 1M keys;
//  - the same batch with the detailed per-transition timers on;
//  - bytes held per task at 1M tasks, every table of the state included (heap in use by
//    malloc's count, mallinfo2, before and after building the state), against the bytes
//    of the bare keys;
//  - 100k root tasks made ready on a cluster of 16, 256 and 1,024 workers of 4 threads,
//    with and without memory limits, in ns per task: the first few fill every worker, the
//    rest are held back as queued (the slot check for each should not grow with the
//    cluster), against the same lookup-and-push baseline per task.
// Compare the per-item times (items are transitions, or tasks for the baseline); the batch
// is timed in this thread's CPU time, as the baseline's items per second are.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <ctime>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <fmt/format.h>

#include "core/scheduler/handlers.hpp"
#include "core/scheduler/state.hpp"
#include "core/scheduler/test_access.hpp"

namespace {

using namespace molvex;
using namespace molvex::scheduler;

constexpr size_t kTasks = 1'000'000;

std::vector<TaskKey> make_keys(size_t n) {
  std::vector<TaskKey> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) keys.emplace_back(fmt::format("('inc-{:016x}', {})", i * 2654435761u, i));
  return keys;
}

// Released tasks without inputs, half of them with a priority (shuffled against key order).
std::unique_ptr<SchedulerState> make_state(const std::vector<TaskKey>& keys, bool link_chain = false) {
  auto st = std::make_unique<SchedulerState>();
  writable_model(*st).tasks.reserve(keys.size());
  const wire::SharedBytes spec(std::string_view("run-spec"));
  for (size_t i = 0; i < keys.size(); ++i) {
    TaskState ts;
    ts.key = keys[i];
    if (i % 2 == 0) ts.set_priority(Priority{static_cast<int64_t>((i * 7919) % keys.size()), 0});
    ts.set_run_spec(spec);
    if (link_chain && i > 0) ts.dependencies = SharedKeys(std::vector<TaskKey>{keys[i - 1]});
    ts.prefix_id = machine_steps(*st).get_or_create_prefix(keys[i].view());
    ++writable_model(*st).prefixes[ts.prefix_id].state_counts[0];
    writable_model(*st).tasks.emplace(keys[i], std::move(ts));
  }
  if (link_chain)
    for (size_t i = 1; i < keys.size(); ++i) writable_model(*st).tasks.find(keys[i - 1])->second.dependents.insert(keys[i]);
  st->model().n_tasks->store(keys.size());
  return st;
}

[[gnu::noinline]] size_t lookup_push(const boost::unordered_flat_map<TaskKey, uint64_t, TaskKeyHash, TaskKeyEq>& map,
                                     const std::vector<TaskKey>& keys,
                                     std::vector<std::pair<TaskKey, uint64_t>>& out) {
  out.clear();
  for (const auto& k : keys) {
    auto it = map.find(k);
    out.emplace_back(k, it == map.end() ? 0 : it->second);
  }
  return out.size();
}

// The same-run baseline: looking up `n` keys in a flat map and pushing what was found.
void lookup_and_push_baseline(benchmark::State& state, size_t n) {
  auto keys = make_keys(n);
  boost::unordered_flat_map<TaskKey, uint64_t, TaskKeyHash, TaskKeyEq> map;
  map.reserve(n);
  for (size_t i = 0; i < keys.size(); ++i) map.emplace(keys[i], i);
  std::vector<std::pair<TaskKey, uint64_t>> out;
  out.reserve(n);
  for (auto _ : state) benchmark::DoNotOptimize(lookup_push(map, keys, out));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_Baseline_LookupAndPush(benchmark::State& state) { lookup_and_push_baseline(state, kTasks); }

// This thread's CPU time: the machine is shared, and the baseline's items per second are
// counted in CPU time too.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The batch is timed by hand: building the state for each round is not part of it.
void run_batch(benchmark::State& state, bool detailed) {
  auto keys = make_keys(kTasks);
  uint64_t transitions = 0;
  for (auto _ : state) {
    auto st = make_state(keys);
    writable_model(*st).detailed_timers = detailed;
    Recommendations recs;
    recs.reserve(kTasks);
    for (const auto& k : keys) recs.insert(k, SchedulerTaskState::Waiting);
    const uint64_t before = st->model().event_log_total;
    const double t0 = thread_cpu_seconds();
    Outboxes out = machine_steps(*st).transitions(std::move(recs));
    const double t1 = thread_cpu_seconds();
    benchmark::DoNotOptimize(out);
    transitions = st->model().event_log_total - before + kTasks;  // Transition events + the placements tried
    state.SetIterationTime(t1 - t0);
    state.PauseTiming();
    st.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * transitions));
}

void BM_TransitionsBatch_TimersOff(benchmark::State& state) { run_batch(state, false); }
void BM_TransitionsBatch_TimersOn(benchmark::State& state) { run_batch(state, true); }

size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Bytes per task of a state holding 1M tasks, linked as a chain and each made Waiting on
// its predecessor (dependents, waiters and waiting_on all filled), the event log full.
void BM_BytesPerTask(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const size_t base = heap_in_use();
    auto keys = make_keys(kTasks);
    const size_t with_keys = heap_in_use();
    auto st = make_state(keys, /*link_chain=*/true);
    Recommendations recs;
    for (const auto& k : keys) recs.insert(k, SchedulerTaskState::Waiting);
    machine_steps(*st).transitions(std::move(recs));
    const size_t with_state = heap_in_use();
    state.counters["key_bytes_per_task"] = static_cast<double>(with_keys - base) / kTasks;
    state.counters["state_bytes_per_task"] = static_cast<double>(with_state - with_keys) / kTasks;
    state.counters["event_log_events"] = static_cast<double>(st->model().event_log.size());
    st.reset();
    keys.clear();
    state.ResumeTiming();
  }
}

constexpr size_t kRootTasks = 100'000;

void BM_Baseline_LookupAndPush_RootTasks(benchmark::State& state) { lookup_and_push_baseline(state, kRootTasks); }

// Args: workers, and whether each has a memory limit (which switches the slot rule).
void BM_RootTasksOverWorkers(benchmark::State& state) {
  const auto n_workers = static_cast<size_t>(state.range(0));
  const bool limited = state.range(1) != 0;
  auto keys = make_keys(kRootTasks);
  for (auto _ : state) {
    auto st = make_state(keys);
    for (size_t w = 0; w < n_workers; ++w)
      add_worker_with_transitions(*st, WorkerAddress(fmt::format("tcp://10.0.{}.{}:4000", w / 256, w % 256)), 4,
                                  16ull << 30, limited ? std::optional<uint64_t>(16ull << 30) : std::nullopt,
                                  std::nullopt);
    Recommendations recs;
    recs.reserve(kRootTasks);
    for (const auto& k : keys) recs.insert(k, SchedulerTaskState::Waiting);
    const double t0 = thread_cpu_seconds();
    Outboxes out = machine_steps(*st).transitions(std::move(recs));
    const double t1 = thread_cpu_seconds();
    benchmark::DoNotOptimize(out);
    state.SetIterationTime(t1 - t0);
    state.counters["queued"] = static_cast<double>(st->model().queued.size());
    state.PauseTiming();
    st.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRootTasks));
}

BENCHMARK(BM_Baseline_LookupAndPush)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransitionsBatch_TimersOff)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_TransitionsBatch_TimersOn)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_BytesPerTask)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Baseline_LookupAndPush_RootTasks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RootTasksOverWorkers)
    ->ArgsProduct({{16, 256, 1024}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
