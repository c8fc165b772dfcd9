// HeapSet push/pop against the standard baseline it replaces: a std::priority_queue plus a
// hash set for membership, measured in the same run.
#include <benchmark/benchmark.h>

#include <map>
#include <queue>
#include <random>
#include <tuple>
#include <unordered_set>

#include "core/collections/heap_set.hpp"

namespace {

using molvex::HeapSet;
using molvex::Priority;
using molvex::TaskKey;

struct Input {
  std::vector<TaskKey> keys;
  std::vector<Priority> priorities;
};

// Builds the data for a size once and keeps it, so both benchmarks read the same keys and
// priorities. Map nodes do not move, so a returned reference stays valid when another size is
// added.
const Input& input(size_t n) {
  static std::map<size_t, Input> cache;
  auto found = cache.find(n);
  if (found != cache.end()) return found->second;
  Input& in = cache[n];
  {
    Input& i = in;
    // The fixed seed gives the same priorities in every run.
    std::mt19937_64 rng(7);
    i.keys.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      i.keys.emplace_back("task-" + std::to_string(k));
      // 100,000 by 16 values make 1.6 million possible pairs, so 1,048,576 draws contain ties.
      i.priorities.push_back(Priority{static_cast<int64_t>(rng() % 100000), static_cast<int32_t>(rng() % 16)});
    }
  }
  return in;
}

void BM_HeapSetPushPop(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Input& in = input(n);
  for (auto _ : state) {
    HeapSet<TaskKey> h;
    // Filling, draining and destroying the heap are all timed.
    for (size_t i = 0; i < n; ++i) h.push(in.keys[i], in.priorities[i]);
    size_t popped = 0;
    while (auto p = h.pop()) ++popped;
    benchmark::DoNotOptimize(popped);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_BaselinePriorityQueueAndHashSet(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Input& in = input(n);
  using Entry = std::tuple<Priority, uint64_t, TaskKey>;
  for (auto _ : state) {
    // std::greater puts the smallest tuple on top. The unique seq settles equal priorities in
    // insertion order, so keys are never compared.
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> q;
    std::unordered_set<TaskKey, molvex::TaskKeyHash, molvex::TaskKeyEq> members;
    uint64_t seq = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!members.insert(in.keys[i]).second) continue;
      q.emplace(in.priorities[i], seq++, in.keys[i]);
    }
    size_t popped = 0;
    while (!q.empty()) {
      auto it = members.find(std::get<2>(q.top()));
      // An entry counts only while its key is still a member. Nothing is removed early here, so
      // popped ends at n.
      if (it != members.end()) {
        members.erase(it);
        ++popped;
      }
      q.pop();
    }
    benchmark::DoNotOptimize(popped);
  }
  // One item is a push together with its pop.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

BENCHMARK(BM_HeapSetPushPop)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselinePriorityQueueAndHashSet)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
