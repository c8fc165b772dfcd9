// Worker state machine throughput, each against a baseline measured in the same run:
//  - compute order + finished report per task on an 8-slot worker, against one hash-map
//    insert and erase per key;
//  - one disk-policy decision under memory pressure with 100k values held, against one
//    pass over a hash map of 100k entries.
// Compare the per-item times of each pair (items_per_second is reported for both).
#include <benchmark/benchmark.h>

#include <deque>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/worker/state.hpp"
// The disk policy asked for on its own, on a state set up directly.
#include "core/worker/state_probe.hpp"

namespace {

using namespace molvex;
using namespace molvex::worker;

std::vector<TaskKey> make_keys(size_t n, const char* prefix) {
  std::vector<TaskKey> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) keys.emplace_back(fmt::format("{}-{}", prefix, i));
  return keys;
}

constexpr size_t kTasks = 1'000'000;

// The measured bodies are functions of their own so that an instruction counter can be
// pointed at exactly them, without the key setup (one line):
//   valgrind --tool=callgrind --toggle-collect='*map_insert_erase(*&)'
//     --toggle-collect='*compute_finish_pairs(*&)' build/bench/bench_worker_state
//     --benchmark_filter='MapInsert|ComputeFinish' --benchmark_min_time=0.0001
// (the patterns end in "&)" so that they miss the lambda inside, which would toggle
// the count off again).
[[gnu::noinline]] void map_insert_erase(const std::vector<TaskKey>& keys) {
  std::unordered_map<TaskKey, uint64_t, TaskKeyHash, TaskKeyEq> map;
  for (size_t i = 0; i < keys.size(); ++i) {
    map.emplace(keys[i], i);
    map.erase(keys[i]);
  }
  benchmark::DoNotOptimize(map);
}

void BM_Baseline_MapInsertErase(benchmark::State& state) {
  auto keys = make_keys(kTasks, "task");
  for (auto _ : state) map_insert_erase(keys);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTasks));
}

// Each task: a ComputeTask in, its Execute out, its TaskFinished in; results are freed
// in batches of 1000 (the FreeKeys events are part of the measured work).
[[gnu::noinline]] void compute_finish_pairs(const std::vector<TaskKey>& keys, const wire::SharedBytes& run_spec) {
  {
    WorkerStateData st(TaskKey("bench-worker"), 8);
    std::deque<std::pair<TaskKey, uint64_t>> running;
    std::vector<TaskKey> finished;
    finished.reserve(1000);
    auto finish_one = [&] {
      auto [key, id] = std::move(running.front());
      running.pop_front();
      Instructions out = st.handle_event(event::TaskFinished{key, 8, 1, {}, id, DataValue(wire::Bytes(8, 1))});
      for (auto& i : out)
        if (auto* e = std::get_if<instr::Execute>(&i)) running.emplace_back(e->key, e->dispatch_id);
      finished.push_back(std::move(key));
      if (finished.size() == 1000) {
        st.handle_event(event::FreeKeys{std::move(finished)});
        finished.clear();
      }
    };
    for (size_t i = 0; i < keys.size(); ++i) {
      ComputeTaskSpec order;
      order.key = keys[i];
      order.priority = Priority{static_cast<int64_t>(i), 0};
      order.run_spec = run_spec;
      Instructions out = st.handle_event(event::ComputeTask{std::move(order)});
      for (auto& ins : out)
        if (auto* e = std::get_if<instr::Execute>(&ins)) running.emplace_back(e->key, e->dispatch_id);
      while (running.size() >= 8) finish_one();
    }
    while (!running.empty()) finish_one();
    benchmark::DoNotOptimize(st.inspect().tasks.size());
  }
}

void BM_ComputeFinishPairs(benchmark::State& state) {
  auto keys = make_keys(kTasks, "task");
  wire::SharedBytes run_spec(std::string_view("run-order"));
  for (auto _ : state) compute_finish_pairs(keys, run_spec);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTasks));
}

constexpr size_t kValues = 100'000;

void BM_Baseline_MapScan(benchmark::State& state) {
  auto keys = make_keys(kValues, "value");
  std::unordered_map<TaskKey, int64_t, TaskKeyHash, TaskKeyEq> map;
  for (const auto& k : keys) map.emplace(k, 4096);
  for (auto _ : state) {
    int64_t best = 0;
    for (const auto& [k, v] : map) best = std::max(best, v + static_cast<int64_t>(k.size()));
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kValues));
}

// One call issues the four spills the slots allow; the in-flight set is emptied again
// outside the measurement so that every call faces the same state.
void BM_MaybeDoIoUnderPressure(benchmark::State& state) {
  auto keys = make_keys(kValues, "value");
  testing::WorkerStateProbe st(TaskKey("bench-worker"), 8);
  st.spill_dir = std::filesystem::path("/tmp/molvex-bench-spill");
  for (const auto& k : keys) st.store_data(k, DataValue(wire::Bytes(8, 1)), 4096);
  st.memory_limit = 100'000'000;  // 400 MB held against a 100 MB limit
  for (auto _ : state) {
    Instructions out = st.maybe_do_io();
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    st.spilling.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kValues));
}

BENCHMARK(BM_Baseline_MapInsertErase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeFinishPairs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_MapScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaybeDoIoUnderPressure)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
