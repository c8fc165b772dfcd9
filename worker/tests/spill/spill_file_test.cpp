#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <utility>

#include <gtest/gtest.h>

#include "comm/compression/compression.hpp"
#include "fixtures.hpp"
#include "worker/spill/spill_file.hpp"

namespace {

namespace sp = molvex::worker::spill;
namespace cx = molvex::compression;
using molvex::testing::count_files;
using molvex::testing::put_u64;
using molvex::testing::read_bytes;
using molvex::testing::SpillTempDir;
using molvex::testing::write_bytes;
using Bytes = molvex::wire::Bytes;

Bytes file_compressible(size_t n) {
  Bytes b(n, 0);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i / 64) % 7);
  return b;
}

Bytes file_random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n, 0);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// A body with its checksum appended, as the writer seals it.
Bytes sealed(Bytes body) {
  uint32_t crc = sp::spill_checksum(body);
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  return body;
}

// Little-endian float32 ramps: what the byte shuffle is for.
Bytes floats(size_t count) {
  Bytes b(count * 4, 0);
  for (size_t i = 0; i < count; ++i) {
    float f = static_cast<float>(i) * 0.25f;
    std::memcpy(b.data() + 4 * i, &f, 4);
  }
  return b;
}

struct RoundTrip {
  const char* name;
  Bytes header;
  std::vector<Bytes> payloads;
  std::function<Bytes(const Bytes&)> encode;
};

TEST(SpillFile, RoundTripsEveryContainerForm) {
  std::vector<RoundTrip> cases = {
      {"empty value", {}, {}, cx::raw},
      {"header only", Bytes{1, 2, 3}, {}, cx::raw},
      {"raw", Bytes{9}, {file_random_bytes(5000, 1), Bytes{}, file_random_bytes(3, 2)}, cx::raw},
      {"lz4", Bytes(100, 7), {file_compressible(300000), file_compressible(10)}, [](const Bytes& b) { return cx::compress_parallel(b); }},
      {"zstd", Bytes{}, {file_compressible(1 << 20)}, [](const Bytes& b) { return cx::compress_zstd(b); }},
      {"shuffle", Bytes{4}, {floats(50000)}, [](const Bytes& b) { return cx::compress_shuffled(b, 4, true); }},
  };
  SpillTempDir dir;
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> containers;
    for (auto& p : c.payloads) containers.push_back(c.encode(p));
    auto path = dir / ("v" + std::to_string(n++) + ".spill");
    auto w = sp::write_compressed_spill(path, c.header, containers, {});
    ASSERT_TRUE(w.ok()) << w.error().text;

    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto f = sp::read_file_only(path);
    ASSERT_TRUE(f.ok()) << f.error().text;
    EXPECT_EQ(f.value().header, c.header);
    EXPECT_EQ(f.value().file_bytes, std::filesystem::file_size(path));
    // A raw payload comes out as itself; any other container as it was written.
    ASSERT_EQ(f.value().buffers.size(), containers.size());
    ASSERT_EQ(f.value().encoded.size(), containers.size());
    for (size_t i = 0; i < containers.size(); ++i) {
      const bool raw = cx::container_codec(containers[i]) == cx::CodecChoice::Raw;
      EXPECT_EQ(f.value().encoded[i], !raw);
      EXPECT_EQ(f.value().buffers[i], raw ? c.payloads[i] : containers[i]);
    }

    auto v = sp::read_spill_file_blocking(path);
    ASSERT_TRUE(v.ok()) << v.error().text;
    EXPECT_EQ(v.value().header, c.header);
    EXPECT_EQ(v.value().buffers, c.payloads);
    EXPECT_TRUE(v.value().zero_copy_buffers.empty());
    EXPECT_TRUE(v.value().buffer_itemsizes.empty());
  }
  // The smallest file: two zero lengths and their checksum.
  Bytes smallest(16, 0);
  EXPECT_EQ(read_bytes(dir / "v0.spill"), sealed(smallest));
}

TEST(SpillFile, SyncOptionsStillWriteTheSameFile) {
  SpillTempDir dir;
  std::vector<Bytes> containers = {cx::raw(file_random_bytes(100, 3))};
  for (sp::WriteOptions opt : {sp::WriteOptions{true, false}, sp::WriteOptions{false, true}, sp::WriteOptions{true, true}}) {
    auto path = dir / "s.spill";
    ASSERT_TRUE(sp::write_compressed_spill(path, Bytes{5}, containers, opt).ok());
    auto v = sp::read_spill_file_blocking(path);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.value().buffers[0], file_random_bytes(100, 3));
  }
}

// One valid body (the file without its checksum): header "abc", two raw buffers.
Bytes valid_body() {
  Bytes f;
  put_u64(f, 3);
  f.insert(f.end(), {'a', 'b', 'c'});
  put_u64(f, 2);
  for (const Bytes& p : {Bytes{1, 2, 3, 4}, Bytes(40, 9)}) {
    Bytes c = cx::raw(p);
    put_u64(f, c.size());
    f.insert(f.end(), c.begin(), c.end());
  }
  return f;
}

Bytes valid_file() { return sealed(valid_body()); }

Bytes u64s(std::initializer_list<uint64_t> words, size_t tail = 0) {
  Bytes f;
  for (uint64_t w : words) put_u64(f, w);
  f.resize(f.size() + tail, 0);
  return f;
}

TEST(SpillFile, MalformedFilesFailWithoutCrashOrHugeAllocation) {
  struct Case {
    const char* name;
    Bytes file;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"7 bytes", Bytes(7, 0)},
      {"header length past the end", u64s({100}, 20)},
      {"header length overflows", u64s({UINT64_MAX, 0})},
      {"header length one short of overflow", u64s({UINT64_MAX - 7, 0})},
      {"count missing", u64s({0})},
      {"count cut short", u64s({0}, 4)},
      {"count larger than the bytes allow", u64s({0, 3, 0, 0})},
      {"count huge", u64s({0, UINT64_MAX})},
      {"count huge after a header", u64s({4, 0, UINT64_MAX / 2})},
      {"buffer length past the end", u64s({0, 1, 100}, 10)},
      {"buffer length overflows", u64s({0, 1, UINT64_MAX}, 8)},
      {"second buffer length missing", u64s({0, 2, 0}, 4)},
      {"bytes after the last buffer", u64s({0, 0}, 1)},
  };
  SpillTempDir dir;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir / "bad.spill";
    // Sealed with a matching checksum: the layout check alone must refuse them.
    write_bytes(path, sealed(c.file));
    auto parsed = sp::parse_spill_layout(c.file);
    EXPECT_TRUE(std::holds_alternative<std::string>(parsed));
    auto f = sp::read_file_only(path);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().errnum, 0);  // invalid data, not a system error
    EXPECT_FALSE(f.error().text.empty());
    EXPECT_FALSE(sp::read_spill_file_blocking(path).ok());
  }
}

TEST(SpillFile, EveryTruncationOrExtensionOfAValidFileFails) {
  const Bytes good = valid_file();
  const Bytes body = valid_body();
  for (size_t n = 0; n < body.size(); ++n) {
    Bytes cut(body.begin(), body.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_TRUE(std::holds_alternative<std::string>(sp::parse_spill_layout(cut))) << "length " << n;
  }
  for (size_t n = 0; n < good.size(); ++n) {
    Bytes cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_TRUE(std::holds_alternative<std::string>(sp::check_spill_file(cut))) << "length " << n;
  }
  SpillTempDir dir;
  Bytes longer = good;
  longer.insert(longer.end(), {0xde, 0xad, 0xbe, 0xef});
  write_bytes(dir / "x.spill", longer);
  EXPECT_FALSE(sp::read_spill_file_blocking(dir / "x.spill").ok());
  write_bytes(dir / "y.spill", good);
  auto v = sp::read_spill_file_blocking(dir / "y.spill");
  ASSERT_TRUE(v.ok()) << v.error().text;
  EXPECT_EQ(v.value().header, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(v.value().buffers, (std::vector<Bytes>{Bytes{1, 2, 3, 4}, Bytes(40, 9)}));
}

// Where one bit is flipped in a written file.
enum class Region { HeaderLength, Header, BufferCount, BufferLength, ContainerHead, Payload, Checksum };

TEST(SpillFile, AFlippedBitAnywhereInAFileFailsTheReadWithAChecksumError) {
  const Bytes header = file_random_bytes(64, 11);
  const Bytes payload = file_compressible(200000);
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes&)> encode;
    Region region;
  };
  auto raw = [](const Bytes& b) { return cx::raw(b); };
  auto lz4 = [](const Bytes& b) { return cx::compress_parallel(b); };
  std::vector<Case> cases;
  for (auto [codec, encode] : {std::pair<const char*, std::function<Bytes(const Bytes&)>>{"raw", raw}, {"lz4", lz4}}) {
    for (Region r : {Region::HeaderLength, Region::Header, Region::BufferCount, Region::BufferLength,
                     Region::ContainerHead, Region::Payload, Region::Checksum})
      cases.push_back({codec, encode, r});
  }
  SpillTempDir dir;
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " region " + std::to_string(static_cast<int>(c.region)));
    const Bytes container = c.encode(payload);
    ASSERT_EQ(cx::container_codec(container) == cx::CodecChoice::Raw, std::string(c.name) == "raw");
    // Layout: 8 | header | 8 | 8 | container | 4.
    const size_t header_at = 8, count_at = 8 + header.size(), len_at = count_at + 8, cont_at = len_at + 8;
    const size_t sum_at = cont_at + container.size();
    auto [from, to] = [&]() -> std::pair<size_t, size_t> {
      switch (c.region) {
        case Region::HeaderLength: return {0, 8};
        case Region::Header: return {header_at, count_at};
        case Region::BufferCount: return {count_at, len_at};
        case Region::BufferLength: return {len_at, cont_at};
        case Region::ContainerHead: return {cont_at, cont_at + 28};
        case Region::Payload: return {cont_at + 28, sum_at};
        case Region::Checksum: return {sum_at, sum_at + 4};
      }
      return {0, 0};
    }();
    auto path = dir / "f.spill";
    // Several positions per region, each in a fresh file.
    for (int trial = 0; trial < 8; ++trial) {
      ASSERT_TRUE(sp::write_compressed_spill(path, header, {container}, {}).ok());
      Bytes f = read_bytes(path);
      ASSERT_EQ(f.size(), sum_at + 4);
      const size_t at = from + rng() % (to - from);
      f[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
      write_bytes(path, f);

      auto whole = sp::read_spill_file_blocking(path);
      ASSERT_FALSE(whole.ok()) << "byte " << at;
      EXPECT_EQ(whole.error().errnum, 0);
      EXPECT_NE(whole.error().text.find("checksum mismatch"), std::string::npos) << whole.error().text;
      auto only = sp::read_file_only(path);
      ASSERT_FALSE(only.ok()) << "byte " << at;
      EXPECT_NE(only.error().text.find("checksum mismatch"), std::string::npos) << only.error().text;
      // The pipeline's reader leaves the sum to its decode step, which refuses the file.
      auto unverified = sp::read_file_unverified(path);
      if (unverified.ok()) {
        auto decoded = sp::decode_contents(unverified.value());
        ASSERT_TRUE(std::holds_alternative<std::string>(decoded)) << "byte " << at;
        EXPECT_NE(std::get<std::string>(decoded).find("checksum mismatch"), std::string::npos);
      } else {
        EXPECT_NE(unverified.error().text.find("checksum mismatch"), std::string::npos) << unverified.error().text;
      }
    }
    // Unflipped, the same file reads back whole.
    ASSERT_TRUE(sp::write_compressed_spill(path, header, {container}, {}).ok());
    auto v = sp::read_spill_file_blocking(path);
    ASSERT_TRUE(v.ok()) << v.error().text;
    EXPECT_EQ(v.value().header, header);
    EXPECT_EQ(v.value().buffers, std::vector<Bytes>{payload});
  }
}

TEST(SpillFile, ChecksumsOfLargeBuffersMatchOneCrcOverTheWholeFile) {
  // Containers past the size checksummed in pieces are joined into the same sum.
  SpillTempDir dir;
  const Bytes big = file_random_bytes((40 << 20) + 3, 5);
  ASSERT_TRUE(sp::write_compressed_spill(dir / "big.spill", Bytes{1, 2}, {cx::raw(big), cx::raw(Bytes{})}, {}).ok());
  Bytes f = read_bytes(dir / "big.spill");
  ASSERT_GT(f.size(), 4u);
  Bytes body(f.begin(), f.end() - 4);
  EXPECT_EQ(sealed(body), f);
  auto v = sp::read_spill_file_blocking(dir / "big.spill");
  ASSERT_TRUE(v.ok()) << v.error().text;
  EXPECT_EQ(v.value().buffers[0], big);
}

// A raw payload read back from a file that checked out carries its own CRC-32, so sending
// it on needs no second sum; a payload that was compressed, or only part of a stretch that
// was summed, carries none. One changed byte in the payload on disk fails the read, so no
// payload ever carries a sum of bytes other than its own.
TEST(SpillFile, ARawPayloadReadBackCarriesItsChecksum) {
  SpillTempDir dir;
  const Bytes big = file_random_bytes((3 << 20) + 5, 9);
  const Bytes small = file_random_bytes(100, 10);
  const Bytes squeezable = file_compressible(1 << 20);
  Bytes lz4 = cx::compress_parallel(squeezable);
  ASSERT_TRUE(sp::write_compressed_spill(dir / "v.spill", Bytes{1, 2}, {cx::raw(big), cx::raw(small), lz4}, {}).ok());
  auto v = sp::read_spill_file_blocking(dir / "v.spill");
  ASSERT_TRUE(v.ok()) << v.error().text;
  const auto& bufs = std::as_const(v.value()).buffers;
  ASSERT_EQ(bufs.size(), 3u);
  EXPECT_EQ(bufs[0], big);
  EXPECT_EQ(bufs[0].carried_crc32(), cx::crc32_of(big));
  EXPECT_FALSE(bufs[1].carried_crc32().has_value()) << "read through the staging buffer";
  EXPECT_EQ(bufs[2], squeezable);
  EXPECT_FALSE(bufs[2].carried_crc32().has_value()) << "decoded";

  Bytes f = read_bytes(dir / "v.spill");
  f[f.size() / 2] ^= 0x01;  // inside the large payload
  write_bytes(dir / "bad.spill", f);
  auto bad = sp::read_spill_file_blocking(dir / "bad.spill");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text.find("checksum mismatch"), std::string::npos) << bad.error().text;
}

TEST(SpillFile, CorruptContainerFailsWithTheDecompressorsMessage) {
  // A container that no codec reads, in a file whose checksum is sound.
  Bytes body;
  put_u64(body, 0);
  put_u64(body, 1);
  const Bytes junk(40, 9);
  put_u64(body, junk.size());
  body.insert(body.end(), junk.begin(), junk.end());
  Bytes f = sealed(body);
  SpillTempDir dir;
  write_bytes(dir / "c.spill", f);
  auto whole = sp::read_spill_file_blocking(dir / "c.spill");
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().text.rfind("invalid compressed data: ", 0), 0u) << whole.error().text;

  // The pipeline's reader does not decompress; its decoder step reports the same failure.
  auto only = sp::read_file_only(dir / "c.spill");
  ASSERT_TRUE(only.ok());
  auto decoded = sp::decode_contents(only.value());
  ASSERT_TRUE(std::holds_alternative<std::string>(decoded));
  EXPECT_EQ(std::get<std::string>(decoded).rfind("decompress error: invalid compressed data: ", 0), 0u);
  // The mutex is still usable afterwards.
  EXPECT_TRUE(sp::compress_mutex().try_lock());
  sp::compress_mutex().unlock();
}

// The file's checksum is joined from what a raw container states about its payload, so a
// payload that changed after its container was made (as a buffer shared with a running
// task can) fails the read; the same file with the statement kept true reads back.
TEST(SpillFile, RawPayloadThatDisagreesWithItsStatementFailsTheFileChecksum) {
  SpillTempDir dir;
  const Bytes payload = file_random_bytes((5u << 20) + 3, 11);
  Bytes good = cx::raw(payload), stale = good;
  stale[cx::kRawHeadSize + 4097] ^= 0x10;
  ASSERT_TRUE(sp::write_compressed_spill(dir / "good.spill", Bytes{7}, {cx::raw(Bytes{1}), good}, {}).ok());
  ASSERT_TRUE(sp::write_compressed_spill(dir / "stale.spill", Bytes{7}, {cx::raw(Bytes{1}), stale}, {}).ok());
  // What the writer sealed is the sum of every byte it meant to write.
  Bytes sealed_good = read_bytes(dir / "good.spill");
  EXPECT_EQ(sealed_good, sealed(Bytes(sealed_good.begin(), sealed_good.end() - 4)));

  auto back = sp::read_spill_file_blocking(dir / "good.spill");
  ASSERT_TRUE(back.ok()) << back.error().text;
  ASSERT_EQ(back.value().buffers.size(), 2u);
  EXPECT_EQ(back.value().buffers[1], payload);
  EXPECT_FALSE(sp::read_spill_file_blocking(dir / "stale.spill").ok());
  auto only = sp::read_file_only(dir / "stale.spill");
  ASSERT_FALSE(only.ok());
  EXPECT_NE(only.error().text.find("checksum mismatch"), std::string::npos) << only.error().text;

  // Large files are read and summed in pieces: a flip in the first, a middle or the last
  // piece, or in the checksum itself, is found all the same.
  for (size_t at : {size_t{9}, sealed_good.size() / 2, sealed_good.size() - 5, sealed_good.size() - 1}) {
    Bytes flipped = sealed_good;
    flipped[at] ^= 0x01;
    write_bytes(dir / "flipped.spill", flipped);
    auto r = sp::read_file_only(dir / "flipped.spill");
    ASSERT_FALSE(r.ok()) << "byte " << at;
    EXPECT_NE(r.error().text.find("checksum mismatch"), std::string::npos) << r.error().text;
    // A length that no longer fits fails the read itself; anything else, the later check.
    auto unverified = sp::read_file_unverified(dir / "flipped.spill");
    const std::string text =
        unverified.ok() ? sp::verify_contents(unverified.value()).value_or("") : unverified.error().text;
    EXPECT_NE(text.find("checksum mismatch"), std::string::npos) << "byte " << at << ": " << text;
  }
}

TEST(SpillFile, DecodeBoundStopsAContainerThatExpandsPastIt) {
  Bytes zeros(8 << 20, 0);
  Bytes c = cx::compress_zstd(zeros);
  ASSERT_LT(c.size(), 4096u);
  std::vector<sp::BufferRange> ranges = {{0, c.size()}};
  auto small_cap = sp::decode_buffers(c, ranges, 1 << 20);
  EXPECT_TRUE(std::holds_alternative<std::string>(small_cap));
  auto roomy = sp::decode_buffers(c, ranges);
  ASSERT_TRUE(std::holds_alternative<std::vector<Bytes>>(roomy));
  EXPECT_EQ(std::get<std::vector<Bytes>>(roomy)[0].size(), zeros.size());
  // A range outside the bytes (the parse excludes it) is refused, not read.
  EXPECT_TRUE(std::holds_alternative<std::string>(sp::decode_buffers(c, {{c.size() - 2, 4}})));
}

TEST(SpillFile, ReadersRefuseMissingFilesSymlinksAndFifos) {
  SpillTempDir dir;
  auto missing = sp::read_file_only(dir / "none.spill");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().errnum, ENOENT);
  EXPECT_EQ(sp::read_spill_file_blocking(dir / "none.spill").error().errnum, ENOENT);

  write_bytes(dir / "real.spill", valid_file());
  std::filesystem::create_symlink(dir / "real.spill", dir / "link.spill");
  EXPECT_FALSE(sp::read_file_only(dir / "link.spill").ok());

  ASSERT_EQ(::mkfifo((dir / "fifo.spill").c_str(), 0600), 0);
  EXPECT_FALSE(sp::read_file_only(dir / "fifo.spill").ok());  // and does not hang
  EXPECT_FALSE(sp::read_spill_file_blocking(dir / "fifo.spill").ok());
}

TEST(SpillFile, WriteReplacesAStaleFileAndNeverWritesThroughASymlink) {
  SpillTempDir dir;
  write_bytes(dir / "a.spill", Bytes(1000, 1));
  ASSERT_TRUE(sp::write_compressed_spill(dir / "a.spill", Bytes{}, {}, {}).ok());
  EXPECT_EQ(read_bytes(dir / "a.spill"), sealed(Bytes(16, 0)));  // no stale bytes

  write_bytes(dir / "target", Bytes{1, 2, 3});
  std::filesystem::create_symlink(dir / "target", dir / "b.spill");
  ASSERT_TRUE(sp::write_compressed_spill(dir / "b.spill", Bytes{}, {}, {}).ok());
  EXPECT_EQ(read_bytes(dir / "target"), (Bytes{1, 2, 3}));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "b.spill"));
}

TEST(SpillFile, FailedWritesLeaveNoFileBehind) {
  SpillTempDir dir;
  std::vector<Bytes> big = {cx::raw(file_random_bytes(1 << 20, 4))};

  // Directory removed.
  auto gone = sp::write_compressed_spill(dir / "sub" / "x.spill", Bytes{}, big, {});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().errnum, ENOENT);

  // A file-size limit: the kernel cuts the write short, then refuses it.
  {
    struct rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    lim.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    auto r = sp::write_compressed_spill(dir / "limited.spill", Bytes(10, 1), big, {true, false});
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().errnum, EFBIG);
  }
  EXPECT_EQ(count_files(dir.path()), 0u);

  // A read-only directory (root ignores the mode bits).
  if (::geteuid() != 0) {
    auto ro = dir / "ro";
    std::filesystem::create_directory(ro);
    ::chmod(ro.c_str(), 0500);
    auto r = sp::write_compressed_spill(ro / "x.spill", Bytes{}, big, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().errnum, EACCES);
    EXPECT_EQ(count_files(ro), 0u);
  }
}

}  // namespace

namespace {

// Sizes where the reader changes course: empty, one byte, a page either side, the staging
// buffer's edge and the size from which a payload is read in pieces.
TEST(SpillFile, ValuesRoundTripBitExactlyAtEverySizeThatMatters) {
  const std::vector<size_t> sizes = {0, 1, 4095, 4096, 4097, (64 << 10) - 1, 64 << 10, (64 << 10) + 1,
                                     (4u << 20) + 1, (9u << 20) + 7};
  struct Codec {
    const char* name;
    std::function<Bytes(const Bytes&)> encode;  // empty: a raw head written before the payload
  };
  const std::vector<Codec> codecs = {
      {"raw head + payload", {}},
      {"whole raw container", [](const Bytes& b) { return cx::raw(b); }},
      {"lz4", [](const Bytes& b) { return cx::compress_parallel(b); }},
      {"zstd", [](const Bytes& b) { return cx::compress_zstd(b); }},
  };
  // A header that ends just short of the staging edge, so the first container's head
  // crosses it; a short one, so the first payload starts inside the staged bytes and the
  // reader hands over to a read straight into place somewhere in its first 64 KiB.
  const std::vector<size_t> header_sizes = {(64 << 10) - 40, 3};
  // Every codec and header writes the same payloads of a size: they are made once.
  std::map<size_t, std::vector<Bytes>> payloads_of;
  for (size_t size : sizes) payloads_of[size] = {file_random_bytes(size, 1), file_compressible(size), Bytes{}};
  SpillTempDir dir;
  for (const Codec& codec : codecs) {
    for (size_t size : sizes) {
      const std::vector<Bytes>& payloads = payloads_of.at(size);
      std::vector<Bytes> heads;
      std::vector<sp::SpillPiece> pieces;
      for (const Bytes& p : payloads) heads.push_back(codec.encode ? codec.encode(p) : cx::raw_head(p));
      for (size_t i = 0; i < payloads.size(); ++i)
        pieces.push_back({heads[i], codec.encode ? sp::ByteView{} : sp::ByteView(payloads[i])});
      for (size_t header_size : header_sizes) {
        SCOPED_TRACE(std::string(codec.name) + ", " + std::to_string(size) + " bytes, header of " +
                     std::to_string(header_size));
        const Bytes header = file_random_bytes(header_size, static_cast<uint32_t>(size));
        const auto path = dir / "v.spill";
        ASSERT_TRUE(sp::write_spill(path, header, pieces, {}).ok());
        // One sum over the whole body, however the pieces were joined.
        const Bytes f = read_bytes(path);
        EXPECT_EQ(sealed(Bytes(f.begin(), f.end() - 4)), f);

        auto v = sp::read_spill_file_blocking(path);
        ASSERT_TRUE(v.ok()) << v.error().text;
        EXPECT_EQ(v.value().header, header);
        EXPECT_EQ(v.value().buffers, payloads);
        auto only = sp::read_file_only(path);
        ASSERT_TRUE(only.ok()) << only.error().text;
        EXPECT_EQ(only.value().file_bytes, f.size());
        auto decoded = sp::decode_contents(only.value());
        ASSERT_TRUE(std::holds_alternative<std::vector<Bytes>>(decoded));
        EXPECT_EQ(std::get<std::vector<Bytes>>(decoded), payloads);
      }
    }
  }
}

// A value read back owns its memory: reading more files, overwriting and removing the file
// it came from leave it as it was (the sanitizer build also catches any read of memory the
// reader has since freed or reused).
TEST(SpillFile, AValueReadBackSharesNoMemoryWithLaterReads) {
  SpillTempDir dir;
  const Bytes a = file_random_bytes((4u << 20) + 3, 21), b = file_random_bytes((4u << 20) + 3, 22);
  ASSERT_TRUE(sp::write_compressed_spill(dir / "a.spill", Bytes{1}, {cx::raw(a), cx::raw(Bytes{5})}, {}).ok());
  ASSERT_TRUE(sp::write_compressed_spill(dir / "b.spill", Bytes{2}, {cx::raw(b), cx::raw(Bytes{6})}, {}).ok());
  auto first = sp::read_spill_file_blocking(dir / "a.spill");
  ASSERT_TRUE(first.ok());
  std::vector<std::vector<Bytes>> later;
  for (int i = 0; i < 3; ++i) {
    auto again = sp::read_spill_file_blocking(dir / (i % 2 ? "a.spill" : "b.spill"));
    ASSERT_TRUE(again.ok());
    for (const Bytes& x : again.value().buffers)
      for (const Bytes& y : first.value().buffers)
        if (!x.empty()) {
          EXPECT_NE(x.data(), y.data());
        }
    later.push_back(std::move(again).value().buffers);
  }
  later.clear();
  write_bytes(dir / "a.spill", Bytes(100, 0));
  std::filesystem::remove(dir / "a.spill");
  EXPECT_EQ(first.value().buffers, (std::vector<Bytes>{a, Bytes{5}}));
}

}  // namespace
