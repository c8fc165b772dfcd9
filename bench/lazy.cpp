// LazySet memory and speed against the layout it replaced, measured in the same run: a boxed
// node-based std::unordered_set (one allocation for the box, one for the buckets, one per member).
// Memory is counted as the collection's own size plus the heap bytes it holds, per member; the
// keys themselves are shared with the caller and not counted.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/collections/lazy.hpp"

namespace {

using molvex::LazySet;
using molvex::TaskKey;

// The layout before the inline form: absent, or a boxed node set.
struct BoxedNodeSet {
  std::unique_ptr<std::unordered_set<TaskKey, molvex::TaskKeyHash, molvex::TaskKeyEq>> set;
  void insert(const TaskKey& k) {
    if (!set) set = std::make_unique<std::unordered_set<TaskKey, molvex::TaskKeyHash, molvex::TaskKeyEq>>();
    set->insert(k);
  }
  bool contains(std::string_view k) const { return set && set->find(k) != set->end(); }
};

struct LazyTaskSet {
  LazySet<TaskKey> set;
  void insert(const TaskKey& k) { set.insert(k); }
  bool contains(std::string_view k) const { return set.contains(k); }
};

const std::vector<TaskKey>& keys() {
  static const std::vector<TaskKey> k = [] {
    std::vector<TaskKey> out;
    for (int i = 0; i < 100; ++i) out.emplace_back("key-" + std::to_string(i));
    return out;
  }();
  return k;
}

size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Bytes per member of `sets` collections holding `members` members each.
template <class Set>
void BM_BytesPerMember(benchmark::State& state) {
  const size_t members = static_cast<size_t>(state.range(0));
  const size_t sets = members >= 100 ? 2000 : 100000;
  double per_member = 0;
  for (auto _ : state) {
    const size_t before = heap_in_use();
    std::vector<Set> v(sets);
    const size_t with_vector = heap_in_use();
    for (auto& s : v)
      for (size_t m = 0; m < members; ++m) s.insert(keys()[m]);
    const size_t after = heap_in_use();
    const double own = static_cast<double>(with_vector - before);  // sizeof(Set) per collection
    per_member = (own + static_cast<double>(after - with_vector)) / static_cast<double>(sets * members);
    benchmark::DoNotOptimize(v.data());
  }
  state.counters["bytes_per_member"] = per_member;
  state.counters["sizeof"] = static_cast<double>(sizeof(Set));
}

// Membership tests on collections of `members` members.
template <class Set>
void BM_Contains(benchmark::State& state) {
  const size_t members = static_cast<size_t>(state.range(0));
  std::vector<Set> v(1000);
  for (auto& s : v)
    for (size_t m = 0; m < members; ++m) s.insert(keys()[m]);
  const std::string_view probe = keys()[members - 1].view();
  for (auto _ : state)
    for (const auto& s : v) benchmark::DoNotOptimize(s.contains(probe));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}

BENCHMARK(BM_BytesPerMember<BoxedNodeSet>)->Arg(1)->Arg(2)->Arg(100)->Iterations(1);
BENCHMARK(BM_BytesPerMember<LazyTaskSet>)->Arg(1)->Arg(2)->Arg(100)->Iterations(1);
BENCHMARK(BM_Contains<BoxedNodeSet>)->Arg(1)->Arg(2)->Arg(100);
BENCHMARK(BM_Contains<LazyTaskSet>)->Arg(1)->Arg(2)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
