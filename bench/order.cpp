// Static ordering of million-task graphs, against a Kahn topological sort of
// the same dependency rows measured in the same run. The counter "vs_kahn" is
// the ordering's time over the sort's: the figure to read on a noisy machine.
// "peak_bytes_per_task" is the most heap the ordering held at once beyond
// what was allocated before the call, per task: it should not grow with the
// size of the graph (compare the two sizes of each shape).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/order/order.hpp"

// Every allocation of the process counted by its usable size.
namespace heap {
std::atomic<size_t> live{0}, peak{0};
void* take(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const size_t now = live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return p;
}
void give(void* p) noexcept {
  if (!p) return;
  live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace heap

void* operator new(size_t n) { return heap::take(n); }
void* operator new[](size_t n) { return heap::take(n); }
void operator delete(void* p) noexcept { heap::give(p); }
void operator delete[](void* p) noexcept { heap::give(p); }
void operator delete(void* p, size_t) noexcept { heap::give(p); }
void operator delete[](void* p, size_t) noexcept { heap::give(p); }

namespace {

using molvex::order::order_indexed;

struct Rows {
  std::vector<std::string> keys;
  std::vector<std::string_view> views;
  std::vector<uint32_t> ends, targets;
  std::vector<uint8_t> is_task;

  void add(std::vector<uint32_t> deps, bool task = true) {
    std::sort(deps.begin(), deps.end());
    deps.erase(std::unique(deps.begin(), deps.end()), deps.end());
    targets.insert(targets.end(), deps.begin(), deps.end());
    ends.push_back(static_cast<uint32_t>(targets.size()));
    is_task.push_back(task ? 1 : 0);
  }
  uint32_t size() const { return static_cast<uint32_t>(ends.size()); }
  void finish(const char* prefix) {
    keys.reserve(ends.size());
    for (size_t i = 0; i < ends.size(); ++i) keys.push_back(std::string(prefix) + "-" + std::to_string(i));
    views.assign(keys.begin(), keys.end());
  }
};

constexpr uint32_t kTasks = 1'000'000;

Rows chain(uint32_t tasks) {
  Rows r;
  r.add({});
  for (uint32_t i = 1; i < tasks; ++i) r.add({i - 1});
  r.finish("chain");
  return r;
}

// A binary reduction: half the tasks are inputs, the rest sum pairs.
Rows fan_in(uint32_t tasks) {
  Rows r;
  const uint32_t inputs = tasks / 2;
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
Rows random_blocks(uint32_t tasks) {
  Rows r;
  std::mt19937 rng(7);
  const uint32_t block = 100;
  for (uint32_t i = 0; i < tasks; ++i) {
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

// x - x.mean() over a 1-D array: every chunk feeds a chunk mean, the means
// are combined four at a time up to one, and every output takes its chunk
// and that mean.
Rows mean_subtract(uint32_t tasks) {
  Rows r;
  const uint32_t chunks = tasks * 3 / 10;
  for (uint32_t i = 0; i < chunks; ++i) r.add({});
  std::vector<uint32_t> level;
  for (uint32_t i = 0; i < chunks; ++i) {
    level.push_back(r.size());
    r.add({i});
  }
  while (level.size() > 1) {
    std::vector<uint32_t> up;
    for (size_t i = 0; i < level.size(); i += 4) {
      up.push_back(r.size());
      r.add(std::vector<uint32_t>(level.begin() + static_cast<ptrdiff_t>(i),
                                  level.begin() + static_cast<ptrdiff_t>(std::min(level.size(), i + 4))));
    }
    level.swap(up);
  }
  const uint32_t mean = level[0];
  for (uint32_t i = 0; i < chunks; ++i) r.add({i, mean});
  r.finish("sub");
  return r;
}

// One task read by every other.
Rows broadcast(uint32_t tasks) {
  Rows r;
  r.add({});
  for (uint32_t i = 1; i < tasks; ++i) r.add({0});
  r.finish("bcast");
  return r;
}

// Every output takes one root shared by all and a root of its own.
Rows shared_root(uint32_t tasks) {
  Rows r;
  r.add({});
  for (uint32_t i = 0; i + 1 < tasks; i += 2) {
    const uint32_t own = r.size();
    r.add({});
    r.add({0, own});
  }
  r.finish("shared");
  return r;
}

// A chain whose every link also feeds a leaf of its own.
Rows side_chain(uint32_t tasks) {
  Rows r;
  r.add({});
  uint32_t link = 0;
  while (r.size() + 1 < tasks) {
    const uint32_t next = r.size();
    r.add({link});
    r.add({next});
    link = next;
  }
  r.finish("link");
  return r;
}

// Non-task keys in a chain, each on the one before and on one task root:
// they are set aside as leaves one per pass, from the end.
Rows non_task_chain(uint32_t tasks) {
  Rows r;
  r.add({});
  r.add({0}, false);
  while (r.size() < tasks) r.add({0, r.size() - 1}, false);
  r.finish("data");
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

void run(benchmark::State& state, Rows (*make)(uint32_t)) {
  static std::vector<std::pair<std::pair<Rows (*)(uint32_t), int64_t>, Rows>> cache;
  const auto id = std::make_pair(make, state.range(0));
  auto found = std::find_if(cache.begin(), cache.end(), [&](auto& e) { return e.first == id; });
  if (found == cache.end()) {
    cache.clear();  // one graph at a time
    cache.emplace_back(id, make(static_cast<uint32_t>(state.range(0))));
    found = cache.end() - 1;
  }
  const Rows& r = found->second;
  double kahn_best = 1e300, order_best = 1e300;
  size_t peak = 0;
  for (auto _ : state) {
    double k = seconds_of([&] { benchmark::DoNotOptimize(kahn(r)); });
    kahn_best = std::min(kahn_best, k);
    const size_t before = heap::live.load();
    heap::peak.store(before);
    double o = seconds_of([&] {
      auto result = order_indexed(r.views, r.ends, r.targets, r.is_task, {});
      if (!result.ok()) state.SkipWithError("ordering failed");
      benchmark::DoNotOptimize(result);
    });
    peak = std::max(peak, heap::peak.load() - before);
    order_best = std::min(order_best, o);
    state.SetIterationTime(o);
  }
  state.counters["tasks"] = static_cast<double>(r.ends.size());
  state.counters["vs_kahn"] = order_best / kahn_best;  // best of each, same run
  state.counters["peak_bytes_per_task"] = static_cast<double>(peak) / static_cast<double>(r.ends.size());
}

void BM_OrderChain(benchmark::State& s) { run(s, chain); }
void BM_OrderFanIn(benchmark::State& s) { run(s, fan_in); }
void BM_OrderRandomBlocks(benchmark::State& s) { run(s, random_blocks); }
void BM_OrderMeanSubtract(benchmark::State& s) { run(s, mean_subtract); }
void BM_OrderBroadcast(benchmark::State& s) { run(s, broadcast); }
void BM_OrderSharedRoot(benchmark::State& s) { run(s, shared_root); }
void BM_OrderSideChain(benchmark::State& s) { run(s, side_chain); }
void BM_OrderNonTaskChain(benchmark::State& s) { run(s, non_task_chain); }

#define ORDER_BENCH(name) \
  BENCHMARK(name)->Arg(kTasks / 4)->Arg(kTasks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)
ORDER_BENCH(BM_OrderChain);
ORDER_BENCH(BM_OrderFanIn);
ORDER_BENCH(BM_OrderRandomBlocks);
ORDER_BENCH(BM_OrderMeanSubtract);
ORDER_BENCH(BM_OrderBroadcast);
ORDER_BENCH(BM_OrderSharedRoot);
ORDER_BENCH(BM_OrderSideChain);
ORDER_BENCH(BM_OrderNonTaskChain);

}  // namespace

BENCHMARK_MAIN();
