// A value received in a message frame and sent on in another (a result on its way from a
// worker through the scheduler to a client) keeps the checksum it was verified with, and
// the frame it is sent on in is framed with it: what the next receiver checks is the sum
// taken where the bytes first arrived.
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

#include "comm/feed_parser.hpp"
#include "comm/comm/frame_parser.hpp"
#include "comm/comm/framing.hpp"
#include "comm/compression/container.hpp"
#include "comm/compression/owned_copy.hpp"

namespace comm = molvex::comm;
using molvex::Message;
using molvex::wire::Bytes;

namespace {

constexpr const char* kMismatch = "LZ4 decompress: invalid compressed data: raw checksum mismatch";

const comm::ConnectionSettings& raw_settings() {
  static const comm::ConnectionSettings s = [] {
    auto r = comm::ConnectionSettings::from_config();
    r.force_raw = true;
    return r;
  }();
  return s;
}

// Results for a client: one whose buffer is 3 MiB of noise, then a short one behind it.
Message result_message() {
  molvex::SerializedValue v;
  v.header = {1, 2, 3};
  Bytes b(3u << 20, 0);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& byte : b) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    byte = uint8_t(x >> 56);
  }
  v.buffers.push_back(std::move(b));
  std::vector<std::pair<molvex::TaskKey, molvex::SerializedValue>> results;
  results.emplace_back(molvex::TaskKey("k"), std::move(v));
  results.emplace_back(molvex::TaskKey("after"), molvex::SerializedValue{Bytes{7, 8, 9}, {}, {}, {}});
  return molvex::envelope::ToClient{molvex::ClientId("c"),
                                    molvex::ClientMessage(molvex::client_msg::TaskResults{std::move(results)})};
}

molvex::SerializedValue& value_of(Message& m) {
  auto& to = std::get<molvex::envelope::ToClient>(m.variant());
  return std::get<molvex::client_msg::TaskResults>(to.msg.variant()).results.at(0).second;
}

// The bytes of a frame as they go out.
Bytes wire_of(const Message& m) {
  auto f = comm::message_out_frame(m, raw_settings());
  EXPECT_TRUE(f) << f.error().display();
  Bytes out;
  for (size_t i = 0; i < f->pieces.size(); ++i) out.insert(out.end(), f->piece(i).begin(), f->piece(i).end());
  return out;
}

// Receives one frame the way a connection does, long fields read straight into place.
comm::CommResult<Message> receive(const Bytes& in) {
  auto p = molvex::testing::feed_parser(in, 65536);
  EXPECT_TRUE(p.done());
  return comm::decode_message_frame(std::get<comm::MessageFrameBody>(p.take()));
}

// What arrives carries the checksum of its own bytes, and passing it on puts exactly the
// bytes on the wire that a sender with a fresh copy of the value would.
TEST(PassedOnValue, CarriesItsChecksumAndFramesTheSameBytes) {
  const Message sent = result_message();
  auto got = receive(wire_of(sent));
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(*got, sent);
  const Bytes& buffer = std::as_const(value_of(*got)).buffers.at(0);
  ASSERT_TRUE(buffer.carried_crc32().has_value());
  EXPECT_EQ(*buffer.carried_crc32(), molvex::compression::crc32_of(buffer));

  const Bytes onward = wire_of(*got);
  EXPECT_EQ(onward, wire_of(sent));
  auto again = receive(onward);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, sent);
}

// A changed byte is refused by the next receiver wherever it happens: on either wire, or in
// memory behind the received value's back (the carried checksum then no longer matches,
// and the frame it goes on in says so). A change made through the value's own interface is
// a real change: the checksum is taken again and the new bytes arrive as they are.
TEST(PassedOnValue, AChangedByteIsRefusedUnlessItWasAWriteThroughTheValue) {
  const Message sent = result_message();
  const Bytes first = wire_of(sent);
  const size_t inside_value = first.size() / 2, after_value = first.size() - 2;

  for (size_t at : {inside_value, after_value}) {
    Bytes changed = first;
    changed[at] ^= 0x10;
    auto r = receive(changed);
    ASSERT_FALSE(r) << "first wire, byte " << at;
    EXPECT_EQ(r.error().text(), kMismatch);
  }

  struct Case {
    const char* name;
    void (*change)(Bytes& onward, Bytes& buffer);
    bool accepted;
  } cases[] = {
      {"on the second wire, inside the value", [](Bytes& w, Bytes&) { w[w.size() / 2] ^= 0x10; }, false},
      {"on the second wire, after the value", [](Bytes& w, Bytes&) { w[w.size() - 2] ^= 0x10; }, false},
      {"in memory, not through the value",
       [](Bytes&, Bytes& b) { const_cast<uint8_t*>(std::as_const(b).data())[12345] ^= 0x10; }, false},
      {"through the value", [](Bytes&, Bytes& b) { b[12345] ^= 0x10; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = receive(first);
    ASSERT_TRUE(got) << got.error().display();
    Bytes& buffer = value_of(*got).buffers.at(0);
    Bytes ignored;
    const bool on_the_wire = std::string_view(c.name).starts_with("on the second wire");
    if (!on_the_wire) c.change(ignored, buffer);
    Bytes onward = wire_of(*got);
    if (on_the_wire) c.change(onward, buffer);
    auto r = receive(onward);
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, *got);
      EXPECT_NE(*r, sent);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), kMismatch);
    }
  }
}

// A value whose borrowed buffer was copied with its sum for sending (a worker's result for
// a client, a client's scatter) goes out framed with the carried sum, so the sum must stand
// for the bytes that are sent: bytes changed in memory after the copy, behind the value's
// back, reach the receiver as a checksum mismatch, never as a value.
std::vector<uint8_t> value_noise(size_t n) {
  std::vector<uint8_t> v(n);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& byte : v) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    byte = uint8_t(x >> 56);
  }
  return v;
}

Message result_message_of(molvex::SerializedValue v) {
  std::vector<std::pair<molvex::TaskKey, molvex::SerializedValue>> results;
  results.emplace_back(molvex::TaskKey("k"), std::move(v));
  return molvex::envelope::ToClient{molvex::ClientId("c"),
                                    molvex::ClientMessage(molvex::client_msg::TaskResults{std::move(results)})};
}

TEST(CopiedValue, ArrivesAsCopiedAndAChangeBehindTheCopyIsRefused) {
  const auto original = value_noise((6u << 20) + 11);  // copied in pieces on the pool
  struct Case {
    const char* name;
    void (*change)(std::vector<uint8_t>& source, Bytes& copy);
    bool accepted;
  } cases[] = {
      {"no change", [](std::vector<uint8_t>&, Bytes&) {}, true},
      // The copy is what goes: the borrowed memory may be reused at once.
      {"the source, after the copy", [](std::vector<uint8_t>& s, Bytes&) { s[4u << 20] ^= 0x10; }, true},
      {"the copy, in memory behind its back, first piece",
       [](std::vector<uint8_t>&, Bytes& b) { const_cast<uint8_t*>(std::as_const(b).data())[17] ^= 0x10; }, false},
      {"the copy, in memory behind its back, last byte",
       [](std::vector<uint8_t>&, Bytes& b) { const_cast<uint8_t*>(std::as_const(b).data())[b.size() - 1] ^= 0x01; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = original;
    molvex::SerializedValue v;
    v.header = {1, 2, 3};
    v.zero_copy_buffers.push_back({molvex::PyObjectRef(), source.data(), source.size()});
    molvex::materialize_buffers(v, molvex::compression::summed_copy);
    ASSERT_TRUE(v.zero_copy_buffers.empty());
    ASSERT_TRUE(std::as_const(v.buffers.at(0)).carried_crc32().has_value());

    Message sent = result_message_of(std::move(v));
    c.change(source, value_of(sent).buffers.at(0));
    auto got = receive(wire_of(sent));
    if (!c.accepted) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), kMismatch);
      continue;
    }
    ASSERT_TRUE(got) << got.error().display();
    const Bytes& arrived = std::as_const(value_of(*got)).buffers.at(0);
    ASSERT_EQ(arrived.size(), original.size());
    EXPECT_EQ(std::memcmp(arrived.data(), original.data(), original.size()), 0);
    EXPECT_EQ(std::as_const(value_of(*got)).header, (Bytes{1, 2, 3}));
  }
}

}  // namespace
