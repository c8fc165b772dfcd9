// Message encoding and decoding against memcpy of the same bytes (allocation included on both sides).
// Compare the bytes_per_second of each codec row with the memcpy row of the same payload.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "core/messages/message.hpp"

namespace {

using namespace molvex;

// A graph submission of many small tasks: keys, short run specs, two dependencies each.
Message many_small_tasks() {
  sched_msg::UpdateGraph g;
  g.client = ClientId("client-1");
  for (int i = 0; i < 2000; ++i) {
    TaskSpec t;
    t.key = TaskKey("inc-" + std::to_string(i));
    t.run_spec = wire::SharedBytes(wire::Bytes(96, static_cast<uint8_t>(i)));
    if (i > 1) t.dependencies = {TaskKey("inc-" + std::to_string(i - 1)), TaskKey("inc-" + std::to_string(i - 2))};
    t.priority = {i, 0};
    t.trace_ctx = {1, static_cast<uint64_t>(i)};
    g.tasks.push_back(std::move(t));
    g.keys.push_back(TaskKey("inc-" + std::to_string(i)));
  }
  return envelope::ToScheduler{std::move(g)};
}

// One large value pushed between workers.
Message one_large_value() {
  SerializedValue v;
  v.header = wire::Bytes(200, 1);
  v.buffers.push_back(wire::Bytes(8 << 20, 7));
  worker_msg::ReceiveData r;
  r.keys.emplace_back(TaskKey("array-0"), std::move(v), 8 << 20);
  r.from_worker = "tcp://127.0.0.1:4000";
  return envelope::ToWorker{WorkerAddress("tcp://127.0.0.1:4001"), std::move(r)};
}

const Message& payload(int which) {
  static const Message small = many_small_tasks();
  static const Message large = one_large_value();
  return which == 0 ? small : large;
}

void BM_Memcpy(benchmark::State& state) {
  const auto bytes = encode_message(payload(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[bytes.size()]);
    std::memcpy(out.get(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_Encode(benchmark::State& state) {
  const Message& m = payload(static_cast<int>(state.range(0)));
  size_t n = 0;
  for (auto _ : state) {
    auto out = encode_message(m);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_Decode(benchmark::State& state) {
  const auto bytes = encode_message(payload(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto r = decode_message(bytes);
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Arg 0: 2000 small tasks (about 300 KB); arg 1: one 8 MiB value.
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1);
BENCHMARK(BM_Encode)->Arg(0)->Arg(1);
BENCHMARK(BM_Decode)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
