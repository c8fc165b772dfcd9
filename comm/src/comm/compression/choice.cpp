/*
 * Picks how a payload is compressed by weighing estimated output size and codec speed against the
 * bandwidth to the destination, then has the container written. A call draws one number to settle
 * whether a sample from the payload's middle is compressed to get fresh ratios, or the caller's
 * estimates are used. Those ratios go to the cost model, together with speeds measured once per
 * process on a synthetic array. Callers without a bandwidth skip the speeds and take a simpler
 * rule. The shared state is the draw generator, the calibration result with its queued flag, and
 * per-thread scratch buffers.
 */
#include "comm/compression/choice.hpp"

#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <future>
#include <mutex>

#include "async/asyncutil/blocking.hpp"
#include "comm/compression/pool.hpp"
#include "comm/compression/settings.hpp"

namespace molvex::compression {
namespace {

// The length must be a whole number of items: 4002 bytes of 4-byte items gives false, 4000 gives
// true.
bool shuffle_applies(bool shuffle_on, uint8_t itemsize, size_t len) {
  return shuffle_on && (itemsize == 2 || itemsize == 4 || itemsize == 8) && len % itemsize == 0;
}

// Reused per thread so that the sample test allocates nothing after warm-up.
struct SampleScratch {
  std::unique_ptr<uint8_t[]> buf;
  size_t cap = 0;
  std::unique_ptr<uint8_t[]> shuf;
  size_t shuf_cap = 0;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ~SampleScratch() { ZSTD_freeCCtx(cctx); }

  // Growing replaces the buffer without copying, so earlier contents and pointers are lost. Both
  // codecs write here, and only the returned size of a run matters.
  uint8_t* out(size_t n) {
    if (cap < n) {
      buf = std::make_unique_for_overwrite<uint8_t[]>(n);
      cap = n;
    }
    return buf.get();
  }
  // Kept apart from out() because the codecs read the shuffled sample from here while they write
  // there.
  uint8_t* shuffled(size_t n) {
    if (shuf_cap < n) {
      shuf = std::make_unique_for_overwrite<uint8_t[]>(n);
      shuf_cap = n;
    }
    return shuf.get();
  }
};

SampleScratch& scratch() {
  thread_local SampleScratch s;
  return s;
}

// Size of the LZ4 single form (length prefix included) over the sample size.
double lz4_ratio(ByteView sample) {
  int bound = LZ4_compressBound(static_cast<int>(sample.size()));
  char* dst = reinterpret_cast<char*>(scratch().out(static_cast<size_t>(bound)));
  int n = LZ4_compress_default(reinterpret_cast<const char*>(sample.data()), dst,
                               static_cast<int>(sample.size()), bound);
  // With n = 496 for a 1000-byte sample the ratio is (496 + 4) / 1000 = 0.5.
  return static_cast<double>(n + 4) / static_cast<double>(sample.size());
}

// Size of one Zstandard frame over the sample size; 1.0 when zstd fails.
double zstd_ratio(ByteView sample, int32_t level) {
  size_t bound = ZSTD_compressBound(sample.size());
  SampleScratch& s = scratch();
  uint8_t* dst = s.out(bound);
  if (s.cctx == nullptr) return 1.0;
  size_t n = ZSTD_compressCCtx(s.cctx, dst, bound, sample.data(), sample.size(), level);
  if (ZSTD_isError(n)) return 1.0;
  return static_cast<double>(n) / static_cast<double>(sample.size());
}

RatioEstimates sample_test(uint64_t len, const PayloadReader& read, size_t chunk, uint8_t itemsize, bool shuffled,
                           int32_t level) {
  size_t n = static_cast<size_t>(std::min<uint64_t>(len, chunk));
  // An empty payload has nothing to sample; ratios of 1.0 stand for no gain and also avoid
  // dividing by zero in the ratio helpers.
  if (n == 0) return RatioEstimates{std::nullopt, std::nullopt, 1.0, 1.0};
  // The sample is centred: for 10000000 bytes and a chunk of 1000000 it starts at 4500000. A
  // payload no longer than one chunk is taken whole from offset 0.
  ByteView sample = read(static_cast<size_t>((len - n) / 2), n);
  RatioEstimates est;
  // Without the shuffle both optional ratios stay empty, which is how decide() knows not to
  // consider those codecs.
  if (shuffled) {
    uint8_t* buf = scratch().shuffled(n);
    shuffle_into(sample, itemsize, buf);
    ByteView sh(buf, n);
    est.lz4_shuffle = lz4_ratio(sh);
    est.zstd_shuffle = zstd_ratio(sh, level);
  }
  est.lz4 = lz4_ratio(sample);
  est.zstd = zstd_ratio(sample, level);
  return est;
}

// A send time that is not a number never wins and never beats raw.
double cost(double t) { return std::isnan(t) ? std::numeric_limits<double>::infinity() : t; }

// Takes the median of three runs, so one run slowed or sped up by other activity does not set the
// speed. The constant 8000000 is the length of calibration_sample() and must change with it; a run
// of 10 ms gives 800000000 bytes per second.
template <class Fn>
double median_speed(Fn&& run) {
  double v[3];
  for (double& x : v) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A clock that shows no elapsed time would mean a division by zero, so a fixed high speed
    // stands in.
    x = secs > 0 ? 8000000.0 / secs : 4000000000.0;
  }
  std::sort(v, v + 3);
  return v[1];
}

}  // namespace

std::string_view codec_label(CodecChoice c) {
  switch (c) {
    case CodecChoice::Raw: return "raw";
    case CodecChoice::Lz4: return "lz4";
    case CodecChoice::Lz4Shuffle: return "lz4+shuffle";
    case CodecChoice::Zstd: return "zstd";
    case CodecChoice::ZstdShuffle: return "zstd+shuffle";
  }
  return "raw";
}

// The untagged form is LZ4, so it is what remains once no tag matches, also for input shorter than
// a tag. In a shuffle container byte 16 tells the inner codec: 1 is Zstandard, anything else, or a
// container that ends before it, counts as LZ4.
CodecChoice container_codec(ByteView c) {
  auto tagged = [&](const Tag& t) { return c.size() >= kTagSize && std::memcmp(c.data(), t.data(), kTagSize) == 0; };
  if (tagged(kRawTag)) return CodecChoice::Raw;
  if (tagged(kZstdTag)) return CodecChoice::Zstd;
  if (tagged(kShufTag)) return c.size() > 16 && c[16] == 1 ? CodecChoice::ZstdShuffle : CodecChoice::Lz4Shuffle;
  return CodecChoice::Lz4;
}

RatioEstimates RatioEstimates::cold(double r) { return RatioEstimates{r, r, r, r}; }

RatioEstimates RatioEstimates::cold() { return cold(CompressionSettings::process().cold_ratio); }

double DriftRoll::unit(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z = z ^ (z >> 31);
  // Dropping 11 bits leaves 53, which a double holds exactly; scaling by 2^-53 keeps the result
  // below 1.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

DriftRoll& drift_roll() {
  static DriftRoll roll;
  return roll;
}

Decision decide(uint64_t len, const RatioEstimates& est, uint8_t itemsize, double bandwidth) {
  // Written as a negation plus a NaN check so that it matches the test in choose_codec. The zero
  // speeds passed here are never divided by, because the other overload returns before using them
  // when bandwidth is 0 or less.
  if (!(bandwidth > 0) && !std::isnan(bandwidth))
    return decide(len, est, itemsize, bandwidth, CodecSpeeds{}, CompressionSettings::process().zstd_on);
  return decide(len, est, itemsize, bandwidth, calibrated_ccs(), CompressionSettings::process().zstd_on);
}

Decision decide(uint64_t len, const RatioEstimates& est, uint8_t itemsize, double bandwidth,
                const CodecSpeeds& speeds, bool zstd_on) {
  if (bandwidth <= 0) {
    // The shuffle has to make the output at least 3% smaller than plain LZ4: against 0.50, a ratio
    // of 0.48 wins and 0.49 does not.
    if (est.lz4_shuffle && *est.lz4_shuffle <= 0.97 * est.lz4) return {CodecChoice::Lz4Shuffle, itemsize};
    return {CodecChoice::Lz4, itemsize};
  }
  const double L = static_cast<double>(len);
  const double B = bandwidth;
  // Transfer time of the compressed bytes plus time to compress. For 8000000 bytes at 100000000
  // bytes per second, ratio 0.5 and codec speed 400000000, that is 0.04 + 0.02 = 0.06 s.
  auto send_time = [&](double ratio, double speed) { return cost(ratio * L / B + L / speed); };
  CodecChoice best = CodecChoice::Lz4;
  double best_t = send_time(est.lz4, speeds.lz4);
  auto consider = [&](CodecChoice c, double t) {
    // Strictly less, so on a tie the candidate considered earlier stays, with plain LZ4 first.
    if (t < best_t) {
      best = c;
      best_t = t;
    }
  };
  if (zstd_on) consider(CodecChoice::Zstd, send_time(est.zstd, speeds.zstd));
  if (est.lz4_shuffle) consider(CodecChoice::Lz4Shuffle, send_time(*est.lz4_shuffle, speeds.lz4_shuffle));
  if (zstd_on && est.zstd_shuffle)
    consider(CodecChoice::ZstdShuffle, send_time(*est.zstd_shuffle, speeds.zstd_shuffle));
  // In the example above raw counts as 0.98 * 0.08 = 0.0784 s, so compressing at 0.06 s wins. With
  // a NaN bandwidth each candidate costs infinity and this comparison is false, which leaves plain
  // LZ4.
  if (0.98 * (L / B) < best_t) return {CodecChoice::Raw, itemsize};
  return {best, itemsize};
}

Bytes calibration_sample() {
  Bytes out(8000000);
  // A slow sine between 275 and 285: neighbouring floats differ little, so their high bytes repeat
  // and the shuffle has something to gain.
  for (uint32_t i = 0; i < 2000000; ++i) {
    float x = std::sin(static_cast<float>(i) * 0.001f) * 5.0f + 280.0f;
    std::memcpy(out.data() + 4 * size_t{i}, &x, 4);  // x86-64 is little-endian
  }
  return out;
}

CodecSpeeds measure_codec_speeds(const ChunkOptions& opt, std::optional<double> pinned_lz4) {
  Bytes sample = calibration_sample();
  CodecSpeeds s;
  s.lz4 = median_speed([&] { (void)compress_parallel(sample, opt); });
  if (pinned_lz4) s.lz4 = *pinned_lz4;
  s.zstd = median_speed([&] { (void)compress_zstd(sample, opt); });
  // The shuffle runs inside the timed function, so its cost is part of the speed that decide()
  // divides by.
  s.lz4_shuffle = median_speed([&] { (void)compress_parallel(shuffle(sample, 4, opt.pool), opt); });
  s.zstd_shuffle = median_speed([&] { (void)zstd_chunked(shuffle(sample, 4, opt.pool), opt); });
  return s;
}

// Measured with the process's chunk options, even if the caller's CompressConfig carries those of
// a node.
const CodecSpeeds& calibrated_ccs() {
  static const CodecSpeeds speeds = measure_codec_speeds(ChunkOptions::process(), compress_bps());
  return speeds;
}

void prepare_calibration_in_background() {
  // A job of the calling thread's blocking pool, that is of its node, which runs it (or
  // waits for it) before it closes: the measurement never outlives every node, nor runs
  // into the teardown of the libraries it uses. A thread of no pool starts nothing; a later
  // caller on one does, or the first caller with a bandwidth measures.
  static std::atomic<bool> queued{false};
  if (queued.load(std::memory_order_relaxed)) return;
  async::BlockingPool* pool = async::BlockingPool::current();
  // The pool is checked before the flag is claimed; the other way round, a thread without a pool
  // would block later callers from queuing the job. The exchange lets just one of several racing
  // threads post.
  if (pool == nullptr || queued.exchange(true)) return;
  // A refused job gives the flag back so that a later call can try again.
  if (!pool->post(std::packaged_task<void()>([] { (void)calibrated_ccs(); }))) queued.store(false);
}

uint64_t sample_test_bytes(size_t len, size_t chunk, uint8_t itemsize, bool shuffle_on) {
  return static_cast<uint64_t>(std::min(len, chunk)) * (shuffle_applies(shuffle_on, itemsize, len) ? 4 : 2);
}

bool saves_nothing(const RatioEstimates& est) {
  constexpr double kLeast = 0.98;
  // A missing shuffle ratio counts as no saving, so it cannot keep a payload from going out raw.
  auto none = [&](std::optional<double> r) { return !r || *r >= kLeast; };
  return est.lz4 >= kLeast && est.zstd >= kLeast && none(est.lz4_shuffle) && none(est.zstd_shuffle);
}

// Chosen so that the expected bytes compressed by tests are about `budget` times the payload. With
// budget 0.02, chunk 1000000, 10000000 bytes and the shuffle, p = 0.02 * 10000000 / 4000000 =
// 0.05. Below one chunk the sample is the whole payload, and p stays at budget / c.
double test_probability(size_t len, size_t chunk, double budget, bool shuffled) {
  if (len == 0) return 0.0;
  double c = shuffled ? 4.0 : 2.0;
  double k = static_cast<double>(chunk);
  double p = budget * std::max(static_cast<double>(len), k) / (c * k);
  return std::min(1.0, p);
}

CompressConfig CompressConfig::of(const CompressionSettings& settings) {
  CompressConfig c;
  c.chunks = ChunkOptions::of(settings);
  c.zstd_on = settings.zstd_on;
  c.shuffle_on = settings.shuffle_on;
  c.budget = settings.test_budget;
  return c;
}

CompressConfig CompressConfig::process() { return of(CompressionSettings::process()); }

Compressed compress_buffer(ByteView payload, bool force_raw, uint8_t itemsize,
                           const RatioEstimates& est, double bandwidth) {
  // Returns before the process settings are read, and the container always includes the payload.
  if (force_raw) return Compressed{raw(payload), std::nullopt};
  return compress_buffer(payload, false, itemsize, est, bandwidth, CompressConfig::process());
}

Compressed compress_buffer(ByteView payload, bool force_raw, uint8_t itemsize,
                           const RatioEstimates& est, double bandwidth, const CompressConfig& cfg) {
  auto raw_container = [&] {
    Compressed c;
    c.payload_follows = cfg.raw_head_only;
    c.container = cfg.raw_head_only ? raw_head(payload) : raw(payload);
    return c;
  };
  // A forced raw payload takes no draw and yields no measurement.
  if (force_raw) return raw_container();
  CodecPick pick = choose_codec(
      payload.size(), [&](size_t at, size_t n) { return payload.subspan(at, n); }, itemsize, est, bandwidth, cfg);
  Compressed result;
  // Raw does not go through write_container, which would copy the payload even when only the head
  // is wanted.
  if (pick.decision.codec == CodecChoice::Raw) {
    result = raw_container();
  } else {
    result.container = write_container(pick.decision, payload, cfg.chunks);
  }
  result.measured = std::move(pick.measured);
  return result;
}

CodecPick choose_codec(uint64_t len, const PayloadReader& read, uint8_t itemsize, const RatioEstimates& est,
                       double bandwidth, const CompressConfig& cfg) {
  const bool shuf = shuffle_applies(cfg.shuffle_on, itemsize, len);
  DriftRoll& roll = cfg.roll ? *cfg.roll : drift_roll();
  // Drawn on each call, even when p is 0 or 1, so the sequence advances by one per payload
  // whatever its size.
  const double u = roll.next();
  const double p = test_probability(len, cfg.chunks.chunk_size, cfg.budget, shuf);

  CodecPick pick;
  RatioEstimates used = est;
  // As u lies in [0, 1), p = 0 never tests and p = 1 always does. A fresh measurement replaces the
  // caller's estimates entirely.
  if (p > u) {
    used = sample_test(len, read, cfg.chunks.chunk_size, itemsize, shuf, cfg.chunks.zstd_level);
    pick.measured = used;
  } else if (!shuf) {
    // The caller's estimates may hold shuffle ratios, as the cold ones do; left in place they
    // could make decide() pick a shuffle that does not fit this payload.
    used.lz4_shuffle.reset();
    used.zstd_shuffle.reset();
  }
  // Only a destination with a bandwidth figure weighs codec speeds. Callers
  // without one (the connections' send paths, among them the scheduler's own
  // thread) never wait for the calibration; they start it in the background
  // so that it is ready when a caller with a bandwidth comes.
  static const CodecSpeeds kUnused{};
  const CodecSpeeds* speeds = cfg.speeds;
  // Speeds supplied in the config bypass the calibration altogether, including its background
  // start.
  if (speeds == nullptr) {
    if (bandwidth > 0 || std::isnan(bandwidth)) {
      speeds = &calibrated_ccs();
    } else {
      prepare_calibration_in_background();
      speeds = &kUnused;
    }
  }
  pick.decision = decide(len, used, itemsize, bandwidth, *speeds, cfg.zstd_on);
  // Without a bandwidth figure the cost model always compresses; bytes that no codec
  // shrinks would be compressed, decoded and copied for nothing.
  if (!(bandwidth > 0) && !std::isnan(bandwidth) && saves_nothing(used)) pick.decision.codec = CodecChoice::Raw;
  return pick;
}

Bytes write_container(const Decision& d, ByteView payload, const ChunkOptions& chunks) {
  switch (d.codec) {
    case CodecChoice::Raw: return raw(payload);
    case CodecChoice::Lz4: return compress_parallel(payload, chunks);
    case CodecChoice::Lz4Shuffle: return compress_shuffled(payload, d.itemsize, false, chunks);
    case CodecChoice::Zstd: return compress_zstd(payload, chunks);
    case CodecChoice::ZstdShuffle: return compress_shuffled(payload, d.itemsize, true, chunks);
  }
  // Reached only by a value outside the enumeration; the bytes then go out uncompressed.
  return raw(payload);
}

}  // namespace molvex::compression
