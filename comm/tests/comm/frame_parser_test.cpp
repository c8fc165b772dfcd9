#include <malloc.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "comm/feed_parser.hpp"
#include "comm/unowned_counters.hpp"
#include "comm/comm/counters.hpp"
#include "comm/comm/settings.hpp"
#include "comm/comm/frame_parser.hpp"
#include "comm/comm/framing.hpp"
#include "comm/test_messages.hpp"
#include "comm/compression/container.hpp"

namespace comm = molvex::comm;
using molvex::testing::bytes_of;
using molvex::testing::feed_parser;

namespace {

// A bulk-data frame, field by field.
struct BulkBuilder {
  molvex::wire::Bytes f = {comm::kFrameBulk};
  BulkBuilder& u32(uint32_t v) {
    for (int i = 3; i >= 0; --i) f.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  BulkBuilder& u64(uint64_t v) {
    for (int i = 7; i >= 0; --i) f.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  BulkBuilder& text(molvex::wire::Bytes t) {
    u32(static_cast<uint32_t>(t.size()));
    f.insert(f.end(), t.begin(), t.end());
    return *this;
  }
  // target, source, both times and the key count
  BulkBuilder& head(uint32_t keys, molvex::wire::Bytes target = bytes_of("w")) {
    return text(std::move(target)).text(bytes_of("src")).u64(5).u64(6).u32(keys);
  }
};

TEST(FrameParser, AnyChunkingGivesTheSameFrame) {
  molvex::wire::Bytes big(300000, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  BulkBuilder b;
  b.head(2).text(bytes_of("k1")).text({9, 9}).u64(40).u32(3).u64(big.size());
  b.f.insert(b.f.end(), big.begin(), big.end());
  b.u64(0).u64(3).f.insert(b.f.end(), {1, 2, 3});
  b.text(bytes_of("k2")).text({}).u64(static_cast<uint64_t>(-1)).u32(0);
  b.f.insert(b.f.end(), {0, 0, 0, 0, 1, 0x77});  // the next frame: not taken
  int64_t base = molvex::testing::unowned().inbound_in_flight_bytes.load();
  for (size_t chunk : {size_t(1), size_t(7), size_t(4096), size_t(70000), b.f.size()}) {
    size_t used = 0;
    auto p = feed_parser(b.f, chunk, &used);
    ASSERT_TRUE(p.done()) << chunk;
    EXPECT_EQ(used, b.f.size() - 6) << "stops at the end of its frame";
    auto f = p.take();
    auto& bulk = std::get<comm::BulkFrame>(f);
    EXPECT_EQ(bulk.data.target, molvex::WorkerAddress("w"));
    EXPECT_EQ(bulk.data.source, "src");
    EXPECT_EQ(bulk.data.send_start_ns, 5u);
    EXPECT_EQ(bulk.data.write_start_ns, 6u);
    ASSERT_EQ(bulk.data.keys.size(), 2u);
    auto& k1 = bulk.data.keys[0];
    EXPECT_EQ(k1.key, molvex::TaskKey("k1"));
    EXPECT_EQ(k1.header, (molvex::wire::Bytes{9, 9}));
    EXPECT_EQ(k1.nbytes, 40);
    ASSERT_EQ(k1.buffers.size(), 3u);
    EXPECT_EQ(k1.buffers[0], big);
    EXPECT_TRUE(k1.buffers[1].empty());
    EXPECT_EQ(k1.buffers[2], (molvex::wire::Bytes{1, 2, 3}));
    EXPECT_EQ(bulk.data.keys[1].nbytes, -1);
    EXPECT_EQ(bulk.compressed_bytes, 2 + big.size() + 3);
    EXPECT_EQ(molvex::testing::unowned().inbound_in_flight_bytes.load() - base, 40) << "only positive sizes count";
  }
  EXPECT_EQ(molvex::testing::unowned().inbound_in_flight_bytes.load(), base) << "dropped frames give their bytes back";
}

// A long raw container arrives as its head and its payload in a buffer of its own, so the
// payload needs no move to the front; any other long buffer, also one that merely begins
// with the raw tag, arrives whole. Either way the bytes, their order and the counts are
// those of the wire.
TEST(FrameParser, ALongRawContainersHeadIsReadApart) {
  molvex::wire::Bytes payload(200000, 0);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t((i * 2654435761u) >> 11);
  auto raw = molvex::compression::raw(payload);
  auto misfit = raw;  // tagged, but declares a length other than what follows its head
  misfit[molvex::compression::kTagSize] ^= 1;
  struct Case {
    const char* what;
    molvex::wire::Bytes container;
    bool apart;
  } cases[] = {{"raw", raw, true}, {"misfit", misfit, false}};
  for (auto& c : cases) {
    BulkBuilder b;
    b.head(1).text(bytes_of("k")).text({}).u64(1).u32(2).u64(c.container.size());
    b.f.insert(b.f.end(), c.container.begin(), c.container.end());
    b.u64(3).f.insert(b.f.end(), {7, 8, 9});
    for (size_t chunk : {size_t(1), size_t(13), size_t(70000), b.f.size()}) {
      auto p = feed_parser(b.f, chunk);
      ASSERT_TRUE(p.done()) << c.what << chunk;
      auto f = p.take();
      auto& bulk = std::get<comm::BulkFrame>(f);
      auto& k = bulk.data.keys.at(0);
      ASSERT_EQ(k.buffers.size(), 2u);
      EXPECT_EQ(k.container_size(0), c.container.size()) << c.what << chunk;
      EXPECT_EQ(k.container_size(1), 3u);
      EXPECT_EQ(bulk.compressed_bytes, c.container.size() + 3) << c.what << chunk;
      EXPECT_EQ(k.buffers[1], (molvex::wire::Bytes{7, 8, 9}));
      if (c.apart) {
        ASSERT_EQ(k.raw_heads.size(), 1u) << "nothing is recorded for the short buffer behind it";
        EXPECT_EQ(k.raw_heads[0], molvex::wire::Bytes(raw.begin(), raw.begin() + 28));
        EXPECT_TRUE(k.buffers[0] == payload) << chunk;
      } else {
        EXPECT_TRUE(k.raw_heads.empty() || k.raw_heads[0].empty());
        EXPECT_TRUE(k.buffers[0] == c.container) << chunk;
      }
    }
  }
}

molvex::wire::Bytes noise(size_t n, uint32_t seed) {
  molvex::wire::Bytes b(n, 0);
  uint64_t x = seed;
  for (auto& byte : b) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    byte = uint8_t(x >> 56);
  }
  return b;
}

// Results whose headers and buffers are noise of the given sizes (no codec shrinks them, so
// the frame carries a raw container).
molvex::Message results_of(size_t header, std::vector<size_t> buffers, uint32_t seed) {
  std::vector<std::pair<molvex::TaskKey, molvex::SerializedValue>> results;
  molvex::SerializedValue v;
  v.header = noise(header, seed);
  for (size_t n : buffers) v.buffers.push_back(noise(n, ++seed));
  results.emplace_back(molvex::TaskKey("k"), std::move(v));
  results.emplace_back(molvex::TaskKey("after"), molvex::SerializedValue{bytes_of("tail"), {}, {}, {}});
  return molvex::envelope::ToClient{molvex::ClientId("c"),
                                    molvex::ClientMessage(molvex::client_msg::TaskResults{std::move(results)})};
}

const molvex::SerializedValue& first_value(const molvex::Message& m) {
  auto& to = std::get<molvex::envelope::ToClient>(m.variant());
  return std::get<molvex::client_msg::TaskResults>(to.msg.variant()).results.at(0).second;
}

// A long byte string that makes up most of a message body is read into a buffer of its own,
// which the decoded value then keeps: the message comes out bit for bit, however the bytes
// arrive, and a changed byte anywhere is still refused.
TEST(FrameParser, TheLongByteStringOfAMessageIsReadApart) {
  constexpr size_t MiB = 1 << 20;
  struct Case {
    const char* name;
    size_t header;
    std::vector<size_t> buffers;
    bool apart;
  } cases[] = {
      {"a long buffer between short fields", 40, {3 * MiB, 100}, true},
      {"a long header", 3 * MiB, {}, true},
      {"two halves, neither more", 40, {2 * MiB, 2 * MiB}, false},
      {"below the threshold", 40, {MiB - 4096}, false},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const molvex::Message m = results_of(c.header, c.buffers, seed += 10);
    // The frame a sender writes when no codec shrinks the encoding.
    auto body = molvex::compression::raw(molvex::encode_message(m));
    molvex::wire::Bytes wire = {comm::kFrameCompressed, 0, 0, 0, 0};
    comm::put_be32(wire.data() + 1, static_cast<uint32_t>(body.size()));
    wire.insert(wire.end(), body.begin(), body.end());
    for (size_t chunk : {size_t(7), size_t(70000), wire.size()}) {
      auto p = feed_parser(wire, chunk);
      ASSERT_TRUE(p.done()) << chunk;
      auto body = std::get<comm::MessageFrameBody>(p.take());
      EXPECT_EQ(!body.spliced.empty(), c.apart) << chunk;
      EXPECT_EQ(body.size(), wire.size() - 5);
      const uint8_t* apart = body.spliced.data();
      auto got = comm::decode_message_frame(std::move(body));
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_TRUE(*got == m) << chunk;
      if (c.apart) {
        auto& v = first_value(*got);
        EXPECT_EQ(c.buffers.empty() ? v.header.data() : v.buffers.at(0).data(), apart) << "kept where it was read";
      }
    }
    // One changed byte inside the string read apart, or in what followed it.
    for (size_t at : {wire.size() / 2, wire.size() - 3}) {
      auto changed = wire;
      changed[at] ^= 0x20;
      auto p = feed_parser(changed, 70000);
      ASSERT_TRUE(p.done());
      auto bad = comm::decode_message_frame(std::get<comm::MessageFrameBody>(p.take()));
      ASSERT_FALSE(bad) << at;
      EXPECT_EQ(bad.error().text(), "LZ4 decompress: invalid compressed data: raw checksum mismatch");
    }
  }
}

TEST(FrameParser, BadFramesFailWithTheirTexts) {
  struct Case {
    molvex::wire::Bytes in;
    std::string text;
    bool fatal;
  } cases[] = {
      {{3}, "unknown message type: 3", false},
      {{255, 1, 2}, "unknown message type: 255", false},
      {BulkBuilder().head(0, {'a', 0xC3}).f, "incomplete utf-8 byte sequence from index 1", false},
      {BulkBuilder().head(0, {'a', 'b', 0xE2, 0x28, 0xA1}).f, "invalid utf-8 sequence of 1 bytes from index 2", false},
      {BulkBuilder().head(0, {0xF0, 0x9F, 0x98, 0x41}).f, "invalid utf-8 sequence of 3 bytes from index 0", false},
      {BulkBuilder().head(1).text({'k', 0xFF}).f, "invalid utf-8 sequence of 1 bytes from index 1", false},
      {BulkBuilder().head(1).text(bytes_of("k")).text({}).u64(1).u32(1).u64(~0ull).f,
       "ReceiveData buffer of 18446744073709551615 bytes exceeds the frame limit of 1099511627776 bytes", true},
  };
  for (auto& c : cases) {
    auto p = feed_parser(c.in, 3);
    ASSERT_TRUE(p.failed()) << c.text;
    EXPECT_EQ(p.error(), comm::CommError::serialization(c.text));
    EXPECT_EQ(p.fatal(), c.fatal) << c.text;
  }
}

size_t heap_in_use() {
  auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A value far beyond the read buffer arrives in reads of 64 KiB: it lands in one buffer of
// its declared size, never in a doubled one.
// Fields of several MiB are read into buffers advised onto huge pages; the bytes on either
// side of the advised interior and across its page boundaries must come through unchanged.
TEST(FrameParser, AMultiMegabyteFieldKeepsEveryByte) {
  molvex::wire::Bytes big((9u << 20) + 12345, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t((i * 2654435761u) >> 13);
  BulkBuilder b;
  b.head(1).text(bytes_of("k")).text({}).u64(big.size()).u32(2).u64(big.size());
  b.f.insert(b.f.end(), big.begin(), big.end());
  b.u64(3).f.insert(b.f.end(), {4, 5, 6});
  for (size_t chunk : {size_t(65536 + 13), size_t(1) << 20, b.f.size()}) {
    auto p = feed_parser(b.f, chunk);
    ASSERT_TRUE(p.done()) << chunk;
    auto f = p.take();
    auto& k = std::get<comm::BulkFrame>(f).data.keys.at(0);
    ASSERT_EQ(k.buffers.size(), 2u);
    EXPECT_TRUE(k.buffers[0] == big) << chunk;
    EXPECT_EQ(k.buffers[1], (molvex::wire::Bytes{4, 5, 6}));
  }
}

TEST(FrameParser, ALargeValuePeaksAtItsOwnSize) {
  constexpr uint64_t kValue = 256ull << 20;
  BulkBuilder b;
  b.head(1).text(bytes_of("k")).text({}).u64(0).u32(1).u64(kValue);
  comm::FrameParser p;
  ASSERT_EQ(p.feed(b.f), b.f.size());
  size_t base = heap_in_use(), peak = 0;
  molvex::wire::Bytes read(64 << 10, 0x5a);
  uint64_t got = 0;
  while (!p.done()) {
    ASSERT_FALSE(p.failed());
    auto room = p.direct_room();
    size_t n = std::min<uint64_t>(read.size(), kValue - got);
    if (room.empty()) {
      ASSERT_EQ(p.feed(std::span<const uint8_t>(read).first(n)), n);
    } else {
      n = std::min(n, room.size());
      std::memcpy(room.data(), read.data(), n);
      p.filled(n);
    }
    got += n;
    peak = std::max(peak, heap_in_use() - base);
  }
  EXPECT_LE(peak, kValue + (1 << 20));
  auto f = p.take();
  EXPECT_EQ(std::get<comm::BulkFrame>(f).data.keys.at(0).buffers.at(0).size(), kValue);
}

// Under a frame limit a frame is refused at the length that breaks it, before anything of
// that size is held; the limit counts every declared field of a bulk-data frame together.
TEST(FrameParser, AFrameLimitRefusesAtTheLengthThatBreaksIt) {
  struct Case {
    const char* name;
    molvex::wire::Bytes frame;
    bool refused;
  };
  BulkBuilder within, beyond;
  within.head(1).text(bytes_of("k")).text({}).u64(0).u32(1).u64(900);
  beyond.head(1).text(bytes_of("k")).text(molvex::wire::Bytes(500, 1)).u64(0).u32(1).u64(600);
  const Case cases[] = {
      {"message body at the limit", {0, 0, 0, 4, 0}, false},
      {"message body over the limit", {0, 0, 0, 4, 1}, true},
      {"declared 4 GiB", {0, 0xff, 0xff, 0xff, 0xff}, true},
      {"bulk fields within the limit", within.f, false},
      {"bulk fields over the limit together", beyond.f, true},
  };
  for (const auto& c : cases) {
    comm::FrameParser p(1024);
    p.feed(c.frame);
    EXPECT_EQ(p.failed(), c.refused) << c.name;
    if (c.refused) {
      EXPECT_TRUE(p.fatal()) << c.name;
      EXPECT_NE(p.error().display().find("exceeds the frame limit of 1024 bytes"), std::string::npos) << c.name;
    }
  }
}

TEST(FrameParser, ACompressedBodyHoldsOneMessageAndNothingElse) {
  auto enc = molvex::encode_message(molvex::testing::register_client("c"));
  auto exact = comm::decode_message_frame(comm::kFrameCompressed, molvex::compression::raw(enc));
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_EQ(*exact, molvex::testing::register_client("c"));
  auto padded = enc;
  padded.insert(padded.end(), {0, 0, 0});
  auto r = comm::decode_message_frame(comm::kFrameCompressed, molvex::compression::raw(padded));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), comm::CommError::serialization("3 bytes after the end of the message"));
  EXPECT_TRUE(comm::decode_message_frame(comm::kFramePlain, padded)) << "a plain body may carry padding";
}

TEST(FrameParser, WholeMessageFramesAreFoundInPlace) {
  molvex::wire::Bytes f = {0, 0, 0, 0, 2, 7, 8, 9};
  auto w = comm::FrameParser::whole_message_frame(f);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->type, 0);
  EXPECT_EQ(w->frame_size, 7u);
  EXPECT_EQ(molvex::wire::Bytes(w->body.begin(), w->body.end()), (molvex::wire::Bytes{7, 8}));
  EXPECT_FALSE(comm::FrameParser::whole_message_frame(std::span<const uint8_t>(f).first(6))) << "not whole yet";
  f[0] = comm::kFrameBulk;
  EXPECT_FALSE(comm::FrameParser::whole_message_frame(f)) << "bulk data goes through the parser";
}

}  // namespace
