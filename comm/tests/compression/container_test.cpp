#include <gtest/gtest.h>

#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "comm/compression/compression.hpp"
#include "compression/test_util.hpp"

namespace molvex::compression {
namespace {

using namespace testing;

const molvex::wire::Bytes kRawTagBytes = from_hex("4D4F4C5645585F5241575F5633000000");
const molvex::wire::Bytes kZstdTagBytes = from_hex("4D4F4C5645585F5A5354445F56310000");
const molvex::wire::Bytes kShufTagBytes = from_hex("4D4F4C5645585F534855465F56310000");

CompressPool& test_pool() {
  static CompressPool pool(4);
  return pool;
}

ChunkOptions small_chunks(size_t k) { return ChunkOptions{k, 3, &test_pool()}; }

TEST(ContainerTags, AreTheSixteenBytesOfEachName) {
  EXPECT_EQ(molvex::wire::Bytes(kRawTag.begin(), kRawTag.end()), kRawTagBytes);
  EXPECT_EQ(molvex::wire::Bytes(kZstdTag.begin(), kZstdTag.end()), kZstdTagBytes);
  EXPECT_EQ(molvex::wire::Bytes(kShufTag.begin(), kShufTag.end()), kShufTagBytes);
}

// Byte-exact writer output for each form, and the same bytes decoding back.
TEST(ContainerGolden, WritersProduceTheseBytes) {
  struct Case {
    const char* name;
    molvex::wire::Bytes written;
    std::string hex;
    molvex::wire::Bytes payload;
  };
  auto abc = bytes_of("abc");
  molvex::wire::Bytes eight = {0, 1, 2, 3, 4, 5, 6, 7};
  auto ten = bytes_of("abcdefghij");
  const Case cases[] = {
      {"raw abc", raw(abc), "4D4F4C5645585F5241575F5633000000 0300000000000000 C2412435 616263", abc},
      {"raw empty", raw({}), "4D4F4C5645585F5241575F5633000000 0000000000000000 00000000", {}},
      {"lz4 single", compress_parallel(abc, small_chunks(4)), "03000000 30 616263", abc},
      {"lz4 empty", compress_parallel({}, small_chunks(4)), "00000000 00", {}},
      {"lz4 chunked", compress_parallel(ten, small_chunks(4)),
       "03000000 09000000 04000000 40 61626364 09000000 04000000 40 65666768 07000000 02000000 20 696A",
       ten},
      {"shuf lz4", compress_shuffled(eight, 4, false, small_chunks(64)),
       "4D4F4C5645585F534855465F56310000 00 04 08000000 80 0004010502060307", eight},
      {"zstd empty", compress_zstd({}, small_chunks(64)), "4D4F4C5645585F5A5354445F56310000 00000000", {}},
      {"zstd abc", compress_zstd(abc, small_chunks(64)),
       "4D4F4C5645585F5A5354445F56310000 01000000 10000000 03000000 28B52FFD 2003 1900 00 616263", abc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(c.written), to_hex(from_hex(c.hex)));
    auto back = decompress(from_hex(c.hex), kAnySize, test_pool());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value(), c.payload);
  }
}

TEST(ContainerGolden, HandMadeFormsDecode) {
  struct Case {
    const char* name;
    std::string hex;
    std::string payload;
  };
  const Case cases[] = {
      {"empty input", "", ""},
      {"raw zero length", "4D4F4C5645585F5241575F5633000000 0000000000000000 00000000", ""},
      {"zstd count 0", "4D4F4C5645585F5A5354445F56310000 00000000", ""},
      {"lz4 chunked, bytes behind the last record ignored",
       "02000000 08000000 03000000 30616263 06000000 01000000 1064 FFFF", "abcd"},
      {"zstd list, bytes behind the last record ignored",
       "4D4F4C5645585F5A5354445F56310000 01000000 10000000 03000000 28B52FFD20031900006162 63 EEEE",
       "abc"},
      // Item sizes 0 and 1 give the body back as it is; a mode other than 1 means LZ4.
      {"shuf itemsize 1", "4D4F4C5645585F534855465F56310000 00 01 03000000 30 616263", "abc"},
      {"shuf itemsize 0", "4D4F4C5645585F534855465F56310000 00 00 03000000 30 616263", "abc"},
      {"shuf mode 7 is lz4", "4D4F4C5645585F534855465F56310000 07 01 03000000 30 616263", "abc"},
      {"shuf mode 1 is zstd",
       "4D4F4C5645585F534855465F56310000 01 01 01000000 10000000 03000000 28B52FFD2003190000616263",
       "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decompress(from_hex(c.hex), kAnySize, test_pool());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), bytes_of(c.payload));
  }
}

TEST(ContainerGolden, TagLookalikesAreUntagged) {
  // A RAW tag whose padding is "X", and 15 bytes that begin like the RAW
  // tag: neither is recognised, so both are read as LZ4 data, whose chunk
  // count ("MOLV") is far too large.
  const molvex::wire::Bytes cases[] = {
      cat({bytes_of("MOLVEX_RAW_V3XXX"), from_hex("0000000000000000 00000000")}),
      from_hex("4D4F4C5645585F5241575F56330000"),
  };
  for (const auto& data : cases) {
    auto r = decompress(data, kAnySize, test_pool());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().detail, "invalid chunk count: 1447841613");
  }
}

// Every decoding failure, with the text the caller sees.
TEST(ContainerErrors, EachFailureHasItsText) {
  auto abc_frame = from_hex("28B52FFD2003190000616263");
  struct Case {
    const char* name;
    molvex::wire::Bytes data;
    std::string text;
  };
  const Case cases[] = {
      {"raw tag only", kRawTagBytes, "raw data too short"},
      {"raw 27 bytes", cat({kRawTagBytes, from_hex("0000000000000000 000000")}), "raw data too short"},
      {"raw one byte behind", cat({kRawTagBytes, from_hex("0000000000000000 00000000 00")}), "raw data truncated"},
      {"raw payload missing", cat({kRawTagBytes, from_hex("0500000000000000 00000000 0102")}), "raw data truncated"},
      {"raw huge length", cat({kRawTagBytes, from_hex("FFFFFFFFFFFFFFFF 00000000")}), "raw data truncated"},
      {"raw checksum", cat({kRawTagBytes, from_hex("0300000000000000 C2412436 616263")}), "raw checksum mismatch"},
      {"shuf tag only", kShufTagBytes, "shuffled data too short"},
      {"shuf 17 bytes", cat({kShufTagBytes, from_hex("00")}), "shuffled data too short"},
      {"shuf 6 bytes at item size 4",
       cat({kShufTagBytes, from_hex("00 04 06000000 60 010203040506")}),
       "shuffled payload not a multiple of itemsize"},
      {"shuf body error returned unchanged", cat({kShufTagBytes, from_hex("01 04 0000")}), "zstd data too short"},
      {"zstd tag only", kZstdTagBytes, "zstd data too short"},
      {"zstd 3 bytes", cat({kZstdTagBytes, from_hex("000000")}), "zstd data too short"},
      {"zstd count 100001", cat({kZstdTagBytes, le32(100001)}), "invalid zstd chunk count: 100001"},
      {"zstd record length cut", cat({kZstdTagBytes, le32(1), from_hex("0400")}), "unexpected end of zstd data"},
      {"zstd second record missing", cat({kZstdTagBytes, le32(2), le32(16), le32(3), abc_frame}),
       "unexpected end of zstd data"},
      {"zstd record below 4", cat({kZstdTagBytes, le32(1), le32(3), from_hex("030000")}), "zstd chunk extends past end"},
      {"zstd record past end", cat({kZstdTagBytes, le32(1), le32(17), le32(3), abc_frame}), "zstd chunk extends past end"},
      {"zstd bad frame", cat({kZstdTagBytes, le32(1), le32(36), le32(3), bytes_of("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx")}), "zstd: Unknown frame descriptor"},
      {"zstd frame cut short", cat({kZstdTagBytes, le32(1), le32(8), le32(3), bytes_of("xxxx")}), "zstd: Src size is incorrect"},
      {"zstd frame larger than U", cat({kZstdTagBytes, le32(1), le32(16), le32(2), abc_frame}),
       "zstd: Destination buffer is too small"},
      {"zstd frame shorter than U", cat({kZstdTagBytes, le32(1), le32(16), le32(4), abc_frame}),
       "zstd chunk length mismatch"},
      {"zstd empty frame with U", cat({kZstdTagBytes, le32(1), le32(4), le32(3)}), "zstd chunk length mismatch"},
      {"untagged 3 bytes", from_hex("010203"), "data too short"},
      {"untagged count 0", from_hex("00000000"), "invalid chunk count: 0"},
      {"untagged count 10001", cat({le32(10001), from_hex("0000")}), "invalid chunk count: 10001"},
      {"lz4 record length cut", cat({le32(2), le32(8), le32(3), from_hex("30616263"), from_hex("0000")}),
       "unexpected end of data"},
      {"lz4 record past end", cat({le32(1), le32(100), le32(3), from_hex("30616263")}), "chunk extends past end"},
      {"lz4 record below 4", cat({le32(1), le32(2), from_hex("0300")}), "chunk missing size header"},
      // The block decodes to 3 bytes where 4 are declared: a short decode is
      // a failure, never a payload with a zero-filled tail.
      {"lz4 chunk shorter than U", cat({le32(1), le32(8), le32(4), from_hex("30616263")}),
       "lz4 chunk length mismatch"},
      {"lz4 chunk claiming more than its block can hold", cat({le32(1), le32(8), le32(0xFFFFFFFF), from_hex("30616263")}),
       "lz4 chunk length mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decompress(c.data, kAnySize, test_pool());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, DecompressError::Kind::InvalidData);
    EXPECT_EQ(r.error().detail, c.text);
    EXPECT_EQ(r.error().message(), "invalid compressed data: " + c.text);
  }
}

// Every form at the caller's limit decodes; one byte below it, the same
// container fails for its length, whatever the form.
TEST(ContainerLimit, ExactlyAtTheLimitPassesOneOverFails) {
  auto p = sample_payload(1000, 11);
  struct Case {
    const char* name;
    Bytes container;
    size_t size;
  };
  const Case cases[] = {
      {"raw", raw(p), p.size()},
      {"lz4 single", compress_parallel(p, small_chunks(4096)), p.size()},
      {"lz4 chunked", compress_parallel(p, small_chunks(128)), p.size()},
      {"zstd", compress_zstd(p, small_chunks(128)), p.size()},
      {"shuf lz4", compress_shuffled(p, 4, false, small_chunks(128)), p.size()},
      {"shuf zstd", compress_shuffled(p, 8, true, small_chunks(4096)), p.size()},
      {"lz4 one byte", compress_parallel(bytes_of("x"), small_chunks(4096)), 1},
      {"lz4 empty", compress_parallel({}, small_chunks(4096)), 0},
      {"raw empty", raw({}), 0},
      {"zstd empty", compress_zstd({}, small_chunks(4096)), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto at = decompress(c.container, c.size, test_pool());
    ASSERT_TRUE(at.ok()) << at.error().message();
    EXPECT_EQ(at.value().size(), c.size);
    if (c.size == 0) continue;
    auto over = decompress(c.container, c.size - 1, test_pool());
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), "invalid compressed data: decoded size of " + std::to_string(c.size) +
                                          " bytes exceeds the limit of " + std::to_string(c.size - 1) + " bytes");
  }
}

// The limit counts the sum of the declared chunk lengths: chunks that each
// fit do not pass together.
TEST(ContainerLimit, SumOfDeclaredChunksCounts) {
  auto abc_frame = from_hex("28B52FFD2003190000616263");
  Bytes two_zstd = cat({kZstdTagBytes, le32(2), le32(16), le32(3), abc_frame, le32(16), le32(3), abc_frame});
  Bytes two_lz4 = cat({le32(2), le32(8), le32(3), from_hex("30616263"), le32(8), le32(3), from_hex("30616263")});
  for (const Bytes& c : {two_zstd, two_lz4}) {
    ASSERT_TRUE(decompress(c, 6, test_pool()).ok());
    auto r = decompress(c, 5, test_pool());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().detail, "decoded size of 6 bytes exceeds the limit of 5 bytes");
  }
}

TEST(ContainerErrors, MalformedLz4BlockIsTheCodecsError) {
  // A token announcing 15+ literals with no length byte behind it.
  auto r = decompress(cat({le32(1), le32(5), le32(3), from_hex("F0")}), kAnySize, test_pool());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DecompressError::Kind::Lz4);
  EXPECT_TRUE(r.error().message().starts_with("LZ4 decompression failed: ")) << r.error().message();
}

TEST(ContainerErrors, ShortSingleBlockIsNotAccepted) {
  // A single form whose block holds 3 bytes but declares 5 is not a payload
  // of 5 bytes; it is then read as a chunked form and fails there.
  auto r = decompress(from_hex("05000000 30 616263"), kAnySize, test_pool());
  ASSERT_FALSE(r.ok());
}

TEST(ContainerErrors, DeclaredSizesDoNotReserveMemory) {
  // 100000 zstd records each declaring 4 GiB - 1 from empty frames: the
  // decoder must fail on the first length check, not reserve 400 TB.
  molvex::wire::Bytes data = kZstdTagBytes;
  auto count = le32(100000);
  data.insert(data.end(), count.begin(), count.end());
  for (int i = 0; i < 100000; ++i) {
    auto rec = cat({le32(4), le32(0xFFFFFFFF)});
    data.insert(data.end(), rec.begin(), rec.end());
  }
  auto r = decompress(data, kAnySize, test_pool());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail, "zstd chunk length mismatch");

  // A genuine 40-byte frame that claims 4 GiB - 1 in its record: decoding
  // grows with the real output and fails on the length check.
  auto frame = from_hex("28B52FFD2003190000616263");
  auto r2 = decompress(cat({kZstdTagBytes, le32(1), le32(16), le32(0xFFFFFFFF), frame}), kAnySize, test_pool());
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().detail, "zstd chunk length mismatch");
}

// A container may declare, within what its input can expand to, more than
// the process can allocate: that is a decoding error, not an abort.
TEST(ContainerErrors, AllocationFailureIsAnError) {
#ifdef MOLVEX_SANITIZED
  GTEST_SKIP() << "sanitizer allocators abort instead of failing an allocation";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto probe = [] {
    CompressPool pool(1);
    (void)decompress(compress_parallel(sample_payload(300000), ChunkOptions{4096, 3, &pool}), kAnySize, pool);
    // One LZ4 record of 5 MiB declaring 1 GiB, which a block of that size
    // could hold; the address space left is far smaller.
    Bytes data = cat({le32(1), le32((5u << 20) + 4), le32(1u << 30)});
    data.resize(data.size() + (5u << 20), 0x11);
    long pages = 0, page = sysconf(_SC_PAGESIZE);
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr || std::fscanf(f, "%ld", &pages) != 1) std::exit(9);
    std::fclose(f);
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(pages * page) + (256u << 20);
    if (setrlimit(RLIMIT_AS, &lim) != 0) std::exit(8);
    auto r = decompress(data, kAnySize, pool);
    std::exit(!r.ok() && r.error().detail == "decoded size too large to allocate" ? 0 : 1);
  };
  EXPECT_EXIT(probe(), ::testing::ExitedWithCode(0), "");
}

// Round trips of every writer over the sizes around the chunk boundary.
TEST(ContainerRoundTrip, EveryCodecAcrossChunkBoundaries) {
  constexpr size_t K = 4096;
  auto opt = small_chunks(K);
  for (size_t len : {size_t{0}, size_t{1}, K - 1, K, K + 1, 3 * K + 7, 3 * K + 8}) {
    auto payload = sample_payload(len, static_cast<uint32_t>(len));
    for (uint8_t s : {1, 2, 3, 4, 8, 16}) {
      SCOPED_TRACE("len " + std::to_string(len) + " itemsize " + std::to_string(s));
      std::vector<std::pair<const char*, Bytes>> written = {
          {"raw", raw(payload)},
          {"lz4", compress_parallel(payload, opt)},
          {"zstd", compress_zstd(payload, opt)},
      };
      if (len % s == 0) {
        written.push_back({"lz4+shuffle", compress_shuffled(payload, s, false, opt)});
        written.push_back({"zstd+shuffle", compress_shuffled(payload, s, true, opt)});
      }
      for (auto& [name, c] : written) {
        SCOPED_TRACE(name);
        auto r = decompress(c, kAnySize, test_pool());
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r.value(), payload);
      }
    }
  }
}

TEST(ContainerRoundTrip, SixtyFourMebibytesWithProcessSettings) {
  auto payload = sample_payload(64u << 20, 7);
  const auto round_trips = [&](const Bytes& c) {
    auto r = decompress(c, kAnySize);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r.value() == payload);
  };
  {
    SCOPED_TRACE("raw");
    round_trips(raw(payload));
  }
  {
    SCOPED_TRACE("lz4");
    round_trips(compress_parallel(payload));
  }
  {
    SCOPED_TRACE("zstd");
    round_trips(compress_zstd(payload));
  }
  for (uint8_t s : {1, 4, 8}) {
    SCOPED_TRACE(int(s));
    round_trips(compress_shuffled(payload, s, false));
    round_trips(compress_shuffled(payload, s, true));
  }
}

// Blocks and records larger than the first decoding window are decoded straight into the
// result, which may be a reused mapping still holding an earlier result's bytes: every byte
// must come from the decoder, once per form.
TEST(ContainerRoundTrip, BlocksBeyondTheFirstWindowDecodeIntoReusedMemory) {
  constexpr size_t kBig = (6u << 20) + 5;  // above the 4 MiB window
  struct Case {
    const char* name;
    size_t len;
    std::function<Bytes(ByteView)> make;
  };
  const Case cases[] = {
      {"lz4 single", kBig, [](ByteView p) { return compress_parallel(p, small_chunks(8u << 20)); }},
      {"lz4 chunked", 2 * kBig + 3, [](ByteView p) { return compress_parallel(p, small_chunks(kBig)); }},
      {"zstd", 2 * kBig + 3, [](ByteView p) { return compress_zstd(p, small_chunks(kBig)); }},
      {"shuffled lz4", 2 * kBig + 3, [](ByteView p) { return compress_shuffled(p, 1, false, small_chunks(kBig)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t seed : {3u, 4u}) {
      auto payload = sample_payload(c.len, seed);
      auto r = decompress(c.make(payload), kAnySize, test_pool());
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_TRUE(r.value() == payload);
    }
  }
}

TEST(ContainerRoundTrip, HighlyCompressibleZstdGrowsInsteadOfReserving) {
  // 64 MiB of zeros compress to a few bytes per chunk, far beyond the ratio
  // up to which the decoder reserves the declared size at once.
  Bytes zeros(64u << 20, 0);
  Bytes c = compress_zstd(zeros);
  ASSERT_LT(c.size() * 64, zeros.size());
  auto r = decompress(c, kAnySize);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r.value() == zeros);
}

// Runs of one byte value compress at LZ4's highest ratio (about 255:1); the
// reader's bound on declared lengths must still accept them.
TEST(ContainerRoundTrip, LongestLz4RunsAreAccepted) {
  for (size_t len : {size_t{131072}, size_t{131072} * 3 + 5, size_t{1} << 20}) {
    Bytes same(len, 0x5A);
    for (size_t k : {size_t{131072}, size_t{1} << 20}) {
      Bytes c = compress_parallel(same, small_chunks(k));
      auto r = decompress(c, kAnySize, test_pool());
      ASSERT_TRUE(r.ok()) << r.error().message() << " len " << len << " chunk " << k;
      EXPECT_TRUE(r.value() == same);
    }
  }
}

// The writer grows its chunks so that the reader's chunk-count limits hold:
// with 16-byte chunks a 160001-byte payload would need 10001 LZ4 chunks.
TEST(ContainerRoundTrip, ChunkCountStaysWithinTheReadersLimits) {
  auto payload = sample_payload(16 * 10000 + 1, 3);
  Bytes lz4 = compress_parallel(payload, small_chunks(16));
  uint32_t count = lz4[0] | lz4[1] << 8 | lz4[2] << 16 | uint32_t(lz4[3]) << 24;
  EXPECT_LE(count, kMaxLz4Chunks);
  EXPECT_GT(count, 5000u);
  auto r = decompress(lz4, kAnySize, test_pool());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), payload);

  auto big = sample_payload(8 * 100000 + 5, 4);
  Bytes z = compress_zstd(big, small_chunks(8));
  uint32_t zcount = z[16] | z[17] << 8 | z[18] << 16 | uint32_t(z[19]) << 24;
  EXPECT_LE(zcount, kMaxZstdChunks);
  auto rz = decompress(z, kAnySize, test_pool());
  ASSERT_TRUE(rz.ok()) << rz.error().message();
  EXPECT_EQ(rz.value(), big);
}

// Frames made by the zstd command-line tool, wrapped by hand.
class ZstdCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v zstd >/dev/null 2>&1") != 0) GTEST_SKIP() << "zstd tool not installed";
    dir_ = std::filesystem::temp_directory_path() /
           ("molvex_zstd_cli_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  Bytes cli_frame(const Bytes& payload, const std::string& flags, bool from_stdin) {
    auto in = dir_ / "in.bin";
    auto out = dir_ / "out.zst";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(payload.data()), payload.size());
    std::string cmd = "zstd -q -f " + flags + (from_stdin ? " -c < " : " -c ") + in.string() + " > " + out.string();
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  std::filesystem::path dir_;
};

TEST_F(ZstdCli, FramesWrappedInContainersDecode) {
  auto payload = sample_payload(300000, 9);
  struct Case {
    std::string flags;
    bool from_stdin;
  };
  const Case cases[] = {{"-1", false}, {"-3 --check", false}, {"-19 --no-check", false},
                        {"-3", true},  {"--fast=3", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags + (c.from_stdin ? " stdin" : ""));
    // One chunk, then the payload cut in two chunks of one frame each.
    Bytes whole = cli_frame(payload, c.flags, c.from_stdin);
    Bytes one = cat({kZstdTagBytes, le32(1), le32(uint32_t(whole.size() + 4)), le32(uint32_t(payload.size())), whole});
    auto r = decompress(one, kAnySize, test_pool());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), payload);

    Bytes a(payload.begin(), payload.begin() + 100000), b(payload.begin() + 100000, payload.end());
    Bytes fa = cli_frame(a, c.flags, c.from_stdin), fb = cli_frame(b, c.flags, c.from_stdin);
    Bytes two = cat({kZstdTagBytes, le32(2), le32(uint32_t(fa.size() + 4)), le32(uint32_t(a.size())), fa,
                     le32(uint32_t(fb.size() + 4)), le32(uint32_t(b.size())), fb});
    auto r2 = decompress(two, kAnySize, test_pool());
    ASSERT_TRUE(r2.ok()) << r2.error().message();
    EXPECT_EQ(r2.value(), payload);
  }
}

TEST_F(ZstdCli, OurFramesDecodeWithTheTool) {
  auto payload = sample_payload(50000, 5);
  Bytes c = compress_zstd(payload, small_chunks(1u << 20));
  // Strip the tag, count, record length and U: one bare frame remains.
  Bytes frame(c.begin() + 28, c.end());
  auto path = dir_ / "ours.zst";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()), frame.size());
  std::string cmd = "zstd -q -d -f -c " + path.string() + " > " + (dir_ / "ours.bin").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(dir_ / "ours.bin", std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(f), {}), payload);
}

// The legacy length-prefixed form is read only by a node whose own compression is off;
// a tagged container stays what its tag says either way.
TEST(ContainerLegacy, OnlyWithCompressionSwitchedOff) {
  auto legacy = from_hex("03000000 616263 FF");
  auto tagged_bad = cat({kRawTagBytes, from_hex("0300000000000000 00000000 616263")});
  for (bool read_legacy : {true, false}) {
    SCOPED_TRACE(read_legacy);
    auto r = decompress(legacy, 3, test_pool(), read_legacy);
    EXPECT_EQ(r.ok() && r.value() == bytes_of("abc"), read_legacy);
    auto t = decompress(tagged_bad, kAnySize, test_pool(), read_legacy);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().detail, "raw checksum mismatch");
    // Below the limit the bytes fail for their length either way: as the legacy form, or
    // read as an LZ4 single form of 3 bytes.
    auto over = decompress(legacy, 2, test_pool(), read_legacy);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().detail, "decoded size of 3 bytes exceeds the limit of 2 bytes");
  }
}

}  // namespace
}  // namespace molvex::compression

// Large payloads are checksummed in pieces; the joined sum is the one-pass sum, for sizes
// around the piece boundaries and odd lengths. Extending a sum piece by piece (empty pieces
// among them) gives the same sum as well.
TEST(Crc32, PiecewiseSumEqualsTheOnePassSum) {
  molvex::wire::Bytes data((17u << 20) + 13, 0);
  uint32_t x = 12345;
  for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  for (size_t len : {size_t{0}, size_t{1}, (size_t{4} << 20) - 1, size_t{4} << 20, (size_t{4} << 20) + 7,
                     (size_t{9} << 20) + 3, data.size()}) {
    uLong want = crc32_z(crc32_z(0L, Z_NULL, 0), data.data(), len);
    EXPECT_EQ(molvex::compression::crc32_of({data.data(), len}), static_cast<uint32_t>(want)) << len;
    // In three pieces with empty ones between them.
    const size_t a = len / 3, b = len - len / 5;
    uint32_t c = molvex::compression::crc32_extend(0, {data.data(), a});
    c = molvex::compression::crc32_extend(c, {});
    c = molvex::compression::crc32_extend(c, {data.data() + a, b - a});
    c = molvex::compression::crc32_extend(c, {data.data() + b, len - b});
    c = molvex::compression::crc32_extend(c, {});
    EXPECT_EQ(c, static_cast<uint32_t>(want)) << len;
    // Joined from the sums of two parts alone.
    const uint32_t head = molvex::compression::crc32_of({data.data(), a});
    const uint32_t tail = molvex::compression::crc32_of({data.data() + a, len - a});
    EXPECT_EQ(molvex::compression::crc32_concat(head, tail, len - a), static_cast<uint32_t>(want)) << len;
  }
}

// The stated payload sum is read from well-formed raw containers only.
TEST(Crc32, RawPayloadSumComesFromWellFormedRawContainersOnly) {
  namespace cx = molvex::compression;
  const molvex::wire::Bytes payload = {1, 2, 3, 4, 5, 6, 7};
  molvex::wire::Bytes c = cx::raw(payload);
  ASSERT_EQ(cx::raw_payload_crc(c), cx::crc32_of(payload));
  molvex::wire::Bytes stale = c;
  stale.back() ^= 1;  // the payload changes, the statement does not
  EXPECT_EQ(cx::raw_payload_crc(stale), cx::crc32_of(payload));
  molvex::wire::Bytes cut(c.begin(), c.end() - 1);
  EXPECT_EQ(cx::raw_payload_crc(cut), std::nullopt);
  molvex::wire::Bytes head_only(c.begin(), c.begin() + cx::kRawHeadSize - 1);
  EXPECT_EQ(cx::raw_payload_crc(head_only), std::nullopt);
  EXPECT_EQ(cx::raw_payload_crc(cx::compress_zstd(payload)), std::nullopt);
}
