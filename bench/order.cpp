// Static ordering of million-task graphs, against a Kahn topological sort of
// the same dependency rows measured in the same run. The counter "vs_kahn" is
// the ordering's time over the sort's: the figure to read on a noisy machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "order/order.hpp"

namespace {

using molvex::order::order_indexed;

struct Rows {
  std::vector<std::string> keys;
  std::vector<std::string_view> views;
  std::vector<uint32_t> ends, targets;
  std::vector<uint8_t> is_task;

  void add(std::vector<uint32_t> deps) {
    std::sort(deps.begin(), deps.end());
    deps.erase(std::unique(deps.begin(), deps.end()), deps.end());
    targets.insert(targets.end(), deps.begin(), deps.end());
    ends.push_back(static_cast<uint32_t>(targets.size()));
  }
  void finish(const char* prefix) {
    keys.reserve(ends.size());
    for (size_t i = 0; i < ends.size(); ++i) keys.push_back(std::string(prefix) + "-" + std::to_string(i));
    views.assign(keys.begin(), keys.end());
    is_task.assign(ends.size(), 1);
  }
};

constexpr size_t kTasks = 1'000'000;

Rows chain() {
  Rows r;
  r.add({});
  for (uint32_t i = 1; i < kTasks; ++i) r.add({i - 1});
  r.finish("chain");
  return r;
}

// A binary reduction: half the tasks are inputs, the rest sum pairs.
Rows fan_in() {
  Rows r;
  const uint32_t inputs = kTasks / 2;
  for (uint32_t i = 0; i < inputs; ++i) r.add({});
  std::vector<uint32_t> level(inputs);
  for (uint32_t i = 0; i < inputs; ++i) level[i] = i;
  uint32_t next = inputs;
  while (level.size() > 1) {
    std::vector<uint32_t> up;
    for (size_t i = 0; i + 1 < level.size(); i += 2) {
      r.add({level[i], level[i + 1]});
      up.push_back(next++);
    }
    if (level.size() % 2) up.push_back(level.back());
    level.swap(up);
  }
  r.finish("sum");
  return r;
}

// Independent blocks of 100 tasks with random dependencies inside a block
// (1 to 3 earlier tasks each, some tasks with none), like many small
// pipelines submitted together.
Rows random_blocks() {
  Rows r;
  std::mt19937 rng(7);
  const uint32_t block = 100;
  for (uint32_t i = 0; i < kTasks; ++i) {
    uint32_t base = i - i % block;
    uint32_t in_block = i - base;
    std::vector<uint32_t> deps;
    if (in_block > 0 && rng() % 8 != 0) {
      uint32_t k = 1 + rng() % 3;
      for (uint32_t a = 0; a < k; ++a) deps.push_back(base + rng() % in_block);
    }
    r.add(std::move(deps));
  }
  r.finish("blk");
  return r;
}

// Kahn's algorithm over the same rows: in-degrees, a queue, the reversed rows.
std::vector<uint32_t> kahn(const Rows& r) {
  const size_t n = r.ends.size();
  std::vector<uint32_t> indeg(n), rev_ends(n + 1, 0), rev(r.targets.size());
  uint32_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    indeg[i] = r.ends[i] - start;
    for (uint32_t k = start; k < r.ends[i]; ++k) ++rev_ends[r.targets[k] + 1];
    start = r.ends[i];
  }
  for (size_t i = 0; i < n; ++i) rev_ends[i + 1] += rev_ends[i];
  std::vector<uint32_t> cursor(rev_ends.begin(), rev_ends.end() - 1);
  start = 0;
  for (size_t i = 0; i < n; ++i) {
    for (uint32_t k = start; k < r.ends[i]; ++k) rev[cursor[r.targets[k]]++] = static_cast<uint32_t>(i);
    start = r.ends[i];
  }
  std::vector<uint32_t> order;
  order.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (indeg[i] == 0) order.push_back(static_cast<uint32_t>(i));
  }
  for (size_t head = 0; head < order.size(); ++head) {
    uint32_t v = order[head];
    for (uint32_t k = rev_ends[v]; k < rev_ends[v + 1]; ++k) {
      if (--indeg[rev[k]] == 0) order.push_back(rev[k]);
    }
  }
  return order;
}

double seconds_of(auto&& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void run(benchmark::State& state, Rows (*make)()) {
  static std::vector<std::pair<Rows (*)(), Rows>> cache;
  auto found = std::find_if(cache.begin(), cache.end(), [&](auto& e) { return e.first == make; });
  if (found == cache.end()) {
    cache.emplace_back(make, make());
    found = cache.end() - 1;
  }
  const Rows& r = found->second;
  double kahn_best = 1e300, order_best = 1e300;
  for (auto _ : state) {
    double k = seconds_of([&] { benchmark::DoNotOptimize(kahn(r)); });
    kahn_best = std::min(kahn_best, k);
    double o = seconds_of([&] {
      auto result = order_indexed(r.views, r.ends, r.targets, r.is_task, {});
      if (!result.ok()) state.SkipWithError("ordering failed");
      benchmark::DoNotOptimize(result);
    });
    order_best = std::min(order_best, o);
    state.SetIterationTime(o);
  }
  state.counters["tasks"] = static_cast<double>(r.ends.size());
  state.counters["vs_kahn"] = order_best / kahn_best;  // best of each, same run
}

void BM_OrderChain(benchmark::State& s) { run(s, chain); }
void BM_OrderFanIn(benchmark::State& s) { run(s, fan_in); }
void BM_OrderRandomBlocks(benchmark::State& s) { run(s, random_blocks); }

BENCHMARK(BM_OrderChain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OrderFanIn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OrderRandomBlocks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
