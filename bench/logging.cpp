// The cost of a log call that the filter rejects, against an empty inline call in the same
// run; and, for scale, a call that the capture layer keeps.
#include <benchmark/benchmark.h>

#include "core/logs/capture.hpp"
#include "core/logs/log.hpp"

namespace {

inline void empty_call(int64_t v) { benchmark::DoNotOptimize(v); }

void BM_BaselineEmptyInlineCall(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) empty_call(++i);
}

void BM_FilteredOutLogCall(benchmark::State& state) {
  molvex::logs::set_console(std::nullopt, false);
  int64_t i = 0;
  for (auto _ : state) {
    ++i;
    benchmark::DoNotOptimize(i);
    MOLVEX_DEBUG("dev", "value {}", i);
  }
}

void BM_CapturedLogCall(benchmark::State& state) {
  auto [layer, rx] = molvex::logs::LogCaptureLayer::create(molvex::LogSource::scheduler());
  molvex::logs::ThreadCaptureScope scope(layer);
  int64_t i = 0;
  for (auto _ : state) {
    MOLVEX_INFO("execution", "task {} finished", ++i);
    if ((i & 511) == 0) {
      state.PauseTiming();
      rx.drain([](molvex::LogEntry) {});
      state.ResumeTiming();
    }
  }
}

BENCHMARK(BM_BaselineEmptyInlineCall);
BENCHMARK(BM_FilteredOutLogCall);
BENCHMARK(BM_CapturedLogCall);

}  // namespace

BENCHMARK_MAIN();
