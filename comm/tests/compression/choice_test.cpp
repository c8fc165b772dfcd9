/*
 * Checks how a payload gets its codec, from the pure decision up to finished containers. Tables
 * first pin the decision rule, the random sequence and the sampling probability on their own. The
 * fixture tests then run whole compressions with fixed speeds and a private roll, where a budget
 * of 0 or 1 settles whether the payload is sampled or the caller's estimates decide, and decode
 * the results again. The last tests cover calibration, reading the codec back from a container,
 * and the shared process-wide state under several threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <atomic>
#include <limits>
#include <thread>

#include "comm/compression/compression.hpp"
#include "compression/test_util.hpp"

namespace molvex::compression {
namespace {

using namespace testing;
using std::nullopt;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinity times a length of 0 is NaN, which is how the empty-payload row gets an LZ4 send time
// that is not a number while zstd's stays 0.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(CodecChoiceTest, LabelsAndOrder) {
  const std::pair<CodecChoice, const char*> cases[] = {
      {CodecChoice::Raw, "raw"}, {CodecChoice::Lz4, "lz4"}, {CodecChoice::Lz4Shuffle, "lz4+shuffle"},
      {CodecChoice::Zstd, "zstd"}, {CodecChoice::ZstdShuffle, "zstd+shuffle"}};
  // The array index doubles as the expected enumerator value, from Raw at 0 to ZstdShuffle at 4,
  // so the rows must stay in enum order and number kCodecCount.
  for (size_t i = 0; i < kCodecCount; ++i) {
    EXPECT_EQ(static_cast<size_t>(cases[i].first), i);
    EXPECT_EQ(codec_label(cases[i].first), cases[i].second);
  }
}

TEST(Decide, Table) {
  const CodecSpeeds fast{1e9, 1e9, 1e9, 1e9};
  // The zeros belong to codecs that are no candidates in the rows using this: those rows switch
  // zstd off and give no shuffle estimates.
  const CodecSpeeds lz4_only{1e9, 0, 0, 0};
  struct Case {
    const char* name;
    uint64_t len;
    // Compressed size over original size, in the order shuffled LZ4, shuffled zstd, plain LZ4,
    // plain zstd. The shuffled two may be absent.
    RatioEstimates est;
    uint8_t itemsize;
    double bandwidth;
    CodecSpeeds speeds;
    bool zstd_on;
    CodecChoice want;
  };
  // Without bandwidth the shuffle limit is 0.97 * 0.5 = 0.485, so 0.485 passes and 0.486 does not.
  // With 1000000 bytes at 1e8, raw takes 0.01 and a codec has to stay below 0.0098, which a ratio
  // of 0.98 cannot do. In the slow zstd row, compressing alone takes 1000000 / 1e6 = 1, a hundred
  // times the raw send.
  const Case cases[] = {
      // Without a bandwidth figure: LZ4, with the shuffle only when it is 3% better.
      {"bw 0, shuffle 0.485", 1000, {0.485, 0.1, 0.5, 0.1}, 4, 0, fast, true, CodecChoice::Lz4Shuffle},
      {"bw 0, shuffle 0.486", 1000, {0.486, 0.1, 0.5, 0.1}, 4, 0, fast, true, CodecChoice::Lz4},
      {"bw 0, shuffle absent", 1000, {nullopt, nullopt, 0.5, 0.01}, 4, 0, fast, true, CodecChoice::Lz4},
      {"bw negative never raw or zstd", 1000, {nullopt, nullopt, 5.0, 0.01}, 1, -1, fast, true, CodecChoice::Lz4},
      // With a bandwidth: a codec must save 2% of the raw send time.
      {"all ratios 1.0", 1000000, {1.0, 1.0, 1.0, 1.0}, 4, 1e8, fast, true, CodecChoice::Raw},
      {"lz4 0.5 beats raw", 1000000, {nullopt, nullopt, 0.5, 0.9}, 1, 1e8, lz4_only, false, CodecChoice::Lz4},
      {"lz4 0.98 loses to raw", 1000000, {nullopt, nullopt, 0.98, 0.9}, 1, 1e8, lz4_only, false, CodecChoice::Raw},
      {"equal send times keep lz4", 1000000, {nullopt, nullopt, 0.5, 0.5}, 1, 1e8, fast, true, CodecChoice::Lz4},
      {"zstd strictly cheaper", 1000000, {nullopt, nullopt, 0.5, 0.4}, 1, 1e8, fast, true, CodecChoice::Zstd},
      {"zstd off", 1000000, {nullopt, nullopt, 0.5, 0.1}, 1, 1e8, fast, false, CodecChoice::Lz4},
      {"zstd off, shuffled zstd too", 1000000, {0.45, 0.1, 0.5, 0.1}, 4, 1e8, fast, false, CodecChoice::Lz4Shuffle},
      {"zstd+shuffle cheapest", 1000000, {0.45, 0.2, 0.5, 0.3}, 4, 1e8, fast, true, CodecChoice::ZstdShuffle},
      {"slow zstd loses", 1000000, {nullopt, nullopt, 0.5, 0.3}, 1, 1e8, {1e9, 1e6, 1e9, 1e6}, true, CodecChoice::Lz4},
      // Not-a-number send times never win and never stop the choice.
      {"nan bandwidth", 1000, {0.4, 0.4, 0.5, 0.5}, 4, kNaN, fast, true, CodecChoice::Lz4},
      {"infinite ratio, empty payload", 0, {nullopt, nullopt, kInf, 0.5}, 1, 1e8, fast, true, CodecChoice::Zstd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decision d = decide(c.len, c.est, c.itemsize, c.bandwidth, c.speeds, c.zstd_on);
    EXPECT_EQ(codec_label(d.codec), codec_label(c.want));
    // The item size is handed through unchanged, also when the chosen codec does not shuffle.
    EXPECT_EQ(d.itemsize, c.itemsize);
  }
}

TEST(DriftRollTest, IsTheSplitMixSequenceFromSeedZero) {
  DriftRoll roll;
  const double want[] = {0.883311, 0.431528, 0.026434, 0.970882};
  for (double w : want) EXPECT_NEAR(roll.next(), w, 1e-6);
  // peek shows the step the next draw will use without taking it: after four draws that is the
  // fifth multiple of kGamma.
  EXPECT_EQ(roll.peek(), DriftRoll::kGamma * 5);
}

TEST(TestProbability, Table) {
  struct Case {
    size_t len;
    bool shuffled;
    double budget;
    double want;
  };
  // The wanted value is budget * len / (2 * chunk), with 4 in place of 2 when shuffled, capped at
  // 1. One chunk gives 0.02 / 2 = 0.01, and 100 chunks reach 1.0 exactly. A payload shorter than a
  // chunk counts as a whole one, but an empty one gets 0.
  const Case cases[] = {
      {0, false, 0.02, 0.0},          {1, false, 0.02, 0.01},       {131072, false, 0.02, 0.01},
      {131072, true, 0.02, 0.005},    {262144, false, 0.02, 0.02},  {13107200, false, 0.02, 1.0},
      {13107199, false, 0.02, 0.02 * 13107199 / (2.0 * 131072)}, {26214400, true, 0.02, 1.0},
      {1 << 30, true, 0.02, 1.0},     {1 << 20, false, 0.0, 0.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(test_probability(c.len, 131072, c.budget, c.shuffled), c.want) << c.len;
}

// Each test gets a fresh fixture, so its roll starts from the same state and the draws repeat from
// run to run. Equal speeds for all codecs leave the ratios to decide between them.
class CompressBuffer : public ::testing::Test {
 protected:
  CompressPool pool{4};
  DriftRoll roll;
  CodecSpeeds speeds{1e9, 1e9, 1e9, 1e9};
  // The config points at the fixture's pool, speeds and roll, so calls within one test advance the
  // same roll.
  CompressConfig config(double budget, bool zstd_on = true, bool shuffle_on = true) {
    return CompressConfig{ChunkOptions{4096, 3, &pool}, zstd_on, shuffle_on, budget, &speeds, &roll};
  }
  static RatioEstimates all(double r) { return {r, r, r, r}; }
};

TEST_F(CompressBuffer, ForcedRawDrawsNothing) {
  auto p = sample_payload(10000);
  uint64_t before = roll.peek();
  Compressed c = compress_buffer(p, true, 4, all(0.5), 0, config(1.0));
  EXPECT_EQ(container_codec(c.container), CodecChoice::Raw);
  EXPECT_FALSE(c.measured);
  // Even at budget 1 the forced path must leave the roll alone, or raw sends would shift the
  // sampling of later payloads.
  EXPECT_EQ(roll.peek(), before);
  EXPECT_EQ(decompress(c.container, kAnySize).value(), p);
}

TEST_F(CompressBuffer, WithoutBandwidthPlainBytesGoToLz4) {
  for (size_t len : {size_t{0}, size_t{5}, size_t{4096}, size_t{50000}}) {
    auto p = sample_payload(len);
    uint64_t before = roll.peek();
    Compressed c = compress_buffer(p, false, 1, all(0.5), 0, config(0.02));
    // The draw happens for the empty payload too, although its probability is 0, so the sequence
    // depends on the number of calls and not on their sizes.
    EXPECT_EQ(roll.peek(), before + DriftRoll::kGamma);  // one draw per call
    EXPECT_EQ(container_codec(c.container), CodecChoice::Lz4);
    EXPECT_EQ(decompress(c.container, kAnySize).value(), p);
    if (len == 0) {
      // Four bytes of length 0, then the single zero token of an empty LZ4 block.
      EXPECT_EQ(c.container, Bytes({0, 0, 0, 0, 0}));
      EXPECT_FALSE(c.measured);  // an empty payload is never tested
    }
  }
}

TEST_F(CompressBuffer, SampleTestMeasuresAndDecides) {
  // Budget 1 and a payload of 4 chunks: p = 1, so the test always runs.
  // Bytes that compress well only once shuffled choose the shuffle.
  Bytes p(4 * 4096, 0);
  for (size_t i = 0; i < p.size() / 4; ++i) {
    // The product is cut to 32 bits and shifted, leaving 12 scattered bits in the two low bytes,
    // while the OR fixes the two high bytes at 0x80 and 0x3F. Plain LZ4 finds few repeats in such
    // items, but the shuffle gathers the constant bytes into long runs.
    uint32_t v = static_cast<uint32_t>(i * 2654435761u) >> 20 | 0x3F800000;
    std::memcpy(p.data() + 4 * i, &v, 4);
  }
  Compressed c = compress_buffer(p, false, 4, all(0.5), 0, config(1.0));
  ASSERT_TRUE(c.measured);
  ASSERT_TRUE(c.measured->lz4_shuffle && c.measured->zstd_shuffle);
  EXPECT_LE(*c.measured->lz4_shuffle, 0.97 * c.measured->lz4);
  EXPECT_EQ(container_codec(c.container), CodecChoice::Lz4Shuffle);
  EXPECT_EQ(decompress(c.container, kAnySize).value(), p);

  // Item sizes without a shuffle: measured, but no shuffle estimates.
  for (auto [len, s] : {std::pair{size_t{4 * 4096 + 1}, uint8_t{2}}, {size_t{4 * 4096}, uint8_t{16}},
                        {size_t{4 * 4096}, uint8_t{3}}}) {
    // A uint8_t would be printed as a character, hence the cast.
    SCOPED_TRACE(int(s));
    Compressed d = compress_buffer(sample_payload(len), false, s, all(0.5), 0, config(1.0));
    ASSERT_TRUE(d.measured);
    EXPECT_FALSE(d.measured->lz4_shuffle);
    EXPECT_FALSE(d.measured->zstd_shuffle);
    EXPECT_NE(container_codec(d.container), CodecChoice::Lz4Shuffle);
  }
}

TEST_F(CompressBuffer, CallerEstimatesDecideWhenNotTested) {
  auto p = sample_payload(8000);
  RatioEstimates shuffle_wins{0.1, 0.1, 0.5, 0.5};
  // Budget 0 makes the sampling probability 0, so the estimates passed in are the only input to
  // the choice.
  Compressed c = compress_buffer(p, false, 4, shuffle_wins, 0, config(0.0));
  EXPECT_FALSE(c.measured);
  EXPECT_EQ(container_codec(c.container), CodecChoice::Lz4Shuffle);
  EXPECT_EQ(decompress(c.container, kAnySize).value(), p);
  // Item size 3 cannot shuffle: the caller's shuffle estimates are ignored.
  Compressed d = compress_buffer(p, false, 3, shuffle_wins, 0, config(0.0));
  EXPECT_EQ(container_codec(d.container), CodecChoice::Lz4);
  // Shuffle switched off: the same.
  Compressed e = compress_buffer(p, false, 4, shuffle_wins, 0, config(0.0, true, false));
  EXPECT_EQ(container_codec(e.container), CodecChoice::Lz4);
}

TEST_F(CompressBuffer, WithoutBandwidthBytesNoCodecShrinksGoRaw) {
  Bytes noise(4 * 4096, 0);
  // Xorshift state, which must not start at 0 because it would then stay 0 and the noise would be
  // all zeros.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  struct Case {
    const char* name;
    RatioEstimates est;
    double budget;  // 1: a payload of 4 chunks is always sample-tested; 0: never
    bool head_only;
    CodecChoice want;
  };
  // A gain of 2% means a ratio of at most 0.98, so 0.981 still goes raw. One good estimate is
  // enough for compression even though the bytes are noise, because at budget 0 nothing checks it.
  // In the cold row the measured ratios replace the estimates of 0.5 and turn the choice to raw.
  const Case cases[] = {
      {"estimates show no gain", all(1.0), 0.0, false, CodecChoice::Raw},
      {"just under 2% gain", all(0.981), 0.0, false, CodecChoice::Raw},
      {"one codec gains", {0.5, 0.99, 0.99, 0.99}, 0.0, false, CodecChoice::Lz4Shuffle},
      {"cold estimates, the sample shows no gain", all(0.5), 1.0, false, CodecChoice::Raw},
      {"head alone", all(1.0), 0.0, true, CodecChoice::Raw},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config(c.budget);
    cfg.raw_head_only = c.head_only;
    Compressed out = compress_buffer(noise, false, 4, c.est, 0, cfg);
    EXPECT_EQ(container_codec(out.container), c.want);
    // Holds because four chunks at item size 4 give a probability of exactly 1 at budget 1 and 0
    // at budget 0.
    EXPECT_EQ(out.measured.has_value(), c.budget > 0);
    EXPECT_EQ(out.payload_follows, c.head_only);
    Bytes whole = out.container;
    // Here the container is the raw head alone and the payload bytes have to be placed behind it,
    // which the test does before decoding.
    if (out.payload_follows) {
      EXPECT_EQ(out.container, raw_head(noise));
      whole.insert(whole.end(), noise.begin(), noise.end());
    }
    auto back = decompress(whole, kAnySize);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value(), noise);
  }
}

TEST_F(CompressBuffer, EveryChoiceRoundTrips) {
  // 12296 bytes are 1537 items of 8, so the shuffle is allowed, and the last of the four chunks is
  // only 8 bytes long.
  auto p = sample_payload(3 * 4096 + 8, 21);
  struct Case {
    RatioEstimates est;
    double bandwidth;
    bool zstd_on;
    CodecChoice want;
  };
  // The estimates are made up to steer the choice and need not match the payload. The last two
  // rows differ only in the zstd switch: without it both zstd ratios drop out, and plain LZ4 at
  // 0.5 beats shuffled LZ4 at 0.9.
  const Case cases[] = {
      {{1.0, 1.0, 1.0, 1.0}, 1e8, true, CodecChoice::Raw},
      {{nullopt, nullopt, 0.5, 0.9}, 1e8, true, CodecChoice::Lz4},
      {{0.3, 0.9, 0.5, 0.9}, 1e8, true, CodecChoice::Lz4Shuffle},
      {{0.9, 0.9, 0.5, 0.2}, 1e8, true, CodecChoice::Zstd},
      {{0.9, 0.1, 0.5, 0.2}, 1e8, true, CodecChoice::ZstdShuffle},
      {{0.9, 0.1, 0.5, 0.2}, 1e8, false, CodecChoice::Lz4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(codec_label(c.want));
    Compressed out = compress_buffer(p, false, 8, c.est, c.bandwidth, config(0.0, c.zstd_on));
    EXPECT_EQ(container_codec(out.container), c.want);
    auto back = decompress(out.container, kAnySize);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value(), p);
  }
}

TEST(Calibration, SampleAndPinnedSpeed) {
  Bytes s = calibration_sample();
  ASSERT_EQ(s.size(), 8000000u);
  auto float_at = [&](size_t i) {
    float f;
    std::memcpy(&f, s.data() + 4 * i, 4);
    return f;
  };
  EXPECT_EQ(float_at(0), 280.0f);
  // The last of 2000000 floats. The exact comparison needs the same single-precision arithmetic as
  // the sample; computing in double could differ in the last bits.
  EXPECT_EQ(float_at(1999999), std::sin(1999999.0f * 0.001f) * 5.0f + 280.0f);
  CompressPool pool(2);
  // The second argument comes back unchanged as the LZ4 speed. The other three depend on the
  // machine, so they are only checked to be positive.
  CodecSpeeds sp = measure_codec_speeds(ChunkOptions{131072, 3, &pool}, 12345.0);
  EXPECT_EQ(sp.lz4, 12345.0);
  EXPECT_GT(sp.zstd, 0);
  EXPECT_GT(sp.lz4_shuffle, 0);
  EXPECT_GT(sp.zstd_shuffle, 0);
}

TEST(ContainerCodec, FromTheTag) {
  auto p = sample_payload(100);
  CompressPool pool(2);
  ChunkOptions opt{4096, 3, &pool};
  EXPECT_EQ(container_codec(raw(p)), CodecChoice::Raw);
  // LZ4 output carries no tag, so a container without a known tag counts as LZ4.
  EXPECT_EQ(container_codec(compress_parallel(p, opt)), CodecChoice::Lz4);
  EXPECT_EQ(container_codec(compress_zstd(p, opt)), CodecChoice::Zstd);
  // Both shuffled forms share one tag; the mode byte behind it tells LZ4 from zstd.
  EXPECT_EQ(container_codec(compress_shuffled(p, 4, false, opt)), CodecChoice::Lz4Shuffle);
  EXPECT_EQ(container_codec(compress_shuffled(p, 4, true, opt)), CodecChoice::ZstdShuffle);
}

}  // namespace
}  // namespace molvex::compression

namespace molvex::compression {
namespace {

// Many callers at once on the process-wide pool, the first of them racing
// to build the pool and run the calibration: every payload must come back.
TEST(ProcessWide, ConcurrentCallersAllRoundTrip) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      for (int round = 0; round < 4; ++round) {
        // Length and seed differ for each thread and round, so a result mixed up between callers
        // would show. The lengths are multiples of 8, which keeps the shuffle open to the item
        // sizes 2, 4 and 8.
        auto p = testing::sample_payload(size_t(300000 + 4096 * t + round * 8), uint32_t(t * 10 + round));
        double bandwidth = (t % 2) ? 1e8 : 0;
        Compressed c = compress_buffer(p, false, uint8_t(1u << (t % 4)), RatioEstimates::cold(), bandwidth);
        auto back = decompress(c.container, kAnySize);
        // The ok check comes first so that value is not read from a failed result. Threads only
        // count failures, and the main thread asserts after joining them.
        if (!back.ok() || back.value() != p) bad++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  const CodecSpeeds& s = calibrated_ccs();
  EXPECT_GT(s.lz4, 0);
  EXPECT_GT(s.zstd_shuffle, 0);
}

}  // namespace
}  // namespace molvex::compression
