/*
 * Checks how received key data is unpacked into a message for a worker, and how key data is packed
 * before sending. The decompression tests build a CompressedReceiveData from the two small helpers
 * and call decompress() on it as an rvalue, so the frame is given up to the call. The outcome
 * holds either a message or an error that names the keys concerned, and each test checks ok()
 * before reading one or the other. The tracing test turns on span recording that is shared beyond
 * the test, so it empties the list first and switches recording off again. The last test goes the
 * other way, from plain buffers to containers with byte and codec counts.
 */
#include <gtest/gtest.h>

#include "comm/comm/receive_data.hpp"
#include "comm/test_messages.hpp"
#include "comm/compression/choice.hpp"
#include "comm/compression/container.hpp"
#include "core/tracing/tracing.hpp"

namespace comm = molvex::comm;
using molvex::testing::as_receive_data;
using molvex::testing::bytes_of;

namespace {

comm::KeyData key(std::string k, std::vector<molvex::wire::Bytes> buffers, int64_t nbytes = 10,
                  molvex::wire::Bytes header = {1, 2}) {
  return comm::KeyData{molvex::TaskKey(k), std::move(header), nbytes, std::move(buffers), {}};
}

// Leaves read_done_ns at its default; the span test sets it itself to get a queue span. The
// addresses and times are distinct so that a swapped field shows up in the first test.
comm::CompressedReceiveData frame(std::vector<comm::KeyData> keys) {
  comm::CompressedReceiveData d;
  d.keys = std::move(keys);
  d.target = molvex::WorkerAddress("tcp://10.0.0.1:1");
  d.source = "tcp://10.0.0.2:2";
  d.send_start_ns = 5;
  d.write_start_ns = 6;
  return d;
}

TEST(CompressedReceiveData, DecodesEveryContainerFormInOrder) {
  auto payload = bytes_of(std::string(5000, 'z') + "tail");
  auto lz4 = molvex::compression::compress_buffer(payload, false, 1, molvex::compression::RatioEstimates::cold(), 0);
  auto raw = molvex::compression::raw(payload);
  molvex::wire::Bytes empty_raw(molvex::compression::kRawTag.begin(), molvex::compression::kRawTag.end());
  // A raw container's head takes 28 bytes (tag, length, checksum), so this one is a head with no
  // payload. It must decode to an empty buffer, just like the `{}` entry before it, which has no
  // head at all.
  empty_raw.resize(28, 0);  // length 0, checksum 0
  auto out = std::move(frame({key("a", {lz4.container, raw, {}, empty_raw}), key("b", {})})).decompress();
  ASSERT_TRUE(out.ok()) << out.error->error_text;
  auto& rd = as_receive_data(*out.message);
  ASSERT_EQ(rd.keys.size(), 2u);
  auto& [k, v, n] = rd.keys[0];
  EXPECT_EQ(k.view(), "a");
  EXPECT_EQ(v.header, (molvex::wire::Bytes{1, 2}));
  ASSERT_EQ(v.buffers.size(), 4u);
  EXPECT_EQ(v.buffers[0], payload);
  EXPECT_EQ(v.buffers[1], payload);
  EXPECT_TRUE(v.buffers[2].empty());
  EXPECT_TRUE(v.buffers[3].empty());
  EXPECT_TRUE(v.zero_copy_buffers.empty());
  EXPECT_EQ(rd.from_worker, "tcp://10.0.0.2:2");
  EXPECT_EQ(rd.send_start_ns, 5u);
  EXPECT_EQ(rd.write_start_ns, 6u);
  EXPECT_EQ(std::get<molvex::envelope::ToWorker>(out.message->variant()).worker.view(), "tcp://10.0.0.1:1");
}

TEST(CompressedReceiveData, ACorruptBufferFailsWithEveryKeyAndThePositiveTotal) {
  auto raw = molvex::compression::raw(bytes_of("payload bytes"));
  // The last byte belongs to the payload, so tag and length still fit and only the checksum can
  // catch the change.
  raw.back() ^= 0xff;
  // The sizes -1, 0 and 10 must total 10: adding the negative one would give 9. Key "c" holds no
  // valid container either, but the error text expected is that of "b", which comes first.
  auto out = std::move(frame({key("a", {}, -1), key("b", {raw}, 0), key("c", {bytes_of("x")}, 10)})).decompress();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->error_text, "LZ4 decompress: invalid compressed data: raw checksum mismatch");
  EXPECT_EQ(out.error->keys, (std::vector<molvex::TaskKey>{molvex::TaskKey("a"), molvex::TaskKey("b"), molvex::TaskKey("c")}));
  EXPECT_EQ(out.error->total_nbytes, 10u);
  EXPECT_EQ(out.error->target.view(), "tcp://10.0.0.1:1");
}

// A raw container whose head was read apart: its payload becomes the value's buffer as it
// lies, and is still checked against the head.
TEST(CompressedReceiveData, APayloadReadApartFromItsHeadIsCheckedAndKeptInPlace) {
  auto payload = bytes_of(std::string(3000, 'q') + "end");
  auto raw = molvex::compression::raw(payload);
  molvex::wire::Bytes head(raw.begin(), raw.begin() + 28);
  auto whole = [&](molvex::wire::Bytes buf) {
    auto k = key("a", {std::move(buf), molvex::compression::raw(bytes_of("x"))});
    // One head for two buffers: it goes with the first, while the second is still a whole
    // container with its own head inside.
    k.raw_heads = {head};
    return k;
  };
  auto ok = frame({whole(payload)});
  // Taken once the frame is built, because the initializer list copies the keys and their buffers
  // on the way in.
  const uint8_t* at = ok.keys[0].buffers[0].data();
  auto out = std::move(ok).decompress();
  ASSERT_TRUE(out.ok()) << out.error->error_text;
  auto& v = std::get<1>(as_receive_data(*out.message).keys.at(0));
  EXPECT_EQ(v.buffers.at(0), payload);
  EXPECT_EQ(v.buffers[0].data(), at) << "kept in its own allocation";
  EXPECT_EQ(v.buffers.at(1), bytes_of("x"));

  auto flipped = payload;
  // Same length, so the checksum has to find it; the shorter one has 3002 bytes where the head
  // says 3003.
  flipped[1234] ^= 0x10;
  auto shorter = payload;
  shorter.pop_back();
  struct Case {
    molvex::wire::Bytes buf;
    std::string text;
  } cases[] = {{flipped, "LZ4 decompress: invalid compressed data: raw checksum mismatch"},
               {shorter, "LZ4 decompress: invalid compressed data: raw data truncated"}};
  for (auto& c : cases) {
    auto bad = std::move(frame({whole(c.buf)})).decompress();
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error->error_text, c.text);
  }
}

TEST(CompressedReceiveData, RawFramingFaults) {
  struct Case {
    molvex::wire::Bytes buf;
    std::string text;
  };
  auto raw = molvex::compression::raw(bytes_of("abc"));
  auto truncated = raw;
  truncated.pop_back();
  // 20 bytes end inside the 28-byte head, whereas the truncated container keeps its head and lacks
  // one of three payload bytes.
  auto short_raw = molvex::wire::Bytes(raw.begin(), raw.begin() + 20);
  Case cases[] = {{short_raw, "LZ4 decompress: invalid compressed data: raw data too short"},
                  {truncated, "LZ4 decompress: invalid compressed data: raw data truncated"}};
  for (auto& c : cases) {
    auto out = std::move(frame({key("a", {c.buf})})).decompress();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error->error_text, c.text);
  }
}

TEST(CompressedReceiveData, SpansOnlyForDataWithAQueueSpanWhenTheReadEndIsKnown) {
  molvex::enable_tracing(100);
  (void)molvex::take_spans();
  auto f = frame({key("a", {molvex::compression::raw(bytes_of("hello"))})});
  f.read_done_ns = 1;  // long before the decompression starts
  ASSERT_TRUE(std::move(f).decompress().ok());
  ASSERT_TRUE(std::move(frame({})).decompress().ok());  // no keys: no span
  auto spans = molvex::take_spans();
  molvex::disable_tracing();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "tcp.recv.queue");
  EXPECT_EQ(spans[0].start_ns, 1u);
  EXPECT_EQ(spans[1].name, "tcp.recv.decompress");
  EXPECT_EQ(spans[1].count, 7u) << "header and decoded buffer";
  EXPECT_EQ(spans[1].keys, (std::vector<molvex::TaskKey>{molvex::TaskKey("a")}));
  ASSERT_GE(spans[1].metadata.size(), 2u);
  EXPECT_EQ(spans[1].metadata[0], (std::pair<std::string, std::string>{"uncompressed_bytes", "7"}));
  // 2 header bytes plus a container of 28 + 5 bytes; the 7 above is the same header plus the 5
  // bytes of "hello".
  EXPECT_EQ(spans[1].metadata[1], (std::pair<std::string, std::string>{"compressed_bytes", "35"}));
}

TEST(PrecompressReceiveData, CountsPerKeyAndCodec) {
  std::vector<comm::PrecompressInput> in(2);
  in[0].header_len = 7;  // header only
  in[1].header_len = 3;
  in[1].buffers = {bytes_of(std::string(100, 'a'))};
  auto pre = comm::precompress_receive_data(std::move(in), comm::ConnectionSettings::from_config());
  ASSERT_EQ(pre.compressed.size(), 2u);
  EXPECT_TRUE(pre.compressed[0].empty());
  EXPECT_EQ(pre.raw_bytes[0], 7u);
  EXPECT_EQ(pre.wire_bytes[0], 7u);
  EXPECT_EQ(pre.codecs[0], molvex::CodecBuckets{});
  EXPECT_EQ(pre.raw_bytes[1], 103u);
  // The header travels uncompressed, so its 3 bytes count in full beside the container's size.
  EXPECT_EQ(pre.wire_bytes[1], 3 + pre.compressed[1][0].size());
  uint64_t counted = 0;
  for (auto c : pre.codecs[1].count) counted += c;
  // One buffer is counted once, under whichever codec was chosen; the test leaves that choice
  // open.
  EXPECT_EQ(counted, 1u);
  EXPECT_EQ(pre.total_raw_bytes, 110u);
  EXPECT_EQ(molvex::compression::decompress(pre.compressed[1][0], SIZE_MAX).value(), bytes_of(std::string(100, 'a')));
  EXPECT_LE(pre.compress_start_ns, pre.compress_end_ns);
}

}  // namespace
