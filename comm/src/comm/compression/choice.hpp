// Choosing a codec per payload: sampled compression ratios, the once-per-
// process codec speed calibration, and the cost model that weighs the time to
// compress against the time to move the bytes to their destination.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "comm/compression/container.hpp"
#include "comm/compression/settings.hpp"

namespace molvex::compression {

// The index orders the callers' per-codec counters.
enum class CodecChoice : uint8_t { Raw = 0, Lz4 = 1, Lz4Shuffle = 2, Zstd = 3, ZstdShuffle = 4 };
inline constexpr size_t kCodecCount = 5;
std::string_view codec_label(CodecChoice c);  // "raw", "lz4", "lz4+shuffle", "zstd", "zstd+shuffle"

// The codec a container was actually written with (a Zstandard choice may
// have fallen back to LZ4).
CodecChoice container_codec(ByteView container);

// Compressed size over uncompressed size; smaller is better.
struct RatioEstimates {
  std::optional<double> lz4_shuffle;
  std::optional<double> zstd_shuffle;
  double lz4 = 0;
  double zstd = 0;

  // One ratio in all four fields: for callers without measurements.
  static RatioEstimates cold(double ratio);
  static RatioEstimates cold();  // the process's configured cold ratio
  friend bool operator==(const RatioEstimates&, const RatioEstimates&) = default;
};

// Bytes of input per second.
struct CodecSpeeds {
  double lz4 = 0;
  double zstd = 0;
  double lz4_shuffle = 0;
  double zstd_shuffle = 0;
};

// The process-wide draw generator: a SplitMix64 sequence shared by every
// caller, advanced by one atomic addition per draw.
class DriftRoll {
 public:
  static constexpr uint64_t kGamma = 0x9E3779B97F4A7C15ull;
  // A draw in [0, 1) from the counter value taken before the addition.
  static double unit(uint64_t z);
  double next() { return unit(state_.fetch_add(kGamma, std::memory_order_relaxed)); }
  uint64_t peek() const { return state_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> state_{kGamma};
};
DriftRoll& drift_roll();

struct Decision {
  CodecChoice codec;
  uint8_t itemsize;
  friend bool operator==(const Decision&, const Decision&) = default;
};

// The cost model. With bandwidth <= 0 only LZ4 (with or without the shuffle)
// is chosen; otherwise the cheapest candidate, or Raw unless it saves 2%.
Decision decide(uint64_t len, const RatioEstimates& est, uint8_t itemsize, double bandwidth);
Decision decide(uint64_t len, const RatioEstimates& est, uint8_t itemsize, double bandwidth,
                const CodecSpeeds& speeds, bool zstd_on);

// The 8000000-byte calibration sample (2000000 little-endian floats).
Bytes calibration_sample();
// Times each codec three times on the sample; `pinned_lz4` replaces the LZ4
// measurement (its runs still happen).
CodecSpeeds measure_codec_speeds(const ChunkOptions& opt, std::optional<double> pinned_lz4);
// The speeds of this process, measured at the first call (MOLVEX_COMPRESS_BPS
// pins the LZ4 speed). Concurrent first callers wait for the one measurement.
const CodecSpeeds& calibrated_ccs();
// Starts the calibration as a job of the calling thread's blocking pool (see
// BlockingPool::current) so that no later caller of compress_buffer has to wait for it;
// does nothing if it is already under way, or on a thread of no pool.
void prepare_calibration_in_background();

// What compress_buffer made: the container and, when the sample test ran,
// the freshly measured estimates.
struct Compressed {
  Bytes container;
  std::optional<RatioEstimates> measured;
  // Set when the caller let the payload follow a raw container's head: `container` then
  // holds only the head, and the container is that head followed by the payload.
  bool payload_follows = false;
};

// Every ratio at 0.98 or above: no codec saves 2% of the bytes.
bool saves_nothing(const RatioEstimates& est);

// Everything compress_buffer reads: of() gives a node's settings on the process pool, with
// the calibrated speeds (taken on first use) and the process-wide draw generator; process()
// the same from the process's settings.
struct CompressConfig {
  ChunkOptions chunks;
  bool zstd_on = true;
  bool shuffle_on = true;
  double budget = 0.02;
  const CodecSpeeds* speeds = nullptr;  // nullptr: calibrated_ccs()
  DriftRoll* roll = nullptr;            // nullptr: drift_roll()
  // A raw container is returned as its head alone (Compressed::payload_follows), for
  // callers that write the payload from where it lies instead of copying it.
  bool raw_head_only = false;

  static CompressConfig of(const CompressionSettings& settings);
  static CompressConfig process();
};

// Turns one payload into one container. A caller with a bandwidth waits for
// the calibration on the first call of the process; one without starts it in
// the background and does not wait. `itemsize` is the element size of the
// typed array the payload holds (1 for plain bytes); `bandwidth` is the
// destination's bytes per second (0 or less when unknown). Without a bandwidth, a
// payload whose estimates show that no codec saves 2% goes out raw. Never fails.
Compressed compress_buffer(ByteView payload, bool force_raw, uint8_t itemsize,
                           const RatioEstimates& est, double bandwidth);
Compressed compress_buffer(ByteView payload, bool force_raw, uint8_t itemsize,
                           const RatioEstimates& est, double bandwidth, const CompressConfig& cfg);

// `n` bytes of a payload from offset `at`, for a payload that need not lie in one piece.
using PayloadReader = std::function<ByteView(size_t at, size_t n)>;

// The codec compress_buffer picks (force-raw aside) for a payload of `len` bytes, read only
// through `read` for the sample test, with the same draw; and the estimates it measured.
struct CodecPick {
  Decision decision{CodecChoice::Raw, 1};
  std::optional<RatioEstimates> measured;
};
CodecPick choose_codec(uint64_t len, const PayloadReader& read, uint8_t itemsize, const RatioEstimates& est,
                       double bandwidth, const CompressConfig& cfg);
// The container of `payload` written with the codec `d` names.
Bytes write_container(const Decision& d, ByteView payload, const ChunkOptions& chunks);

// The bytes one sample test of a `len`-byte payload compresses: the sample (at most one
// chunk) once per codec tried, four codecs when the shuffle applies, two otherwise.
uint64_t sample_test_bytes(size_t len, size_t chunk, uint8_t itemsize, bool shuffle_on);

// The sample-test probability for a payload of `len` bytes (c = 4 codecs
// with the shuffle, 2 without).
double test_probability(size_t len, size_t chunk, double budget, bool shuffle_applies);

}  // namespace molvex::compression
