// Worker choice, queue pulling and forgetting, each against a baseline measured in the same
// run:
//  - placement decisions with 100 workers for a task with 8 inputs (costed row by row) and
//    with 1,000 inputs (costed from totals) spread over 10 or 100 holders, against one
//    hash lookup per input in a table of the same keys (the floor of reading the inputs);
//    the wide case should stay about flat from 10 to 100 candidates;
//  - one pull of a queued task towards a worker with 1, 100 and 10,000 prefix queues,
//    against a plain scan over a map of as many entries (what a pull cost when it looked at
//    each queue's top; it now reads an ordered index of the heads and should stay about flat);
//  - releasing and forgetting a value with a transfer order in flight, with 1 and with
//    1,000 workers registered (flat: nothing walks the workers), against one insertion and
//    erasure in a hash map.
// Compare the per-item times of each benchmark with its baseline.
#include <benchmark/benchmark.h>

#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <fmt/format.h>

#include "core/scheduler/state.hpp"
#include "core/scheduler/test_access.hpp"

namespace {

using namespace molvex;
using namespace molvex::scheduler;

SchedWorkerState& add_worker(SchedulerState& st, const std::string& address, uint64_t nthreads = 4) {
  const TaskKey a(address);
  SchedWorkerState ws;
  ws.address = a;
  ws.nthreads = nthreads;
  writable_model(st).workers.try_emplace(a, std::move(ws));
  writable_model(st).total_threads += nthreads;
  machine_steps(st).refresh_idle(a);
  return *writable_model(st).workers.find(a);
}

TaskState& add_task(SchedulerState& st, const std::string& key, std::vector<TaskKey> deps = {}) {
  const TaskKey k(key);
  TaskState ts;
  ts.key = k;
  ts.prefix_id = machine_steps(st).get_or_create_prefix(key);
  ts.dependencies = SharedKeys(std::move(deps));
  ++writable_model(st).prefixes[ts.prefix_id].state_counts[0];
  for (const auto& d : *ts.dependencies)
    if (auto it = writable_model(st).tasks.find(d); it != writable_model(st).tasks.end()) it->second.dependents.insert(k);
  writable_model(st).tasks.emplace(k, std::move(ts));
  return writable_model(st).tasks.find(k)->second;
}

void hold(SchedulerState& st, const TaskKey& key, const TaskKey& worker, int64_t nbytes) {
  TaskState& ts = writable_model(st).tasks.find(key)->second;
  ts.nbytes = nbytes;
  machine_steps(st).set_task_state(key, SchedulerTaskState::Memory);
  ts.who_has.insert(worker);
  SchedWorkerState& ws = *writable_model(st).workers.find(worker);
  ws.has_what.insert(key);
  ws.held_bytes += nbytes;
}

// 100 workers; a task whose `inputs` inputs are spread round-robin over the first
// `holders` workers.
struct PlacementSetup {
  std::unique_ptr<SchedulerState> st = std::make_unique<SchedulerState>();
  std::vector<TaskKey> inputs;
  TaskState* task = nullptr;

  PlacementSetup(size_t n_inputs, size_t holders) {
    for (size_t w = 0; w < 100; ++w) add_worker(*st, fmt::format("tcp://10.0.{}.{}:4000", w / 250, w % 250));
    for (size_t i = 0; i < n_inputs; ++i) {
      inputs.emplace_back(fmt::format("('input-{:x}', {})", i * 2654435761u, i));
      add_task(*st, inputs.back().str());
      hold(*st, inputs.back(), st->model().workers.at(i % holders).first, 1'000'000 + static_cast<int64_t>(i));
    }
    task = &add_task(*st, "('task', 0)", inputs);
  }
};

void BM_Baseline_LookupPerInput(benchmark::State& state) {
  PlacementSetup s(static_cast<size_t>(state.range(0)), 10);
  size_t found = 0;
  for (auto _ : state) {
    for (const auto& k : s.inputs) found += s.st->model().tasks.find(k) != s.st->model().tasks.end();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Baseline_LookupPerInput)->Arg(8)->Arg(1000);

void BM_DecideWorker(benchmark::State& state) {
  PlacementSetup s(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(machine_steps(*s.st).decide_worker(*s.task));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DecideWorker)->Args({8, 8})->Args({1000, 10})->Args({1000, 100});

// Queued root tasks, 4 per prefix, over `prefixes` prefixes; a 1-thread worker pulls one
// per call, and the task goes back so that every call sees the same queues.
struct PullSetup {
  std::unique_ptr<SchedulerState> st = std::make_unique<SchedulerState>();
  TaskKey worker{"tcp://10.0.0.1:4000"};

  explicit PullSetup(size_t prefixes) {
    add_worker(*st, worker.str(), 1);
    for (size_t p = 0; p < prefixes; ++p)
      for (size_t i = 0; i < 4; ++i) {
        TaskState& ts = add_task(*st, fmt::format("prefix{}-{}", p, i));
        ts.set_priority(Priority{static_cast<int64_t>((p * 7919 + i) % 100000), 0});
        machine_steps(*st).set_task_state(ts.key, SchedulerTaskState::Queued);
        machine_steps(*st).push_queued(ts.key, ts.priority_value);
      }
  }
};

void BM_Baseline_ScanMap(benchmark::State& state) {
  boost::unordered_flat_map<uint32_t, std::pair<int64_t, int64_t>> map;
  for (int64_t i = 0; i < state.range(0); ++i) map.emplace(static_cast<uint32_t>(i), std::pair{i * 7919 % 100000, i});
  for (auto _ : state) {
    std::pair<int64_t, int64_t> best{INT64_MAX, 0};
    for (const auto& [k, v] : map)
      if (v < best) best = v;
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Baseline_ScanMap)->Arg(1)->Arg(100)->Arg(10000);

void BM_PullForWorker(benchmark::State& state) {
  PullSetup s(static_cast<size_t>(state.range(0)));
  Recommendations recs;
  std::vector<Recommendations::Entry> taken;
  for (auto _ : state) {
    machine_steps(*s.st).pull_for_worker(s.worker, false, recs);
    recs.drain_into(taken);
    state.PauseTiming();
    for (const auto& [k, target] : taken) {
      writable_model(*s.st).pulled_for.erase(k);
      machine_steps(*s.st).push_queued(k, s.st->model().tasks.find(k)->second.priority_value);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PullForWorker)->Arg(1)->Arg(100)->Arg(10000);

void BM_Baseline_MapInsertErase(benchmark::State& state) {
  boost::unordered_flat_map<TaskKey, int64_t, TaskKeyHash, TaskKeyEq> map;
  const TaskKey key("('value', 0)");
  for (auto _ : state) {
    map.emplace(key, 1);
    map.erase(key);
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Baseline_MapInsertErase);

// A value on one worker with an order to a second one in flight, released and forgotten.
void BM_ReleaseAndForget(benchmark::State& state) {
  SchedulerState st;
  for (int64_t w = 0; w < std::max<int64_t>(state.range(0), 2); ++w)
    add_worker(st, fmt::format("tcp://10.0.{}.{}:4000", w / 250, w % 250));
  const TaskKey key("('value', 0)");
  const TaskKey from = st.model().workers.at(0).first, to = st.model().workers.at(1).first;
  const int64_t registered = state.range(0);
  // With one worker registered, the destination is one that has left.
  if (registered == 1) {
    writable_model(st).idle.swap_remove(to);
    writable_model(st).workers.swap_remove(to);
  }
  for (auto _ : state) {
    state.PauseTiming();
    add_task(st, key.str());
    hold(st, key, from, 100);
    WorkerOutbox sends;
    machine_steps(st).issue_or_defer_send(from, key, 100, to, std::nullopt, sends);
    Recommendations recs;
    recs.insert(key, SchedulerTaskState::Released);
    state.ResumeTiming();
    benchmark::DoNotOptimize(machine_steps(st).transitions(std::move(recs)));
  }
  if (st.model().tasks.find(key) != st.model().tasks.end() || !st.model().pending_transfers.empty()) state.SkipWithError("not forgotten");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ReleaseAndForget)->Arg(1)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
