// The scheduler state machine end to end: a graph submitted, its tasks assigned, finished
// and released, with 16 simulated workers that answer every order at once (finish reports
// batched per worker per round, as the service hands them over), and a client that releases
// each wanted key as soon as it hears it is in memory. Validation is off.
//  - 10k, 100k and 1M independent tasks, all wanted;
//  - a binary tree reduction over 2^13 and 2^17 leaves, only the root wanted;
// in µs per task (thread CPU time), against a baseline measured in the same run that only
// does one hash insert and one heap push per key. The state's heap bytes per task at the
// peak (every task submitted, none finished yet, the orders already handed out) are
// reported as a counter.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <fmt/format.h>

#include "core/scheduler/handlers.hpp"
#include "core/scheduler/state.hpp"

namespace {

using namespace molvex;
using namespace molvex::scheduler;

constexpr int kWorkers = 16;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

struct Workload {
  std::vector<TaskSpec> specs;
  std::vector<TaskKey> wanted;
};

Workload independent(size_t n) {
  Workload w;
  w.specs.reserve(n);
  const wire::SharedBytes run(std::string_view("run-spec"));
  for (size_t i = 0; i < n; ++i) {
    TaskSpec s;
    s.key = TaskKey(fmt::format("inc-{:08x}", i));
    s.run_spec = run;
    s.priority = Priority{0, static_cast<int32_t>(i)};
    w.wanted.push_back(s.key);
    w.specs.push_back(std::move(s));
  }
  return w;
}

Workload tree(size_t leaves) {
  Workload w;
  const wire::SharedBytes run(std::string_view("run-spec"));
  std::vector<TaskKey> level;
  int32_t order = 0;
  for (size_t i = 0; i < leaves; ++i) {
    TaskSpec s;
    s.key = TaskKey(fmt::format("leaf-{:08x}", i));
    s.run_spec = run;
    s.priority = Priority{0, order++};
    level.push_back(s.key);
    w.specs.push_back(std::move(s));
  }
  size_t depth = 0;
  while (level.size() > 1) {
    std::vector<TaskKey> next;
    for (size_t i = 0; i < level.size(); i += 2) {
      TaskSpec s;
      s.key = TaskKey(fmt::format("sum-{}-{:08x}", depth, i / 2));
      s.run_spec = run;
      s.priority = Priority{0, order++};
      s.dependencies = {level[i], level[i + 1]};
      next.push_back(s.key);
      w.specs.push_back(std::move(s));
    }
    level = std::move(next);
    ++depth;
  }
  w.wanted.push_back(level[0]);
  return w;
}

struct Driver {
  SchedulerState st;
  std::vector<WorkerAddress> addresses;
  ClientId client{"bench-client"};
  size_t peak_bytes = 0;

  Driver() {
    for (int i = 0; i < kWorkers; ++i) {
      addresses.emplace_back(fmt::format("tcp://127.0.0.1:{}", 5000 + i));
      add_worker_with_transitions(st, addresses.back(), 8, 64ull << 30, std::optional<uint64_t>(32ull << 30),
                                  std::nullopt);
    }
  }

  // Submits, then answers everything until nothing is left. Returns the handler calls made.
  uint64_t run(Workload w, size_t heap_before) {
    std::vector<Outboxes> pending;
    pending.push_back(handle_update_graph(st, client, std::move(w.specs), w.wanted));
    if (heap_before) peak_bytes = heap_in_use() - heap_before;
    uint64_t calls = 1;
    boost::unordered_flat_map<TaskKey, std::vector<TaskFinishedSpec>, TaskKeyHash, TaskKeyEq> finished;
    boost::unordered_flat_map<TransferKey, std::vector<TaskKey>, TransferKeyHash> arrived;  // (source, dest)
    std::vector<TaskKey> released;
    while (!pending.empty()) {
      std::vector<Outboxes> round = std::move(pending);
      pending.clear();
      for (auto& out : round) {
        for (auto& [w, msgs] : out.workers)
          for (auto& m : msgs) {
            if (auto* c = std::get_if<worker_msg::ComputeTask>(&m.variant()))
              finished[w].push_back(TaskFinishedSpec{c->key, 8, {}, 1, {}, {}});
            else if (auto* s = std::get_if<worker_msg::SendData>(&m.variant()))
              for (auto& k : s->keys) arrived[TransferKey{w, s->to_worker}].push_back(k);
          }
        for (auto& [c, msgs] : out.clients)
          for (auto& m : msgs)
            if (auto* k = std::get_if<client_msg::KeyInMemory>(&m.variant())) released.push_back(k->key);
      }
      for (auto& [pair, keys] : arrived) {
        pending.push_back(handle_data_received(st, keys, pair.first, pair.second));
        ++calls;
      }
      arrived.clear();
      for (auto& [w, specs] : finished) {
        pending.push_back(handle_tasks_finished(st, w, std::move(specs)));
        ++calls;
      }
      finished.clear();
      if (!released.empty()) {
        pending.push_back(handle_client_releases_keys(st, client, released));
        ++calls;
        released.clear();
      }
    }
    return calls;
  }
};

void end_to_end(benchmark::State& state, Workload (*make)(size_t)) {
  const size_t n = static_cast<size_t>(state.range(0));
  uint64_t tasks = 0, calls = 0, left = 0;
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Workload w = make(n);
    tasks = w.specs.size();
    malloc_trim(0);
    auto driver = std::make_unique<Driver>();
    const size_t before = heap_in_use();
    state.ResumeTiming();
    const double t0 = thread_cpu_seconds();
    calls = driver->run(std::move(w), before);
    const double t1 = thread_cpu_seconds();
    state.SetIterationTime(t1 - t0);
    state.PauseTiming();
    left = driver->st.model().tasks.size();
    peak = static_cast<double>(driver->peak_bytes) / static_cast<double>(tasks);
    driver.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tasks));
  state.counters["us_per_task"] =
      benchmark::Counter(static_cast<double>(tasks) * 1e-6, benchmark::Counter::kIsIterationInvariantRate |
                                                                benchmark::Counter::kInvert);
  state.counters["handler_calls"] = static_cast<double>(calls);
  state.counters["peak_state_bytes_per_task"] = peak;
  state.counters["tasks_left"] = static_cast<double>(left);
}

void BM_EndToEnd_Independent(benchmark::State& state) { end_to_end(state, independent); }
void BM_EndToEnd_TreeReduction(benchmark::State& state) { end_to_end(state, tree); }

// One hash insert and one heap push per key, the keys of the same workload.
void BM_Baseline_InsertAndPush(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Workload w = independent(n);
  for (auto _ : state) {
    state.PauseTiming();
    boost::unordered_flat_map<TaskKey, uint32_t, TaskKeyHash, TaskKeyEq> map;
    std::vector<std::pair<Priority, uint32_t>> heap;
    state.ResumeTiming();
    const double t0 = thread_cpu_seconds();
    for (uint32_t i = 0; i < w.specs.size(); ++i) {
      map.emplace(w.specs[i].key, i);
      heap.emplace_back(w.specs[i].priority, i);
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }
    const double t1 = thread_cpu_seconds();
    benchmark::DoNotOptimize(map);
    benchmark::DoNotOptimize(heap);
    state.SetIterationTime(t1 - t0);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["us_per_task"] =
      benchmark::Counter(static_cast<double>(n) * 1e-6, benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

BENCHMARK(BM_Baseline_InsertAndPush)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_EndToEnd_Independent)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_EndToEnd_TreeReduction)
    ->Arg(1 << 13)
    ->Arg(1 << 17)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
