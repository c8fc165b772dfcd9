// Array values leaving the process, against memcpy of the same bytes measured in the same run:
// compare bytes_per_second of each row with BM_Memcpy at the same size.
//  - to_serialized of C-order Python memory borrows it (no copy at all);
//  - non-contiguous arrays are gathered: whole rows when the last dimension is packed,
//    element by element otherwise (a transpose);
//  - from_serialized and materialize_buffers make one copy each.
// Also: the worker heartbeat with 512 prefix rows per table, encoded, against memcpy of its
// bytes; and a release queued without the interpreter lock and drained later, against a
// push onto a mutex-guarded vector.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <vector>

#include "core/records/worker_metrics.hpp"
#include "core/values/data_value.hpp"

namespace {

using namespace molvex;

// A stand-in interpreter: counters instead of objects, no real lock.
std::atomic<long> g_refs{0};
thread_local bool t_lock_held = true;
const PyHooks kHooks = [] {
  PyHooks h;
  h.lock_held = []() noexcept { return t_lock_held; };
  h.lock_acquire = []() noexcept -> void* { return nullptr; };
  h.lock_release = [](void*) noexcept {};
  h.incref = [](void*) noexcept { g_refs.fetch_add(1, std::memory_order_relaxed); };
  h.decref = [](void*) noexcept { g_refs.fetch_sub(1, std::memory_order_relaxed); };
  return h;
}();
int g_owner;  // the "Python object" that owns the memory

struct Block {
  std::vector<uint64_t> items;
  explicit Block(size_t n) : items(n) { std::iota(items.begin(), items.end(), 0); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(items.data()); }
  size_t bytes() const { return items.size() * 8; }
};

// A side x side array of 8-byte items.
const Block& block(int64_t side) {
  static std::map<int64_t, Block> blocks;
  auto it = blocks.find(side);
  if (it == blocks.end()) it = blocks.emplace(side, Block(static_cast<size_t>(side * side))).first;
  return it->second;
}

ArrayMeta view(const Block& b, std::vector<uint64_t> shape, std::vector<int64_t> strides) {
  install_py_hooks(&kHooks);
  return ArrayMeta(PythonArrayOwner{PyObjectRef::retain(&g_owner), b.data()}, "<u8", std::move(shape),
                   std::move(strides), 8);
}

void BM_Memcpy(benchmark::State& state) {
  const int64_t side = state.range(0);
  const Block& b = block(side);
  for (auto _ : state) {
    std::vector<uint8_t> out(b.bytes());
    std::memcpy(out.data(), b.data(), b.bytes());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.bytes()));
}

void BM_ToSerializedContiguous(benchmark::State& state) {
  const int64_t side = state.range(0);
  const Block& b = block(side);
  ArrayMeta a = view(b, {uint64_t(side), uint64_t(side)}, {side * 8, 8});
  for (auto _ : state) benchmark::DoNotOptimize(to_serialized(a));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.bytes()));
}

// Every other column of a (side x 2*side) block viewed as side x side: rows of packed items
// separated by gaps, so the gather copies element runs of one row at a time.
void BM_ToSerializedRowSlice(benchmark::State& state) {
  const int64_t side = state.range(0);
  const Block& b = block(side * 2);
  ArrayMeta a = view(b, {uint64_t(side), uint64_t(side)}, {side * 2 * 8, 8});
  for (auto _ : state) benchmark::DoNotOptimize(to_serialized(a));
  state.SetBytesProcessed(state.iterations() * side * side * 8);
}

void BM_ToSerializedTranspose(benchmark::State& state) {
  const int64_t side = state.range(0);
  const Block& b = block(side);
  ArrayMeta a = view(b, {uint64_t(side), uint64_t(side)}, {8, side * 8});
  for (auto _ : state) benchmark::DoNotOptimize(to_serialized(a));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.bytes()));
}

void BM_FromSerialized(benchmark::State& state) {
  const int64_t side = state.range(0);
  const Block& b = block(side);
  SerializedValue v = to_serialized(view(b, {uint64_t(side), uint64_t(side)}, {side * 8, 8}));
  for (auto _ : state) benchmark::DoNotOptimize(from_serialized(v));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.bytes()));
}

void BM_Materialize(benchmark::State& state) {
  const int64_t side = state.range(0);
  const Block& b = block(side);
  SerializedValue borrowed = to_serialized(view(b, {uint64_t(side), uint64_t(side)}, {side * 8, 8}));
  for (auto _ : state) {
    SerializedValue v = borrowed;
    materialize_buffers(v);
    benchmark::DoNotOptimize(v.buffers.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.bytes()));
}

#define SIDES ->Arg(64)->Arg(1024)

BENCHMARK(BM_Memcpy) SIDES;
BENCHMARK(BM_ToSerializedContiguous) SIDES;
BENCHMARK(BM_ToSerializedRowSlice) SIDES;
BENCHMARK(BM_ToSerializedTranspose) SIDES;
BENCHMARK(BM_FromSerialized) SIDES;
BENCHMARK(BM_Materialize) SIDES;

WorkerMetrics full_heartbeat() {
  PrefixTable<TransferPrefixMetrics> transfers;
  PrefixTable<SpillPrefixMetrics> spills;
  for (int i = 0; i < 600; ++i) {
    std::string key = "prefix" + std::to_string(i) + "x-" + std::to_string(i);
    transfers.row_for_key(key).recv_keys += static_cast<uint64_t>(i);
    spills.row_for_key(key).spill_keys += static_cast<uint64_t>(i);
  }
  WorkerMetrics m;
  m.transfer_prefixes = transfers.rows();
  m.spill_prefixes = spills.rows();
  return m;
}

void BM_HeartbeatMemcpy(benchmark::State& state) {
  const auto bytes = wire::encode(full_heartbeat());
  for (auto _ : state) {
    std::vector<uint8_t> out(bytes.size());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

void BM_HeartbeatEncode(benchmark::State& state) {
  const WorkerMetrics m = full_heartbeat();
  size_t n = 0;
  for (auto _ : state) {
    auto out = wire::encode(m);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

void BM_HeartbeatDecode(benchmark::State& state) {
  const auto bytes = wire::encode(full_heartbeat());
  for (auto _ : state) benchmark::DoNotOptimize(wire::decode<WorkerMetrics>(bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

BENCHMARK(BM_HeartbeatMemcpy);
BENCHMARK(BM_HeartbeatEncode);
BENCHMARK(BM_HeartbeatDecode);

// 1024 references dropped without the lock and drained by a lock holder, against 1024 pushes
// onto a mutex-guarded vector that is then cleared.
void BM_MutexVectorBaseline(benchmark::State& state) {
  std::mutex m;
  std::vector<void*> v;
  for (auto _ : state) {
    for (int i = 0; i < 1024; ++i) {
      std::lock_guard<std::mutex> g(m);
      v.push_back(&g_owner);
    }
    std::lock_guard<std::mutex> g(m);
    v.clear();
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}

void BM_DeferredRelease(benchmark::State& state) {
  install_py_hooks(&kHooks);
  for (auto _ : state) {
    t_lock_held = false;
    for (int i = 0; i < 1024; ++i) release_py_object(&g_owner);
    t_lock_held = true;
    drain_deferred_releases();
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}

BENCHMARK(BM_MutexVectorBaseline);
BENCHMARK(BM_DeferredRelease);

}  // namespace

BENCHMARK_MAIN();
