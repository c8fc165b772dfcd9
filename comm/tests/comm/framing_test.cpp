#include <cstdlib>

#include <gtest/gtest.h>

#include "comm/framing.hpp"
#include "comm/test_messages.hpp"
#include "compression/container.hpp"
#include "config/config.hpp"

namespace comm = molvex::comm;
using molvex::Message;
using molvex::testing::message_of_size;

namespace {

// Walks the frames of a batch buffer: (type, body).
std::vector<std::pair<uint8_t, std::vector<uint8_t>>> frames_of(const std::vector<uint8_t>& buf) {
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
  size_t p = 0;
  while (p < buf.size()) {
    uint8_t type = buf.at(p);
    uint32_t n = comm::get_be32(&buf.at(p + 1));
    out.emplace_back(type, std::vector<uint8_t>(buf.begin() + p + 5, buf.begin() + p + 5 + n));
    p += 5 + n;
  }
  EXPECT_EQ(p, buf.size()) << "frames must follow one another with nothing between them";
  return out;
}

Message decode_body(uint8_t type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> plain = body;
  if (type == comm::kFrameCompressed) plain = molvex::compression::decompress(body, SIZE_MAX).value();
  auto d = molvex::decode_message(plain);
  EXPECT_TRUE(d.ok()) << d.error;
  return d.message;
}

TEST(FrameBatch, CompressesFrom4096BytesAndRoundTrips) {
  std::vector<Message> msgs = {message_of_size(4095), message_of_size(4096), message_of_size(20)};
  ASSERT_EQ(molvex::encoded_message_size(msgs[0]), 4095u);
  std::vector<uint8_t> buf;
  ASSERT_TRUE(comm::frame_batch(msgs, buf));
  auto frames = frames_of(buf);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].first, comm::kFramePlain);
  EXPECT_EQ(frames[0].second.size() + 5, 4100u);
  EXPECT_EQ(frames[1].first, comm::kFrameCompressed);
  EXPECT_EQ(frames[2].first, comm::kFramePlain);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(decode_body(frames[i].first, frames[i].second), msgs[i]);
}

TEST(FrameBatch, AppendsBehindExistingBytesAndAnEmptyBatchAddsNothing) {
  std::vector<uint8_t> buf = {9, 9, 9};
  ASSERT_TRUE(comm::frame_batch({}, buf));
  EXPECT_EQ(buf, (std::vector<uint8_t>{9, 9, 9}));
  std::vector<Message> one = {message_of_size(30)};
  ASSERT_TRUE(comm::frame_batch(one, buf));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 3), (std::vector<uint8_t>{9, 9, 9}));
  std::vector<uint8_t> expected = {0, 0, 0, 0, 30};
  auto enc = molvex::encode_message(one[0]);
  expected.insert(expected.end(), enc.begin(), enc.end());
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 3, buf.end()), expected);
}

TEST(FrameBatch, RawContainerWhenCompressionIsSwitchedOff) {
  setenv("MOLVEX_TCP_NO_COMPRESS", "1", 1);
  molvex::config::reset_for_tests();
  std::vector<Message> msgs = {message_of_size(4096)};
  std::vector<uint8_t> buf;
  ASSERT_TRUE(comm::frame_batch(msgs, buf));
  unsetenv("MOLVEX_TCP_NO_COMPRESS");
  molvex::config::reset_for_tests();
  auto frames = frames_of(buf);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, comm::kFrameCompressed);
  ASSERT_EQ(frames[0].second.size(), 4124u) << "tag, length, checksum and the 4096-byte encoding";
  EXPECT_TRUE(std::equal(molvex::compression::kRawTag.begin(), molvex::compression::kRawTag.end(),
                         frames[0].second.begin()));
  EXPECT_EQ(decode_body(frames[0].first, frames[0].second), msgs[0]);
}

}  // namespace
