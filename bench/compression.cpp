// Payload compression against same-run baselines:
//   - LZ4 chunked compression on a 4-thread pool against a 1-thread pool, with
//     two controls for what the machine allowed: the codec alone on the same
//     chunks, and the codec on data that stays in cache;
//   - decompression, shuffle and unshuffle against memcpy of the same output size;
//   - compress_buffer against calling liblz4 / libzstd directly on the same chunks;
//   - a value's owned copy for sending (copied and summed in one pass) against memcpy.
// Compare the figures of one run with each other, never across runs.
#include <benchmark/benchmark.h>

#include <lz4.h>
#include <zstd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "comm/compression/compression.hpp"
#include "comm/compression/memory.hpp"
#include "comm/compression/owned_copy.hpp"

namespace mc = molvex::compression;

namespace {

constexpr size_t kPayload = 64u << 20;
constexpr size_t kChunk = 128u << 10;

// Float data with some noise: what typed arrays on the wire look like.
const mc::Bytes& payload() {
  static const mc::Bytes data = [] {
    mc::Bytes out(kPayload);
    std::mt19937 rng(42);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (size_t i = 0; i < kPayload / 4; ++i) {
      float x = std::sin(static_cast<float>(i) * 0.001f) * 5.0f + 280.0f + noise(rng);
      std::memcpy(out.data() + 4 * i, &x, 4);
    }
    return out;
  }();
  return data;
}

mc::CompressPool& pool_of(size_t n) {
  static mc::CompressPool one(1), four(4);
  return n == 1 ? one : four;
}

void set_bytes(benchmark::State& st, size_t n) {
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

// --- LZ4 scaling -----------------------------------------------------------
void BM_Lz4Compress(benchmark::State& st) {
  mc::ChunkOptions opt{kChunk, 3, &pool_of(static_cast<size_t>(st.range(0)))};
  const mc::Bytes& p = payload();
  for (auto _ : st) benchmark::DoNotOptimize(mc::compress_parallel(p, opt));
  set_bytes(st, kPayload);
}
BENCHMARK(BM_Lz4Compress)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Control for the scaling figure: the same codec on 1 MiB that stays in
// cache, so no memory traffic or page faults; on a shared machine this shows
// how much parallelism the run could have had at all.
void BM_Lz4CacheResident(benchmark::State& st) {
  mc::CompressPool& pool = pool_of(static_cast<size_t>(st.range(0)));
  const mc::Bytes& p = payload();
  for (auto _ : st) {
    pool.run(64, [&](size_t) {
      thread_local mc::Bytes out(LZ4_compressBound(kChunk));
      for (size_t k = 0; k < 8; ++k)
        benchmark::DoNotOptimize(LZ4_compress_default(reinterpret_cast<const char*>(p.data() + k * kChunk),
                                                      reinterpret_cast<char*>(out.data()), kChunk,
                                                      static_cast<int>(out.size())));
    });
  }
  set_bytes(st, 64 * 8 * kChunk);
}
BENCHMARK(BM_Lz4CacheResident)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Control for the scaling figure with the same payload and chunks: the codec
// alone, each thread writing into one buffer of its own that stays in cache,
// no output assembled. What is left between this and BM_Lz4Compress at the
// same thread count is the cost of building the container.
void BM_Lz4ChunksDiscarded(benchmark::State& st) {
  mc::CompressPool& pool = pool_of(static_cast<size_t>(st.range(0)));
  const mc::Bytes& p = payload();
  const size_t n = (p.size() + kChunk - 1) / kChunk;
  for (auto _ : st) {
    pool.run(n, [&](size_t i) {
      thread_local mc::Bytes out(LZ4_compressBound(kChunk));
      size_t len = std::min(kChunk, p.size() - i * kChunk);
      benchmark::DoNotOptimize(LZ4_compress_default(reinterpret_cast<const char*>(p.data() + i * kChunk),
                                                    reinterpret_cast<char*>(out.data()), static_cast<int>(len),
                                                    static_cast<int>(out.size())));
    });
  }
  set_bytes(st, kPayload);
}
BENCHMARK(BM_Lz4ChunksDiscarded)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- Decoding against memcpy -------------------------------------------------
void BM_Memcpy(benchmark::State& st) {
  const mc::Bytes& p = payload();
  for (auto _ : st) {
    // A fresh output, as every decoder returns one, filled the cheapest way.
    mc::Bytes out = mc::reserved_bytes(kPayload);
    out.insert(out.end(), p.begin(), p.end());
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(st, kPayload);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- A value's owned copy for sending, against BM_Memcpy ----------------------
// What a worker did before framing a value it copied: copy on one thread, then sum the copy
// in a pass of its own (on the pool), against the copy in pieces on the pool that sums each
// block as it is written, and against the same copy without the sum.
void BM_CopyThenSum(benchmark::State& st) {
  const mc::Bytes& p = payload();
  for (auto _ : st) {
    mc::Bytes out = mc::reserved_bytes(kPayload);
    out.insert(out.end(), p.begin(), p.end());
    benchmark::DoNotOptimize(mc::crc32_of(out));
  }
  set_bytes(st, kPayload);
}
void BM_OwnedCopy(benchmark::State& st) {
  const mc::Bytes& p = payload();
  for (auto _ : st) {
    mc::Bytes out = mc::owned_copy(p, st.range(0) != 0);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(st, kPayload);
}
BENCHMARK(BM_CopyThenSum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OwnedCopy)->ArgName("sum")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void decode_bench(benchmark::State& st, const mc::Bytes& container) {
  mc::CompressPool& pool = pool_of(4);
  for (auto _ : st) {
    auto r = mc::decompress(container, kPayload, pool);
    if (!r.ok()) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r.value().data());
  }
  set_bytes(st, kPayload);
}

void BM_DecompressLz4(benchmark::State& st) {
  static const mc::Bytes c = mc::compress_parallel(payload(), {kChunk, 3, &pool_of(4)});
  decode_bench(st, c);
}
void BM_DecompressZstd(benchmark::State& st) {
  static const mc::Bytes c = mc::compress_zstd(payload(), {kChunk, 3, &pool_of(4)});
  decode_bench(st, c);
}
void BM_DecompressLz4Shuffle(benchmark::State& st) {
  static const mc::Bytes c = mc::compress_shuffled(payload(), 4, false, {kChunk, 3, &pool_of(4)});
  decode_bench(st, c);
}
void BM_DecompressRaw(benchmark::State& st) {
  static const mc::Bytes c = mc::raw(payload());
  decode_bench(st, c);
}
// Chunks larger than the decoder's first window: each record decodes on its own.
void BM_DecompressLz4LargeChunks(benchmark::State& st) {
  static const mc::Bytes c = mc::compress_parallel(payload(), {16u << 20, 3, &pool_of(4)});
  decode_bench(st, c);
}
BENCHMARK(BM_DecompressLz4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecompressLz4LargeChunks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecompressZstd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecompressLz4Shuffle)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecompressRaw)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Unshuffle(benchmark::State& st) {
  static const mc::Bytes shuffled = mc::shuffle(payload(), static_cast<size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(mc::unshuffle(shuffled, static_cast<size_t>(st.range(0))).data());
  set_bytes(st, kPayload);
}
BENCHMARK(BM_Unshuffle)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Shuffle(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(mc::shuffle(payload(), static_cast<size_t>(st.range(0))).data());
  set_bytes(st, kPayload);
}
BENCHMARK(BM_Shuffle)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- compress_buffer against the codec libraries called directly --------------
// Both sides compress the same 128 KiB chunks on one thread; the direct side
// writes into buffers allocated once, outside the timing.
void BM_DirectLz4Chunks(benchmark::State& st) {
  const mc::Bytes& p = payload();
  size_t n = (p.size() + kChunk - 1) / kChunk;
  std::vector<mc::Bytes> out(n, mc::Bytes(LZ4_compressBound(kChunk)));
  for (auto _ : st) {
    for (size_t i = 0; i < n; ++i) {
      size_t len = std::min(kChunk, p.size() - i * kChunk);
      int r = LZ4_compress_default(reinterpret_cast<const char*>(p.data() + i * kChunk),
                                   reinterpret_cast<char*>(out[i].data()), static_cast<int>(len),
                                   static_cast<int>(out[i].size()));
      benchmark::DoNotOptimize(r);
    }
  }
  set_bytes(st, kPayload);
}
void BM_DirectZstdChunks(benchmark::State& st) {
  const mc::Bytes& p = payload();
  size_t n = (p.size() + kChunk - 1) / kChunk;
  std::vector<mc::Bytes> out(n, mc::Bytes(ZSTD_compressBound(kChunk)));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  for (auto _ : st) {
    for (size_t i = 0; i < n; ++i) {
      size_t len = std::min(kChunk, p.size() - i * kChunk);
      benchmark::DoNotOptimize(
          ZSTD_compressCCtx(cctx, out[i].data(), out[i].size(), p.data() + i * kChunk, len, 3));
    }
  }
  ZSTD_freeCCtx(cctx);
  set_bytes(st, kPayload);
}
// The same direct calls, each chunk written at its place in one fresh output
// buffer: the least any writer of a new container must do.
void BM_DirectLz4ChunksFreshOutput(benchmark::State& st) {
  const mc::Bytes& p = payload();
  size_t n = (p.size() + kChunk - 1) / kChunk;
  size_t cap = 4 + n * (8 + LZ4_compressBound(kChunk));
  for (auto _ : st) {
    auto out = mc::scratch_buffer(cap);
    size_t at = 4;
    for (size_t i = 0; i < n; ++i) {
      size_t len = std::min(kChunk, p.size() - i * kChunk);
      int r = LZ4_compress_default(reinterpret_cast<const char*>(p.data() + i * kChunk),
                                   reinterpret_cast<char*>(out.get() + at + 8), static_cast<int>(len),
                                   static_cast<int>(cap - at - 8));
      at += 8 + static_cast<size_t>(r);
    }
    benchmark::DoNotOptimize(out.get());
  }
  set_bytes(st, kPayload);
}
void BM_DirectZstdChunksFreshOutput(benchmark::State& st) {
  const mc::Bytes& p = payload();
  size_t n = (p.size() + kChunk - 1) / kChunk;
  size_t cap = 4 + n * (8 + ZSTD_compressBound(kChunk));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  for (auto _ : st) {
    auto out = mc::scratch_buffer(cap);
    size_t at = 4;
    for (size_t i = 0; i < n; ++i) {
      size_t len = std::min(kChunk, p.size() - i * kChunk);
      at += 8 + ZSTD_compressCCtx(cctx, out.get() + at + 8, cap - at - 8, p.data() + i * kChunk, len, 3);
    }
    benchmark::DoNotOptimize(out.get());
  }
  ZSTD_freeCCtx(cctx);
  set_bytes(st, kPayload);
}
BENCHMARK(BM_DirectLz4ChunksFreshOutput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectZstdChunksFreshOutput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectLz4Chunks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectZstdChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

// range(0): 0 = LZ4 (no bandwidth), 1 = zstd (chosen by a bandwidth);
// range(1): sample-test budget in thousandths (0 or the default 20).
void BM_CompressBuffer(benchmark::State& st) {
  static mc::DriftRoll roll;
  static const mc::CodecSpeeds speeds{1e9, 1e9, 1e9, 1e9};
  mc::CompressConfig cfg{{kChunk, 3, &pool_of(1)}, true, true, st.range(1) / 1000.0, &speeds, &roll};
  bool zstd = st.range(0) == 1;
  mc::RatioEstimates est = zstd ? mc::RatioEstimates{std::nullopt, std::nullopt, 0.9, 0.5}
                                : mc::RatioEstimates{0.5, 0.5, 0.5, 0.5};
  double bandwidth = zstd ? 1e8 : 0;
  const mc::Bytes& p = payload();
  for (auto _ : st) {
    auto c = mc::compress_buffer(p, false, 1, est, bandwidth, cfg);
    benchmark::DoNotOptimize(c.container.data());
  }
  set_bytes(st, kPayload);
}
BENCHMARK(BM_CompressBuffer)
    ->Args({0, 0})->Args({0, 20})->Args({1, 0})->Args({1, 20})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// The one-time calibration, to see how long a first caller would wait.
void BM_Calibration(benchmark::State& st) {
  mc::ChunkOptions opt{kChunk, 3, &pool_of(4)};
  for (auto _ : st) benchmark::DoNotOptimize(mc::measure_codec_speeds(opt, std::nullopt));
}
BENCHMARK(BM_Calibration)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

// The figures of a shared machine mean little without its load: the load
// average and the processors available are printed with the context.
int main(int argc, char** argv) {
  payload();  // built before any timing starts
  std::ifstream loadavg("/proc/loadavg");
  std::string one, five, fifteen;
  if (loadavg >> one >> five >> fifteen) benchmark::AddCustomContext("load_average", one + " " + five + " " + fifteen);
  benchmark::AddCustomContext("hardware_threads", std::to_string(std::thread::hardware_concurrency()));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
