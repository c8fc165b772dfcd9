// Spill storage against a same-run baseline: 1 GiB in 4 MiB values spilled through the
// spill pipeline and read back through the unspill pipeline, against plain write() and
// read() of the same bytes as files in the same directory.
//   - BM_PlainWriteRead: open/write/close each file, then open/read/close each, unlink.
//   - BM_SpillUnspill/raw: the pipelines with compression off (raw containers, checksummed).
//   - BM_SpillUnspill/lz4: the pipelines choosing codecs on compressible data; the
//     counter disk_bytes is what reached the disk for the 1 GiB.
// Each BM_SpillUnspill iteration runs the plain pass on the same bytes just before the
// pipelines, so its counters are same-run ratios. Both passes start from the same state:
// the dirty pages of the file system are written back (syncfs, untimed) before each, and
// one untimed round of both comes first. vs_plain is the median plain time over the median
// pipeline time (1 = as fast as plain files), vs_plain_best the same for the fastest of
// each, write_vs_plain and read_vs_plain the medians' ratios for each half, and faults /
// plain_faults the minor page faults of one pass of each.
// The deserializer hands back the header only: turning bytes into Python objects is the
// Python layer's cost, not the pipeline's. Compare the figures of one run only.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "worker/spill/spill_pipeline.hpp"
#include "worker/spill/unspill_pipeline.hpp"

namespace asio = boost::asio;
namespace sp = molvex::worker::spill;

namespace {

constexpr size_t kValue = 4u << 20;
constexpr size_t kCount = 256;  // 1 GiB

const std::vector<uint8_t>& random_block() {
  static const std::vector<uint8_t> b = [] {
    std::vector<uint8_t> out(kValue);
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < kValue; i += 8) {
      uint64_t x = rng();
      std::memcpy(out.data() + i, &x, 8);
    }
    return out;
  }();
  return b;
}

// Float series with noise in the low bits: compressible, as many arrays are.
const std::vector<uint8_t>& compressible_block() {
  static const std::vector<uint8_t> b = [] {
    std::vector<uint8_t> out(kValue);
    std::mt19937 rng(3);
    for (size_t i = 0; i < kValue / 4; ++i) {
      float x = static_cast<float>(i % 4096) * 0.5f + static_cast<float>(rng() % 4) * 0.001f;
      std::memcpy(out.data() + 4 * i, &x, 4);
    }
    return out;
  }();
  return b;
}

std::filesystem::path bench_dir() {
  static const std::filesystem::path p = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "molvex-spillbench-XXXXXX").string();
    // Removed at exit (every file in it is unlinked after each pass), so runs leave no
    // directories behind. The name is kept where static destruction cannot reach it.
    static char made[4096];
    if (::mkdtemp(tmpl.data()) != nullptr && tmpl.size() < sizeof made) {
      std::memcpy(made, tmpl.c_str(), tmpl.size() + 1);
      std::atexit([] { ::rmdir(made); });
    }
    return std::filesystem::path(tmpl);
  }();
  return p;
}

std::filesystem::path file(size_t i) { return bench_dir() / (std::to_string(i) + ".spill"); }

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

uint64_t minor_faults() {
  struct rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<uint64_t>(ru.ru_minflt);
}

struct PassTimes {
  double write_s = 0;
  double read_s = 0;
  double total() const { return write_s + read_s; }
};

// Writes back every dirty page of the file system the files go to, so that a pass neither
// pays for the previous one's writeback nor leaves its own to the next.
void settle_disk() {
  const int dfd = ::open(bench_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::syncfs(dfd);
  ::close(dfd);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

double fastest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// Plain files: write each value to its own file, read each back into a fresh buffer, unlink.
PassTimes plain_pass(const std::vector<uint8_t>& block) {
  PassTimes t;
  auto t0 = Clock::now();
  for (size_t i = 0; i < kCount; ++i) {
    int fd = ::open(file(i).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    size_t off = 0;
    while (off < kValue) off += static_cast<size_t>(::write(fd, block.data() + off, kValue - off));
    ::close(fd);
  }
  t.write_s = seconds_since(t0);
  t0 = Clock::now();
  for (size_t i = 0; i < kCount; ++i) {
    int fd = ::open(file(i).c_str(), O_RDONLY | O_CLOEXEC);
    // A fresh buffer per value, as the reader makes, and like its buffers not zero-filled.
    auto data = std::make_unique_for_overwrite<uint8_t[]>(kValue);
    size_t off = 0;
    while (off < kValue) off += static_cast<size_t>(::read(fd, data.get() + off, kValue - off));
    ::close(fd);
    benchmark::DoNotOptimize(data.get());
  }
  t.read_s = seconds_since(t0);
  for (size_t i = 0; i < kCount; ++i) ::unlink(file(i).c_str());
  return t;
}

void BM_PlainWriteRead(benchmark::State& st) {
  const auto& block = random_block();
  for (auto _ : st) {
    st.PauseTiming();
    settle_disk();
    st.ResumeTiming();
    plain_pass(block);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kCount * kValue));
}

void BM_SpillUnspill(benchmark::State& st) {
  const bool raw = st.range(0) == 0;
  const auto& block = raw ? random_block() : compressible_block();
  asio::io_context io;
  auto gauges = sp::SpillGauges::standalone();
  auto [stx, srx] = molvex::async::channel<sp::SpillOutcome>();
  auto [utx, urx] = molvex::async::channel<sp::UnspillResult>();
  sp::SpillSettings settings;
  settings.force_raw = raw;
  // No bandwidth: the codec choice takes LZ4 (with the shuffle where it helps) over raw.
  settings.disk_bandwidth_override = std::nullopt;
  auto spill = sp::SpillPipeline::create(io.get_executor(), gauges, stx, settings);
  sp::Deserializer header_only = [](const molvex::SerializedValue& v) -> std::variant<molvex::DataValue, std::string> {
    return molvex::DataValue(v.header);
  };
  auto unspill = sp::UnspillPipeline::create(io.get_executor(), gauges, header_only, utx);
  uint64_t disk_bytes = 0;
  // One pass through both pipelines; SkipWithError on a failed value.
  auto piped_pass = [&]() -> PassTimes {
    PassTimes t;
    auto t0 = Clock::now();
    size_t spilled = 0, unspilled = 0;
    disk_bytes = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (size_t i = 0; i < kCount; ++i) {
        sp::PreparedSpill p;
        p.key = molvex::TaskKey("value-" + std::to_string(i));
        p.path = file(i);
        p.value.header = {1, 2, 3};
        p.value.zero_copy_buffers.push_back({molvex::PyObjectRef(), block.data(), block.size()});
        p.value.buffer_itemsizes = {4};
        p.total_bytes = 3;
        co_await spill->submit(std::move(p));
      }
    }, asio::detached);
    while (spilled < kCount) {
      std::optional<sp::SpillOutcome> o;
      if (srx.try_recv(o) == molvex::async::TryRecv::Item) {
        if (!o->ok()) {
          st.SkipWithError(std::get<std::string>(o->outcome).c_str());
        } else {
          disk_bytes += std::filesystem::file_size(o->path);
        }
        ++spilled;
        continue;
      }
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(1));
    }
    t.write_s = seconds_since(t0);
    t0 = Clock::now();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (size_t i = 0; i < kCount; ++i) {
        // Named: g++ 12 mishandles class temporaries inside a co_await expression.
        sp::PreparedUnspill u{file(i), molvex::TaskKey("value-" + std::to_string(i))};
        co_await unspill->submit(std::move(u));
      }
    }, asio::detached);
    while (unspilled < kCount) {
      std::optional<sp::UnspillResult> r;
      if (urx.try_recv(r) == molvex::async::TryRecv::Item) {
        if (!r->ok()) st.SkipWithError(std::get<std::string>(r->result).c_str());
        ++unspilled;
        continue;
      }
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(1));
    }
    t.read_s = seconds_since(t0);
    for (size_t i = 0; i < kCount; ++i) ::unlink(file(i).c_str());
    return t;
  };

  // Untimed: the first round pays for page cache and allocator growth that later ones reuse.
  settle_disk();
  plain_pass(block);
  settle_disk();
  piped_pass();

  std::vector<double> plain_w, plain_r, plain_t, piped_w, piped_r, piped_t;
  uint64_t plain_faults = 0, piped_faults = 0;
  for (auto _ : st) {
    st.PauseTiming();
    settle_disk();
    uint64_t f0 = minor_faults();
    PassTimes p = plain_pass(block);
    plain_faults += minor_faults() - f0;
    plain_w.push_back(p.write_s);
    plain_r.push_back(p.read_s);
    plain_t.push_back(p.total());
    settle_disk();
    st.ResumeTiming();
    f0 = minor_faults();
    PassTimes q = piped_pass();
    piped_faults += minor_faults() - f0;
    piped_w.push_back(q.write_s);
    piped_r.push_back(q.read_s);
    piped_t.push_back(q.total());
  }
  const double n = static_cast<double>(st.iterations());
  st.counters["vs_plain"] = median(plain_t) / median(piped_t);
  st.counters["vs_plain_best"] = fastest(plain_t) / fastest(piped_t);
  st.counters["write_vs_plain"] = median(plain_w) / median(piped_w);
  st.counters["read_vs_plain"] = median(plain_r) / median(piped_r);
  st.counters["plain_s"] = median(plain_t);
  st.counters["piped_s"] = median(piped_t);
  st.counters["faults"] = static_cast<double>(piped_faults) / n;
  st.counters["plain_faults"] = static_cast<double>(plain_faults) / n;
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kCount * kValue));
  st.counters["disk_bytes"] = static_cast<double>(disk_bytes);
  st.counters["disk_ratio"] = static_cast<double>(disk_bytes) / static_cast<double>(kCount * kValue);
}

}  // namespace

BENCHMARK(BM_PlainWriteRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SpillUnspill)->Arg(0)->ArgName("lz4_off")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PlainWriteRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SpillUnspill)->Arg(1)->ArgName("lz4_on")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
