// record_span cost with 1 and 8 threads, and the share of spans dropped under contention,
// against appending the same span to a thread-local deque (no collector, no lock).
#include <benchmark/benchmark.h>

#include <deque>

#include "core/tracing/tracing.hpp"

namespace {

molvex::SpanEvent make_span(uint64_t i) {
  molvex::SpanEvent e;
  e.trace_id = 1;
  e.span_id = i;
  e.name = "bench.record_span";
  e.start_ns = i;
  e.end_ns = i + 10;
  return e;
}

void BM_BaselineThreadLocalDeque(benchmark::State& state) {
  thread_local std::deque<molvex::SpanEvent> local;
  uint64_t i = 0;
  for (auto _ : state) {
    local.push_back(make_span(++i));
    if (local.size() > 100000) local.clear();
  }
}

void BM_RecordSpan(benchmark::State& state) {
  if (state.thread_index() == 0) {
    molvex::disable_tracing();
    molvex::enable_tracing(1'000'000);  // full stores evict the oldest: not a drop
  }
  uint64_t i = 0, dropped = 0;
  for (auto _ : state)
    if (!molvex::record_span(make_span(++i))) ++dropped;
  // Share of spans lost because another thread held the collector.
  state.counters["drop_rate"] = benchmark::Counter(
      static_cast<double>(dropped) / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
}

BENCHMARK(BM_BaselineThreadLocalDeque)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RecordSpan)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
