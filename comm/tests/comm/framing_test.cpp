#include <cstdlib>

#include <gtest/gtest.h>

#include "comm/comm/frame_parser.hpp"
#include "comm/comm/framing.hpp"
#include "comm/test_messages.hpp"
#include "comm/compression/container.hpp"

namespace comm = molvex::comm;
using molvex::Message;
using molvex::testing::message_of_size;

namespace {

// The settings of a node that left everything at its default.
const comm::ConnectionSettings& defaults() {
  static const comm::ConnectionSettings s = comm::ConnectionSettings::from_config();
  return s;
}

// Walks the frames of a batch buffer: (type, body).
std::vector<std::pair<uint8_t, molvex::wire::Bytes>> frames_of(const molvex::wire::Bytes& buf) {
  std::vector<std::pair<uint8_t, molvex::wire::Bytes>> out;
  size_t p = 0;
  while (p < buf.size()) {
    uint8_t type = buf.at(p);
    uint32_t n = comm::get_be32(&buf.at(p + 1));
    out.emplace_back(type, molvex::wire::Bytes(buf.begin() + p + 5, buf.begin() + p + 5 + n));
    p += 5 + n;
  }
  EXPECT_EQ(p, buf.size()) << "frames must follow one another with nothing between them";
  return out;
}

Message decode_body(uint8_t type, const molvex::wire::Bytes& body) {
  molvex::wire::Bytes plain = body;
  if (type == comm::kFrameCompressed) plain = molvex::compression::decompress(body, SIZE_MAX).value();
  auto d = molvex::decode_message(plain);
  EXPECT_TRUE(d.ok()) << d.error;
  return d.message;
}

TEST(FrameBatch, CompressesFrom4096BytesAndRoundTrips) {
  std::vector<Message> msgs = {message_of_size(4095), message_of_size(4096), message_of_size(20)};
  ASSERT_EQ(molvex::encoded_message_size(msgs[0]), 4095u);
  molvex::wire::Bytes buf;
  ASSERT_TRUE(comm::frame_batch(msgs, buf, defaults()));
  auto frames = frames_of(buf);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].first, comm::kFramePlain);
  EXPECT_EQ(frames[0].second.size() + 5, 4100u);
  EXPECT_EQ(frames[1].first, comm::kFrameCompressed);
  EXPECT_EQ(frames[2].first, comm::kFramePlain);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(decode_body(frames[i].first, frames[i].second), msgs[i]);
}

TEST(FrameBatch, AppendsBehindExistingBytesAndAnEmptyBatchAddsNothing) {
  molvex::wire::Bytes buf = {9, 9, 9};
  ASSERT_TRUE(comm::frame_batch({}, buf, defaults()));
  EXPECT_EQ(buf, (molvex::wire::Bytes{9, 9, 9}));
  std::vector<Message> one = {message_of_size(30)};
  ASSERT_TRUE(comm::frame_batch(one, buf, defaults()));
  EXPECT_EQ(molvex::wire::Bytes(buf.begin(), buf.begin() + 3), (molvex::wire::Bytes{9, 9, 9}));
  molvex::wire::Bytes expected = {0, 0, 0, 0, 30};
  auto enc = molvex::encode_message(one[0]);
  expected.insert(expected.end(), enc.begin(), enc.end());
  EXPECT_EQ(molvex::wire::Bytes(buf.begin() + 3, buf.end()), expected);
}

TEST(FrameBatch, RawContainerWhenCompressionIsSwitchedOff) {
  comm::ConnectionSettings raw = defaults();
  raw.force_raw = true;
  std::vector<Message> msgs = {message_of_size(4096)};
  molvex::wire::Bytes buf;
  ASSERT_TRUE(comm::frame_batch(msgs, buf, raw));
  auto frames = frames_of(buf);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, comm::kFrameCompressed);
  ASSERT_EQ(frames[0].second.size(), 4124u) << "tag, length, checksum and the 4096-byte encoding";
  EXPECT_TRUE(std::equal(molvex::compression::kRawTag.begin(), molvex::compression::kRawTag.end(),
                         frames[0].second.begin()));
  EXPECT_EQ(decode_body(frames[0].first, frames[0].second), msgs[0]);
}

// A task result whose value holds one out-of-band buffer of `n` bytes, incompressible or
// all zeros.
Message result_with_buffer(size_t n, bool incompressible) {
  molvex::SerializedValue v;
  v.header = {1, 2, 3};
  molvex::wire::Bytes b(n, 0);
  if (incompressible) {
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < n; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b[i] = static_cast<uint8_t>(x);
    }
  }
  v.buffers.push_back(std::move(b));
  return molvex::envelope::ToClient{molvex::ClientId("c"),
                                    molvex::ClientMessage(molvex::client_msg::TaskResult{molvex::TaskKey("k"), std::move(v)})};
}

const molvex::wire::Bytes& buffer_of(const Message& m) {
  auto& tr = std::get<molvex::client_msg::TaskResult>(std::get<molvex::envelope::ToClient>(m.variant()).msg.variant());
  return tr.value.buffers.at(0);
}

molvex::wire::Bytes concatenated(const comm::OutFrame& f) {
  molvex::wire::Bytes out;
  for (size_t i = 0; i < f.pieces.size(); ++i) out.insert(out.end(), f.piece(i).begin(), f.piece(i).end());
  EXPECT_EQ(out.size(), f.size());
  return out;
}

// Above 13107200 bytes the sample test always runs, so the codec choice is deterministic.
constexpr size_t kTestedAlways = 13u << 20;

// The frames written for sending carry exactly the bytes of the batch encoder, while a
// large value that no codec shrinks is written from the message itself, not from a copy.
TEST(OutFrames, SameBytesAsTheBatchEncoderWithLargeValuesReferenced) {
  struct Case {
    const char* name;
    bool incompressible;
    bool referenced;
  };
  for (const Case& c : {Case{"incompressible", true, true}, Case{"zeros", false, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<Message> msgs = {message_of_size(20), result_with_buffer(kTestedAlways, c.incompressible),
                                 message_of_size(5000)};
    molvex::wire::Bytes expected;
    ASSERT_TRUE(comm::frame_batch(msgs, expected, defaults()));
    auto batch = comm::batch_out_frame(msgs, defaults());
    ASSERT_TRUE(batch);
    EXPECT_EQ(concatenated(*batch), expected);
    const uint8_t* value_bytes = buffer_of(msgs[1]).data();
    bool points_into_message = false;
    for (const auto& piece : batch->pieces) points_into_message |= piece.external == value_bytes;
    EXPECT_EQ(points_into_message, c.referenced);

    auto single = comm::message_out_frame(msgs[1], defaults());
    ASSERT_TRUE(single);
    auto frames = frames_of(concatenated(*single));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first, comm::kFrameCompressed);
    EXPECT_EQ(decode_body(frames[0].first, frames[0].second), msgs[1]);
    EXPECT_EQ(single->label_at(single->size() - 1), std::string("message body"));
  }
}

// With compression switched off a large value that a codec would shrink goes out raw as
// well, written from where it lies in the message.
TEST(OutFrames, SwitchedOffCompressionSendsLargeValuesRaw) {
  comm::ConnectionSettings raw = defaults();
  raw.force_raw = true;
  Message m = result_with_buffer(kTestedAlways, /*incompressible=*/false);
  auto out = comm::message_out_frame(m, raw);
  ASSERT_TRUE(out);
  bool points_into_message = false;
  for (const auto& piece : out->pieces) points_into_message |= piece.external == buffer_of(m).data();
  EXPECT_TRUE(points_into_message);
  auto frames = frames_of(concatenated(*out));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(std::equal(molvex::compression::kRawTag.begin(), molvex::compression::kRawTag.end(),
                         frames[0].second.begin()));
  EXPECT_EQ(decode_body(frames[0].first, frames[0].second), m);
}

// A raw body is checked and decoded where it lies: one changed payload byte is refused
// with the container's own failure text.
TEST(OutFrames, RawBodyDecodesInPlaceAndAChangedByteIsRefused) {
  Message m = result_with_buffer(kTestedAlways, true);
  auto out = comm::message_out_frame(m, defaults());
  ASSERT_TRUE(out);
  auto frames = frames_of(concatenated(*out));
  ASSERT_EQ(frames.size(), 1u);
  auto& body = frames[0].second;
  ASSERT_TRUE(molvex::compression::raw_payload_crc(body).has_value());
  auto ok = comm::decode_message_frame(comm::kFrameCompressed, molvex::wire::Bytes(body));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, m);
  auto too_small = comm::decode_message_frame(comm::kFrameCompressed, body, body.size() / 2);
  ASSERT_FALSE(too_small);
  body[body.size() / 2] ^= 0x40;
  auto bad = comm::decode_message_frame(comm::kFrameCompressed, body);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "LZ4 decompress: invalid compressed data: raw checksum mismatch");
}

// A received body is given up to the decoder: a value byte string that fills half of it
// or more keeps the body's allocation, and whatever follows it in the body still decodes.
TEST(OutFrames, ALargeValueTakesOverTheBodyItArrivedIn) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    int taker;  // index of the buffer expected to keep the body, -1 for none
  };
  const Case cases[] = {
      {"large then small", {3u << 20, 100}, 0},
      {"small then large", {100, 3u << 20}, 1},
      {"two halves, neither more", {3u << 20, 3u << 20}, -1},
      {"large but below the threshold", {200000}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<molvex::TaskKey, molvex::SerializedValue>> results;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      molvex::SerializedValue v;
      v.header = {uint8_t(i)};
      v.buffers.push_back(molvex::wire::Bytes(c.sizes[i], uint8_t(0x30 + i)));
      results.emplace_back(molvex::TaskKey("k" + std::to_string(i)), std::move(v));
    }
    Message m = molvex::envelope::ToClient{molvex::ClientId("c"),
                                           molvex::ClientMessage(molvex::client_msg::TaskResults{results})};
    auto body = molvex::encode_message(m);
    const uint8_t* body_memory = body.data();
    auto got = comm::decode_message_frame(comm::kFramePlain, std::move(body));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, m);
    auto& rs = std::get<molvex::client_msg::TaskResults>(std::get<molvex::envelope::ToClient>(got->variant()).msg.variant());
    for (size_t i = 0; i < rs.results.size(); ++i) {
      EXPECT_EQ(rs.results[i].second.buffers.at(0).data() == body_memory, int(i) == c.taker) << "buffer " << i;
    }
  }
}

}  // namespace
