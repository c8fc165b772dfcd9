/*
 * Runs comm::StreamComm against a scripted in-memory stream, so that short writes, failures,
 * stalls and the exact bytes on the wire can be set up and checked. A test either lets a
 * connection write and compares the script's output, or builds frames by hand and lets a
 * connection read them. A frame starts with one type byte; plain and compressed frames go on with
 * a four-byte big-endian body length, bulk frames with their own fields. Byte counters outlive a
 * single connection, so tests note a starting value, compare differences, and release what
 * delivered bulk frames added. Tests that must stop half-way spawn the coroutine and turn the
 * io_context by hand.
 */
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async/asyncutil/cancel.hpp"
#include "asyncutil/run_util.hpp"
#include "comm/unowned_counters.hpp"
#include "comm/comm/counters.hpp"
#include "comm/comm/settings.hpp"
#include "comm/comm/framing.hpp"
#include "comm/comm/in_flight.hpp"
#include "comm/scripted_stream.hpp"
#include "comm/comm/stream_comm.hpp"
#include "comm/test_messages.hpp"
#include "comm/compression/container.hpp"
#include "core/tracing/tracing.hpp"

namespace asio = boost::asio;
namespace comm = molvex::comm;
using molvex::Message;
using molvex::testing::as_receive_data;
using molvex::testing::bytes_of;
using molvex::testing::register_client;
using molvex::testing::Script;
using molvex::testing::scripted_comm;
using molvex::testing::WriteStep;

namespace {

// Connections made by these helpers use the executor of `io`, so their coroutines advance only
// while a test drives that context.
struct Fixture : ::testing::Test {
  asio::io_context io;
  template <class T>
  T run(asio::awaitable<T> a) {
    // In calls such as run(reader_of(x)->recv()) the temporary shared_ptr lives to the end of the
    // full expression, which keeps the connection alive while the receive runs.
    return molvex::testing::run_on(io, std::move(a));
  }
  // A connection whose reads come from `input`.
  std::shared_ptr<comm::StreamComm> reader_of(molvex::wire::Bytes input, bool hang_at_end = false,
                                              size_t read_chunk = SIZE_MAX) {
    auto s = std::make_shared<Script>();
    s->input = std::move(input);
    s->hang_at_end = hang_at_end;
    // The limit holds for each read of the stream, so a test can decide where one read ends and
    // the next begins.
    s->read_chunk = read_chunk;
    return scripted_comm(s, io.get_executor());
  }
  // What a connection writes for `msgs`, each sent on its own.
  molvex::wire::Bytes sent_bytes(std::vector<Message> msgs) {
    auto s = std::make_shared<Script>();
    auto c = scripted_comm(s, io.get_executor());
    // Every send finishes before the next starts, so the frames stand in the output in the order
    // of `msgs`. A failed send is recorded, but the bytes written so far are still returned.
    for (auto& m : msgs) {
      auto r = run(c->send(std::move(m)));
      EXPECT_TRUE(r) << r.error().display();
    }
    return s->output;
  }
};

using StreamSend = Fixture;
using StreamRecv = Fixture;
using StreamClose = Fixture;

// Builds the expected frame without the writer under test: type 0, the length of the encoding in
// bytes 1 to 4, then the encoding itself. An encoding of 300 bytes gives 0, 0, 0, 1, 44 and a
// frame of 305 bytes.
molvex::wire::Bytes plain_frame(const Message& m) {
  auto enc = molvex::encode_message(m);
  molvex::wire::Bytes f = {0, 0, 0, 0, 0};
  comm::put_be32(f.data() + 1, static_cast<uint32_t>(enc.size()));
  f.insert(f.end(), enc.begin(), enc.end());
  return f;
}

TEST_F(StreamSend, WritesOnePlainFrameAndCountsItsBytes) {
  auto m = register_client("c-1");
  // Earlier tests may have moved the counter already, so only the difference across the send means
  // anything.
  uint64_t before = molvex::testing::unowned().socket_tx_bytes.load();
  auto out = sent_bytes({m});
  EXPECT_EQ(out, plain_frame(m));
  EXPECT_EQ(molvex::testing::unowned().socket_tx_bytes.load() - before, out.size());
}

// Two connections of one process, built with different settings, each compress as their
// own settings say: a node that switched compression off writes raw containers while the
// other compresses the same message.
TEST_F(StreamSend, EachConnectionCompressesAsItsSettingsSay) {
  // Both settings start from the same configuration and differ in force_raw alone, so a difference
  // in the output comes from that switch.
  auto raw_settings = comm::ConnectionSettings::from_config();
  raw_settings.force_raw = true;
  auto packed_settings = comm::ConnectionSettings::from_config();
  packed_settings.force_raw = false;
  auto raw_script = std::make_shared<Script>();
  auto packed_script = std::make_shared<Script>();
  auto raw = scripted_comm(raw_script, io.get_executor(), std::make_shared<const comm::ConnectionSettings>(raw_settings));
  auto packed =
      scripted_comm(packed_script, io.get_executor(), std::make_shared<const comm::ConnectionSettings>(packed_settings));
  const Message m = molvex::testing::message_of_size(64 << 10);  // compressible filler
  ASSERT_TRUE(run(raw->send(m)));
  ASSERT_TRUE(run(packed->send(m)));
  auto body_of = [](const molvex::wire::Bytes& out) {
    // EXPECT is used here because a gtest ASSERT returns without a value, which a lambda that
    // returns a span cannot do.
    EXPECT_GE(out.size(), 5u);
    EXPECT_EQ(out[0], comm::kFrameCompressed);
    // Skips the type byte and the four length bytes, so the body starts with the container's tag.
    return std::span<const uint8_t>(out).subspan(5);
  };
  auto raw_body = body_of(raw_script->output);
  auto packed_body = body_of(packed_script->output);
  const auto& tag = molvex::compression::kRawTag;
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), raw_body.begin()));
  EXPECT_FALSE(std::equal(tag.begin(), tag.end(), packed_body.begin()));
  EXPECT_LT(packed_body.size(), raw_body.size());
}

TEST_F(StreamSend, ShortWritesStillProduceWholeFrames) {
  auto s = std::make_shared<Script>();
  // The steps cover at most 300 bytes. Once they are used up the script accepts whole writes, so
  // both the short and the unlimited path can occur within the three frames.
  for (int i = 0; i < 100; ++i) s->writes.push_back(WriteStep::accept(3));
  auto c = scripted_comm(s, io.get_executor());
  auto m = register_client(std::string(200, 'q'));
  ASSERT_TRUE(run(c->send(m)));
  // The batch must put the same bytes on the wire as two single sends, with nothing around them.
  ASSERT_TRUE(run(c->send_batch({m, m})));
  auto expected = plain_frame(m);
  auto f = expected;
  expected.insert(expected.end(), f.begin(), f.end());
  expected.insert(expected.end(), f.begin(), f.end());
  EXPECT_EQ(s->output, expected);
}

TEST_F(StreamSend, FailedWritePoisonsTheConnection) {
  // The scripts follow the order of the writes: type byte, four length bytes, body. Accepting 1
  // byte and then failing hits the length; accepting 1 and 4 hits the body. The expected text
  // names the field that was being written.
  struct Case {
    std::vector<WriteStep> script;
    std::string text;
  } cases[] = {
      {{WriteStep::accept(1), WriteStep::fail(105, "No buffer space available (os error 105)")},
       "writing message length: No buffer space available (os error 105)"},
      {{WriteStep::accept(1), WriteStep::accept(4), WriteStep::zero()}, "writing message body: write zero"},
      {{WriteStep::fail(104, "Connection reset by peer (os error 104)")},
       "writing message type: Connection reset by peer (os error 104)"},
  };
  for (auto& c : cases) {
    auto s = std::make_shared<Script>();
    // A write that takes zero bytes has to end as the error "write zero"; retrying it without
    // limit would never finish if the stream kept taking nothing.
    s->writes.assign(c.script.begin(), c.script.end());
    auto conn = scripted_comm(s, io.get_executor());
    auto r = run(conn->send(register_client("abc")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), comm::CommError::io(c.text));
    EXPECT_TRUE(conn->is_closed()) << "a half-written frame must not be followed by anything";
    // The three cases leave 1, 5 and 0 bytes behind. Even the last one, where no byte got out,
    // closes the connection, and the second send must not add to any of them.
    size_t written = s->output.size();
    auto again = run(conn->send(register_client("next")));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is_closed());
    EXPECT_EQ(s->output.size(), written);
  }
}

TEST_F(StreamSend, AbandonedSendMidFrameClosesTheConnection) {
  auto s = std::make_shared<Script>();
  s->writes = {WriteStep::accept(1), WriteStep::hang()};  // the type byte, then the rest hangs
  auto conn = scripted_comm(s, io.get_executor());
  // The lambda takes the connection as a parameter because coroutine parameters are copied into
  // the coroutine frame, while captures stay in the closure object, which may be gone by the time
  // the coroutine resumes.
  auto send = [](std::shared_ptr<comm::StreamComm> c) -> asio::awaitable<void> {
    (void)co_await c->send(register_client("abc"));
  };
  auto task = molvex::async::spawn(io.get_executor(), send(conn));
  // poll() runs what is ready and returns without blocking, which leaves the send parked in its
  // second write with one byte out.
  io.poll();
  EXPECT_EQ(s->output.size(), 1u);
  task.cancel();
  // Cancelling is not immediate: the context has to turn until the task has unwound. `conn` is
  // still held here, so the stream must be released by closing, not by the destruction of the
  // connection.
  molvex::testing::run_until(io, [&] { return task.finished() && s->destroyed; });
  EXPECT_TRUE(conn->is_closed());
  EXPECT_TRUE(s->destroyed) << "the stream is released once the abandoned send lets go of it";
}

// The check for a closed connection also applies when there is nothing to write, so an empty batch
// cannot report success on a dead connection.
TEST_F(StreamSend, EmptyBatchWritesNothingButFailsWhenClosed) {
  auto s = std::make_shared<Script>();
  auto c = scripted_comm(s, io.get_executor());
  EXPECT_TRUE(run(c->send_batch({})));
  EXPECT_TRUE(s->output.empty());
  c->close();
  auto r = run(c->send_batch({}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_closed());
}

TEST_F(StreamSend, BulkFrameWithoutKeysHasItsFixedLength) {
  auto out = sent_bytes({molvex::testing::receive_data("w:1", "w:22", {}, 7, 8)});
  // The fixed part is 1 type byte, two 4-byte string lengths, two 8-byte numbers and a 4-byte key
  // count: 1 + 8 + 16 + 4 = 29. The strings add 3 and 4, which makes 36.
  ASSERT_EQ(out.size(), 29u + 3 + 4);
  molvex::wire::Bytes expected = {1, 0, 0, 0, 3, 'w', ':', '1', 0, 0, 0, 4, 'w', ':', '2', '2'};
  // The type and both strings take 1 + 7 + 8 = 16 bytes, and the first number, big-endian, fills
  // bytes 16 to 23. That is why 24 bytes are compared below and the 8 after them are left out.
  for (uint64_t v : {7ull}) {
    for (int i = 7; i >= 0; --i) expected.push_back(uint8_t(v >> (8 * i)));
  }
  EXPECT_EQ(molvex::wire::Bytes(out.begin(), out.begin() + 24), expected);
  // The write start is the writer's clock, not the message's; then a key count of 0.
  EXPECT_EQ(molvex::wire::Bytes(out.end() - 4, out.end()), (molvex::wire::Bytes{0, 0, 0, 0}));
}

TEST_F(StreamSend, PrecompressedCountMismatchWritesNothing) {
  auto s = std::make_shared<Script>();
  auto c = scripted_comm(s, io.get_executor());
  auto m = molvex::testing::receive_data("w", "v", {{"a", {}, {}, 1}, {"b", {}, {}, 1}});
  // A reference into `m`, which therefore has to stay alive and unchanged until the send is done.
  auto& rd = as_receive_data(m);
  comm::PreCompressedReceiveData pre;
  pre.compressed.resize(1);
  // Two keys meet one compressed entry. The mismatch is found before the first write, so no
  // partial frame exists and the connection may stay open, unlike after a failed write.
  auto r = run(c->send_precompressed(molvex::WorkerAddress("w"), rd.keys, "v", 1, std::move(pre)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), comm::CommError::serialization("precompressed key count mismatch: keys=2 compressed=1"));
  EXPECT_TRUE(s->output.empty());
  EXPECT_FALSE(c->is_closed());
}

TEST_F(StreamRecv, BulkDataRoundTripsThroughEveryReceive) {
  // The values cover a long buffer, an empty one between two others, a key with no header or
  // buffers, and a negative size.
  std::vector<molvex::testing::Value> values = {
      {"x-1", {1, 2, 3}, {bytes_of(std::string(9000, 'a')), {}, bytes_of("tiny")}, 1000},
      {"x-2", {}, {}, -4}};
  auto msg = molvex::testing::receive_data("tcp://w:1", "tcp://v:2", values);
  auto wire = sent_bytes({msg});
  ASSERT_EQ(wire.at(0), comm::kFrameBulk);
  // An ASSERT inside this lambda leaves only the lambda. The key counts are compared first because
  // the loop indexes both lists by the length of `a`.
  auto same_data = [&](const Message& got) {
    auto& a = as_receive_data(got);
    auto& b = as_receive_data(msg);
    ASSERT_EQ(a.keys.size(), b.keys.size());
    for (size_t i = 0; i < a.keys.size(); ++i) {
      EXPECT_EQ(std::get<0>(a.keys[i]), std::get<0>(b.keys[i]));
      EXPECT_EQ(std::get<1>(a.keys[i]).header, std::get<1>(b.keys[i]).header);
      EXPECT_EQ(std::get<1>(a.keys[i]).buffers, std::get<1>(b.keys[i]).buffers);
      EXPECT_EQ(std::get<2>(a.keys[i]), std::get<2>(b.keys[i]));
    }
    EXPECT_EQ(a.from_worker, b.from_worker);
    EXPECT_EQ(a.send_start_ns, b.send_start_ns);
  };
  int64_t base = molvex::testing::unowned().inbound_in_flight_bytes.load();
  auto r1 = run(reader_of(wire)->recv());
  ASSERT_TRUE(r1) << r1.error().display();
  same_data(*r1);
  auto r2 = run(reader_of(wire)->recv_batch(10));
  ASSERT_TRUE(r2) << r2.error().display();
  ASSERT_EQ(r2->size(), 1u);
  same_data((*r2)[0]);
  // recv_raw hands over the containers undecoded, so the keys are looked at through `compressed`
  // instead of being compared with the message.
  auto r3 = run(reader_of(wire)->recv_raw());
  ASSERT_TRUE(r3) << r3.error().display();
  ASSERT_TRUE(r3->is_compressed());
  EXPECT_EQ(r3->compressed->keys.size(), 2u);
  EXPECT_NE(r3->compressed->read_done_ns, 0u);
  // Three receives of the same frame add 1000 each. The key with size -4 adds nothing; it must not
  // lower the count to 2988.
  EXPECT_EQ(molvex::testing::unowned().inbound_in_flight_bytes.load() - base, 3000) << "each delivered frame stays counted";
  // The receiver of a delivered frame owes this release; here it brings the counter back to `base`
  // for the tests that follow.
  comm::release_inbound_in_flight(molvex::testing::unowned(), 3000);
}

// A bulk frame whose one buffer is a raw container with a wrong checksum.
molvex::wire::Bytes corrupt_bulk_frame(int64_t nbytes) {
  auto container = molvex::compression::raw(bytes_of("payload"));
  // Flipping one bit spoils the checksum but keeps the container's length, so the frame itself can
  // still be read to its end and the failure comes from decoding.
  container.back() ^= 1;
  molvex::wire::Bytes f = {1};
  auto u32 = [&](uint32_t v) {
    for (int i = 3; i >= 0; --i) f.push_back(uint8_t(v >> (8 * i)));
  };
  auto u64 = [&](uint64_t v) {
    for (int i = 7; i >= 0; --i) f.push_back(uint8_t(v >> (8 * i)));
  };
  // Field order: the two addresses with their lengths, two 8-byte numbers, the key count. Then for
  // the key: its name, an empty header, the declared size, the buffer count, and the buffer's
  // length and bytes.
  u32(1), f.push_back('t'), u32(1), f.push_back('s'), u64(1), u64(2), u32(1);
  u32(1), f.push_back('k'), u32(0), u64(static_cast<uint64_t>(nbytes)), u32(1);
  u64(container.size());
  f.insert(f.end(), container.begin(), container.end());
  return f;
}

TEST_F(StreamRecv, DroppedTaskDataGivesItsInFlightBytesBack) {
  int64_t base = molvex::testing::unowned().inbound_in_flight_bytes.load();
  auto frame = corrupt_bulk_frame(500);
  auto r1 = run(reader_of(frame)->recv());
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), comm::CommError::serialization("LZ4 decompress: invalid compressed data: raw checksum mismatch"));
  // With no good message ahead of it, the broken frame makes the batch itself fail; compare
  // BatchKeepsWhatItReadAndReportsTheFailureNext, where two messages come first.
  auto r2 = run(reader_of(frame)->recv_batch(5));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), "LZ4 decompress: invalid compressed data: raw checksum mismatch");
  // Cut short inside the frame: the peer went away.
  auto cut = molvex::wire::Bytes(frame.begin(), frame.end() - 3);
  auto r3 = run(reader_of(cut)->recv_raw());
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error(), comm::CommError::io("early eof"));
  // None of the three frames reached a caller, so nobody would release their 500 bytes; the
  // failing receive has to do it on both the decoding and the reading path.
  EXPECT_EQ(molvex::testing::unowned().inbound_in_flight_bytes.load(), base);
}

TEST_F(StreamRecv, ErrorsOfBadInput) {
  auto good = plain_frame(register_client("ok"));
  // The input {3, 0, 0} is too short to hold a length, so getting "unknown message type" instead
  // of "early eof" shows that the type is judged before more is read. An empty expected text means
  // that only the kind is compared.
  struct Case {
    molvex::wire::Bytes input;
    comm::CommError error;
  } cases[] = {
      {{3, 0, 0}, comm::CommError::serialization("unknown message type: 3")},
      {{255}, comm::CommError::serialization("unknown message type: 255")},
      {{}, comm::CommError::io("early eof")},
      {molvex::wire::Bytes(good.begin(), good.end() - 1), comm::CommError::io("early eof")},
      {{2, 0, 0, 0, 3, 1, 2, 3}, comm::CommError::serialization("")},  // body is no container
  };
  for (auto& c : cases) {
    auto r = run(reader_of(c.input)->recv());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.error.kind());
    if (!c.error.text().empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // A body of length zero is a complete frame but not a valid encoding, so it must fail as a
  // serialization error and not as an end of input.
  auto zero_body = run(reader_of({0, 0, 0, 0, 0})->recv());
  ASSERT_FALSE(zero_body);
  EXPECT_EQ(zero_body.error().kind(), comm::CommError::Kind::Serialization);
  // Bytes after a complete encoding are ignored.
  auto padded = plain_frame(register_client("ok"));
  // Byte 4 is the lowest byte of the length. Adding 3 without a carry works because this encoding
  // is short; the three bytes appended next fill the declared length.
  padded[4] += 3;
  padded.insert(padded.end(), {7, 7, 7});
  auto r = run(reader_of(padded)->recv());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, register_client("ok"));
}

TEST_F(StreamRecv, OversizedBulkBufferIsRefusedBeforeAllocating) {
  molvex::wire::Bytes f = {1, 0, 0, 0, 1, 't', 0, 0, 0, 1, 's'};
  // These 16 zero bytes are the two 8-byte numbers; the key that follows declares a size of zero
  // and one buffer.
  f.insert(f.end(), 16, 0);
  f.insert(f.end(), {0, 0, 0, 1, 0, 0, 0, 1, 'k', 0, 0, 0, 0});
  f.insert(f.end(), 8, 0);
  f.insert(f.end(), {0, 0, 0, 1});
  f.insert(f.end(), 8, 0xff);  // a buffer of 2^64 - 1 bytes
  auto c = reader_of(f);
  auto r = run(c->recv_raw());
  ASSERT_FALSE(r);
  // The input ends right after the length field, so trying to read the buffer would give the
  // "early eof" I/O error. The serialization kind shows that the length itself was refused.
  EXPECT_EQ(r.error().kind(), comm::CommError::Kind::Serialization);
  EXPECT_TRUE(c->is_closed());
}

TEST_F(StreamRecv, BatchTakesOnlyFramesWhoseStartIsBuffered) {
  auto a = plain_frame(register_client("a")), b = plain_frame(register_client("b")),
       c = plain_frame(register_client("c"));
  // Two whole frames and 3 bytes of a third: 2 messages. With 4 bytes of the third the
  // batch waits for the rest of it (here: the rest is there, in a later read).
  for (size_t third : {3, 4}) {
    molvex::wire::Bytes in = a;
    in.insert(in.end(), b.begin(), b.end());
    // The read limit makes the first read end 3 or 4 bytes into the third frame, as long as the
    // reader asks for that much at once.
    size_t first_read = in.size() + third;
    in.insert(in.end(), c.begin(), c.end());
    // The stream waits at the end of its input, so a batch that went looking for a fourth frame
    // would never return. This way the test also shows that recv_batch(5) settles for fewer than
    // 5.
    auto conn = reader_of(in, true, first_read);
    auto r = run(conn->recv_batch(5));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), third == 3 ? 2u : 3u);
  }
  molvex::wire::Bytes two = a;
  two.insert(two.end(), b.begin(), b.end());
  auto conn = reader_of(two, true);
  // A limit of 0 is treated like 1, so a successful batch is not empty. The second call then gets
  // "b", which shows that the first left that frame in place.
  for (size_t max : {0, 1}) {
    auto r = run(conn->recv_batch(max));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0], register_client(max == 0 ? "a" : "b"));
  }
}

TEST_F(StreamRecv, BatchKeepsWhatItReadAndReportsTheFailureNext) {
  auto a = plain_frame(register_client("a")), b = plain_frame(register_client("b"));
  molvex::wire::Bytes in = a;
  in.insert(in.end(), b.begin(), b.end());
  in.push_back(9);  // a frame of unknown type
  // A good frame behind the bad one: the reader must not skip ahead and deliver it, because after
  // an unknown type there is no way to tell where the next frame begins.
  in.insert(in.end(), a.begin(), a.end());
  auto conn = reader_of(in);
  auto r = run(conn->recv_batch(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<Message>{register_client("a"), register_client("b")}));
  // The failure is held back for one call, so the two messages already read are not lost together
  // with the error.
  auto next = run(conn->recv_batch(10));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), comm::CommError::serialization("unknown message type: 9"));
}

TEST_F(StreamRecv, CountsEveryByteOfAFrame) {
  auto f = plain_frame(register_client("count me"));
  uint64_t before = molvex::testing::unowned().socket_rx_bytes.load();
  ASSERT_TRUE(run(reader_of(f)->recv()));
  // The size includes the 5 header bytes, so they must be counted along with the body.
  EXPECT_EQ(molvex::testing::unowned().socket_rx_bytes.load() - before, f.size());
}

TEST_F(StreamClose, OutsideTheRuntimeWithFreeLocksReleasesAtOnce) {
  auto s = std::make_shared<Script>();
  auto c = scripted_comm(s, io.get_executor());
  c->close();
  // A second close must do no harm. The stream is gone before `io` has run at all, since neither a
  // send nor a receive is under way.
  c->close();
  EXPECT_TRUE(s->destroyed);
  // The closed state is lasting: a repeated receive gets the same answer instead of touching the
  // released stream.
  for (int i = 0; i < 2; ++i) {
    auto r = run(c->recv());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_closed());
  }
}

// close() on another thread while a receive waits for bytes: the receive ends with
// ChannelClosed every time, and the stream is released afterwards.
TEST_F(StreamClose, RacingABlockedReceive) {
  asio::io_context rt;
  // Without the guard, run() would return whenever the context had no work, such as between two
  // iterations, and later receives would never be run.
  auto guard = asio::make_work_guard(rt);
  std::thread runner([&] { rt.run(); });
  for (int i = 0; i < 10000; ++i) {
    auto s = std::make_shared<Script>();
    s->hang_at_end = true;
    auto c = scripted_comm(s, rt.get_executor());
    auto fut = asio::co_spawn(rt, c->recv(), asio::use_future);
    // Yielding in every second round varies the timing, so that close() may arrive before the
    // receive has started as well as while it waits.
    if (i % 2) std::this_thread::yield();
    c->close();
    // Blocks until the receive has ended; a lost wake-up would show as a test that never finishes.
    auto r = fut.get();
    ASSERT_FALSE(r) << "iteration " << i;
    ASSERT_TRUE(r.error().is_closed()) << r.error().display();
  }
  // Dropping the guard lets run() return once the remaining handlers are done; joining first would
  // wait forever.
  guard.reset();
  runner.join();
}

TEST_F(StreamRecv, SpansOfTheReceivePaths) {
  auto bulk = sent_bytes({molvex::testing::receive_data("w", "v", {{"k1", {1}, {bytes_of("data")}, 0}})});
  auto a = plain_frame(register_client("a"));
  // Spans collected earlier are taken and thrown away on the next line, so the count of 2 below
  // covers just the two receives of this test.
  molvex::enable_tracing(1000);
  (void)molvex::take_spans();
  ASSERT_TRUE(run(reader_of(bulk)->recv_raw()));
  molvex::wire::Bytes two = a;
  two.insert(two.end(), a.begin(), a.end());
  // Two messages taken in one batch give a single span whose count is 2, not one span per message.
  ASSERT_TRUE(run(reader_of(two)->recv_batch(10)));
  auto spans = molvex::take_spans();
  molvex::disable_tracing();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "tcp.recv.read");
  EXPECT_EQ(spans[0].keys, (std::vector<molvex::TaskKey>{molvex::TaskKey("k1")}));
  ASSERT_EQ(spans[0].metadata.size(), 1u);
  // The 62 bytes are the fixed 29, one byte for each address, 4 + 2 for the key, 4 + 1 for the
  // header, 8 for the size, 4 for the buffer count and 8 for the buffer length.
  EXPECT_EQ(spans[0].metadata[0].first, "compressed_bytes");
  // The frame is 62 bytes of fields around one container; the header is 1 byte.
  EXPECT_EQ(spans[0].metadata[0].second, std::to_string(1 + (bulk.size() - 62)));
  EXPECT_EQ(spans[1].name, "comm.recv");
  EXPECT_EQ(spans[1].count, 2u);
}

}  // namespace

namespace {

// A send queued behind one that is abandoned mid-frame gets the writer lock after the
// connection was poisoned: it writes nothing.
TEST_F(StreamSend, QueuedSendBehindAPoisonedOneWritesNothing) {
  auto s = std::make_shared<Script>();
  s->writes = {WriteStep::accept(1), WriteStep::hang()};
  auto conn = scripted_comm(s, io.get_executor());
  auto send = [](std::shared_ptr<comm::StreamComm> c, std::string id) -> asio::awaitable<comm::CommResult<void>> {
    co_return co_await c->send(register_client(id));
  };
  auto abandoned = [](std::shared_ptr<comm::StreamComm> c) -> asio::awaitable<void> {
    (void)co_await c->send(register_client("first"));
  };
  auto first = molvex::async::spawn(io.get_executor(), abandoned(conn));
  // This turn must come before the second send is spawned: it lets the first one take the writer
  // lock, write its type byte and hang, so that the second has to queue.
  io.poll();
  auto queued = asio::co_spawn(io, send(conn, "second"), asio::use_future);
  io.poll();
  ASSERT_EQ(s->output.size(), 1u);
  first.cancel();
  // The future is polled with a zero timeout because this same thread runs `io`; a blocking get()
  // here would stop the work it waits for.
  molvex::testing::run_until(io, [&] {
    return queued.wait_for(std::chrono::seconds(0)) == std::future_status::ready && s->destroyed;
  });
  auto r = queued.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_closed());
  EXPECT_EQ(s->output.size(), 1u) << "nothing may follow a partial frame";
  EXPECT_TRUE(s->destroyed);
}

// Big-endian bytes of `v`: be(258, 4) gives 0, 0, 1, 2. A width above 8 would shift a 64-bit value
// by 64 or more, which is undefined, and a smaller width drops the high bytes.
molvex::wire::Bytes be(uint64_t v, int width) {
  molvex::wire::Bytes out;
  for (int i = width - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
  return out;
}

// A bulk-data frame up to its first buffer's length: one key, `nbytes`, one buffer of `len`.
molvex::wire::Bytes bulk_head(std::vector<int64_t> nbytes, uint64_t len) {
  molvex::wire::Bytes f = {1, 0, 0, 0, 1, 't', 0, 0, 0, 1, 's'};
  f.insert(f.end(), 16, 0);
  auto put = [&](molvex::wire::Bytes b) { f.insert(f.end(), b.begin(), b.end()); };
  // One key is written for each entry of `nbytes`, named 'a', 'b' and so on. The last key alone
  // has a buffer, and the frame stops after its length, so the caller appends `len` bytes; with
  // `len` 0 the frame is already complete.
  put(be(nbytes.size(), 4));
  for (size_t i = 0; i < nbytes.size(); ++i) {
    put(be(1, 4)), f.push_back(uint8_t('a' + i)), put(be(0, 4)), put(be(static_cast<uint64_t>(nbytes[i]), 8));
    bool last = i + 1 == nbytes.size();
    put(be(last ? 1 : 0, 4));
    if (last) put(be(len, 8));
  }
  return f;
}

TEST_F(StreamRecv, InFlightBytesSaturateInsteadOfWrapping) {
  int64_t base = molvex::testing::unowned().inbound_in_flight_bytes.load();
  constexpr int64_t kMax = INT64_MAX;
  auto frame = bulk_head({kMax, kMax}, 0);
  auto r = run(reader_of(frame)->recv_raw());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(molvex::testing::unowned().inbound_in_flight_bytes.load(), kMax) << "two keys at the maximum stay at the maximum";
  // One call per key: adding up sizes that may each be INT64_MAX before the call could overflow
  // the sum.
  for (auto& k : r->compressed->keys) comm::release_inbound_in_flight(molvex::testing::unowned(), k.nbytes);
  EXPECT_EQ(molvex::testing::unowned().inbound_in_flight_bytes.load(), base);
  // Cut short: what the frame added is given back, and nothing more.
  frame.pop_back();
  auto cut = run(reader_of(frame)->recv_raw());
  ASSERT_FALSE(cut);
  EXPECT_EQ(molvex::testing::unowned().inbound_in_flight_bytes.load(), base);
}

// Anonymous memory the process has touched, counted by a walk of its page tables; -1 when
// the system does not tell. The resident count in statm is no use for a bound this close:
// the kernel keeps it per CPU and folds it in batches, so it can be off by about a megabyte.
long touched_anonymous_bytes() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    long kib = 0;
    // sscanf matches from the start of the line, so "AnonHugePages:" is passed over, and the blank
    // in the format takes any run of spaces. A reading of 12 kB returns 12288.
    if (std::sscanf(line.c_str(), "Anonymous: %ld kB", &kib) == 1) return kib * 1024;
  }
  return -1;
}

// Runs `f` in a child process, away from the memory of other tests and their threads, and
// returns what it returns.
template <class F>
long in_child(F f) {
  // The child's only way to report is the number sent through the pipe: a gtest failure recorded
  // in `f` would stay in the child's copy of the memory. -1 also stands for a failed pipe or a
  // child that sent nothing.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    long v = f();
    (void)!write(fds[1], &v, sizeof v);
    // _exit skips the exit handlers and stdio flushing that the child inherited, which would
    // otherwise run a second time.
    _exit(0);
  }
  // The parent must drop its own write end, otherwise read() would not see the end of the pipe if
  // the child died without writing, and would block.
  close(fds[1]);
  long v = -1;
  if (read(fds[0], &v, sizeof v) != sizeof v) v = -1;
  close(fds[0]);
  int status = 0;
  // Reaps the child so that it does not remain as a zombie; the result has already been taken from
  // the pipe.
  waitpid(pid, &status, 0);
  return v;
}

// A peer declares a 4 GiB buffer, sends a little of it and stalls: the receive waits, and
// memory grows only with what arrived.
TEST_F(StreamRecv, AStalledHugeFieldCostsOnlyWhatArrived) {
#ifdef MOLVEX_SANITIZED
  GTEST_SKIP() << "sanitizer allocators keep their own memory resident";
#endif
  // The result is the growth in bytes, -2 if memory cannot be counted, or -1 if the receive ended
  // too early.
  long grown = in_child([] {
    asio::io_context io;
    auto frame = bulk_head({1}, 4ull << 30);
    frame.insert(frame.end(), 100 << 10, 0x42);
    auto s = std::make_shared<Script>();
    s->input = std::move(frame);
    s->hang_at_end = true;
    s->read_chunk = 16 << 10;
    auto conn = scripted_comm(s, io.get_executor());
    // Measured after the input and the connection exist, so their memory is not charged to the
    // receive.
    long before = touched_anonymous_bytes();
    if (before < 0) return -2L;
    auto task = molvex::async::spawn(io.get_executor(), [](std::shared_ptr<comm::StreamComm> c) -> asio::awaitable<void> {
      (void)co_await c->recv_raw();
    }(conn));
    // Everything the peer sent is taken in; the receive itself must still be waiting.
    molvex::testing::run_until(io, [&] { return task.finished() || s->read_pos == s->input.size(); });
    // The last read may have left handlers ready; running them lets the receive react to those
    // bytes before it is checked and the memory measured.
    io.poll();
    long grown = task.finished() ? -1 : touched_anonymous_bytes() - before;
    conn->close();
    molvex::testing::run_until(io, [&] { return task.finished(); });
    return grown;
  });
  // Has to come before the check for a negative number, which would turn "cannot be measured" into
  // a failure.
  if (grown == -2) GTEST_SKIP() << "no page-table count of anonymous memory here";
  ASSERT_GE(grown, 0) << "the receive must wait for the rest, and end on close";
  // 100 KiB arrived; the room ahead of the bytes grows by at most what already arrived.
  EXPECT_LT(grown, 1 << 20);
}

// Large compressed bodies among small frames come out in frame order.
TEST_F(StreamRecv, LargeCompressedBodiesKeepTheirPlace) {
  // A fixed seed gives the same text on every run. Random letters keep the compressed body large
  // enough for the size check below, which a repeated character would not.
  std::mt19937 rng(3);
  std::string big(3 << 20, ' ');
  for (auto& ch : big) ch = static_cast<char>('a' + rng() % 26);
  // The second large body differs from the first by one character, so the final comparison would
  // notice if the two changed places.
  std::vector<Message> msgs = {register_client(big), register_client("small"), register_client(big + "x"),
                               register_client("tail")};
  auto wire = sent_bytes(msgs);
  ASSERT_EQ(wire.at(0), comm::kFrameCompressed);
  ASSERT_GT(comm::get_be32(wire.data() + 1), comm::kDecodeOffThreadFrom) << "the body goes to the blocking pool";
  auto conn = reader_of(wire, false, 1 << 20);
  std::vector<Message> got;
  // A batch may return fewer messages than asked for, so the loop goes on until all have arrived;
  // the order in `got` is the order of delivery.
  while (got.size() < msgs.size()) {
    auto r = run(conn->recv_batch(10));
    ASSERT_TRUE(r) << r.error().display();
    for (auto& m : *r) got.push_back(std::move(m));
  }
  EXPECT_EQ(got, msgs);
  // Cuts out exactly the first frame, 5 header bytes plus the declared body length, to take a
  // large body through recv() as well.
  auto one = run(reader_of(molvex::wire::Bytes(wire.begin(), wire.begin() + 5 + comm::get_be32(wire.data() + 1)))->recv());
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, msgs[0]);
}

// Values received one after another on one connection each keep bytes of their own: a value
// handed out is never written again by the reads of the frames behind it.
TEST_F(StreamRecv, AReceivedValueKeepsItsBytesWhileLaterFramesArrive) {
  std::vector<Message> msgs;
  molvex::wire::Bytes wire;
  for (uint8_t seed : {1, 2, 3}) {
    molvex::wire::Bytes value(3 << 20, 0);
    uint64_t x = seed;
    for (auto& b : value) {
      // Unsigned arithmetic wraps by definition. The top byte is taken because the low bits of
      // such a sequence repeat after a short period. Different seeds give values that cannot be
      // mistaken for one another.
      x = x * 6364136223846793005u + 1442695040888963407u;
      b = uint8_t(x >> 56);
    }
    molvex::SerializedValue v;
    v.header = {seed};
    v.buffers.push_back(std::move(value));
    msgs.push_back(molvex::envelope::ToClient{
        molvex::ClientId("c"), molvex::ClientMessage(molvex::client_msg::TaskResult{molvex::TaskKey("k"), std::move(v)})});
    // As a sender writes it when no codec shrinks the encoding.
    auto body = molvex::compression::raw(molvex::encode_message(msgs.back()));
    wire.insert(wire.end(), {comm::kFrameCompressed, 0, 0, 0, 0});
    // The length goes into the four zero bytes just added. The address is worked out from the end
    // of the vector, so this must happen after that insert, which may move the storage, and before
    // the body is appended.
    comm::put_be32(wire.data() + wire.size() - 4, static_cast<uint32_t>(body.size()));
    wire.insert(wire.end(), body.begin(), body.end());
  }
  auto conn = reader_of(wire, false, 1 << 20);
  std::vector<Message> got;
  for (size_t i = 0; i < msgs.size(); ++i) {
    auto r = run(conn->recv());
    ASSERT_TRUE(r) << r.error().display();
    got.push_back(std::move(*r));
    // Earlier values are compared again after each receive: after the third, values 0, 1 and 2 are
    // all checked, so a read buffer reused too early would show up.
    for (size_t j = 0; j <= i; ++j) EXPECT_TRUE(got[j] == msgs[j]) << "value " << j << " after receive " << i;
  }
}

// How many of the pages of [p, p + n) are resident.
size_t resident_pages(const uint8_t* p, size_t n) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // One status byte per page, rounded up: 4 MiB of 4096-byte pages needs 1024 entries. `p` must
  // lie on a page boundary, otherwise mincore fails and SIZE_MAX is returned, which matches
  // neither expected count.
  std::vector<unsigned char> in((n + page - 1) / page);
  if (::mincore(const_cast<uint8_t*>(p), n, in.data()) != 0) return SIZE_MAX;
  return static_cast<size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
}

// A large value leaves its pages as it is written when the buffer cache would not keep its
// buffer anyway (its message is freed after the write): a sender does not hold all of it
// while the peer fills its copy. The peer still gets every byte. Borrowed memory (a Python
// array's) is never touched, and a buffer the cache keeps keeps its pages for reuse.
TEST_F(StreamSend, AWrittenLargeValueGivesItsPagesBackOnlyWhenItsOwnAndUncached) {
  constexpr size_t kValue = 32 << 20, kProbe = 4 << 20;
  struct Case {
    const char* name;
    bool borrowed;
    size_t cache_bytes;
    bool pages_go;
  };
  const Case cases[] = {
      {"owned, above the cache's limit", false, 8 << 20, true},
      {"owned, the cache would keep it", false, 512 << 20, false},
      {"borrowed, above the cache's limit", true, 8 << 20, false},
  };
  // The limits are set anew for each case and put back at the end, so that later tests find the
  // cache as it was.
  const auto limits = molvex::wire::buffer_cache_limits();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    molvex::wire::set_buffer_cache_limits({4, c.cache_bytes});
    molvex::wire::Bytes value(kValue, 0);
    uint64_t x = 7;
    for (size_t i = 0; i < kValue; i += 8) {
      x = x * 6364136223846793005u + 1442695040888963407u;
      std::memcpy(value.data() + i, &x, 8);
    }
    // A separate copy, since the original is either moved into the message or must be checked for
    // changes afterwards.
    const molvex::wire::Bytes expected = value;
    // Taken before the move. The test relies on moves passing the storage on, so this address
    // still marks the value's memory while it is being written.
    const uint8_t* start = value.data();
    molvex::SerializedValue v;
    v.header = {1};
    if (c.borrowed) {
      // The message only points at the bytes here; `value` remains the owner and has to outlive
      // the send.
      v.zero_copy_buffers.push_back({molvex::PyObjectRef(), value.data(), value.size()});
    } else {
      v.buffers.push_back(std::move(value));
    }
    Message m = molvex::envelope::ToClient{
        molvex::ClientId("c"), molvex::ClientMessage(molvex::client_msg::TaskResult{molvex::TaskKey("k"), std::move(v)})};
    auto settings = comm::ConnectionSettings::from_config();
    // Without compression the stream is handed the value's own memory, which is what lets the
    // callback recognise it by address.
    settings.force_raw = true;
    auto s = std::make_shared<Script>();
    // Taking at most 1 MiB at a time splits the 32 MiB value into many writes, so there is a
    // moment half-way through at which to measure.
    for (int i = 0; i < 64; ++i) s->writes.push_back(WriteStep::accept(1 << 20));
    size_t seen = 0, resident_at_half = SIZE_MAX;
    s->on_write = [&](std::span<const uint8_t> buf) {
      // Header fields are written from other memory and are ignored. For a piece of the value,
      // `seen` becomes the offset of its end.
      if (buf.data() >= start && buf.data() < start + kValue) seen = static_cast<size_t>(buf.data() - start) + buf.size();
      // Measures once, when the writes reach 16 MiB, and looks at the first 4 MiB, which went out
      // well before. If no write came from the value's memory, the result stays SIZE_MAX and both
      // expectations below fail.
      if (seen >= kValue / 2 && resident_at_half == SIZE_MAX) resident_at_half = resident_pages(start, kProbe);
    };
    auto conn = scripted_comm(s, io.get_executor(), std::make_shared<const comm::ConnectionSettings>(settings));
    ASSERT_TRUE(run(conn->send(std::move(m))));
    const size_t pages = kProbe / static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    if (c.pages_go) {
      EXPECT_EQ(resident_at_half, 0u) << "the first written pages are still held half-way through";
    } else {
      EXPECT_EQ(resident_at_half, pages);
    }
    // Only the borrowed case can be compared, because an owned value has been moved away.
    if (c.borrowed) {
      EXPECT_TRUE(value == expected) << "borrowed memory was changed";
    }
    auto got = run(reader_of(s->output)->recv());
    ASSERT_TRUE(got) << got.error().display();
    const auto& result = std::get<molvex::client_msg::TaskResult>(
        std::get<molvex::envelope::ToClient>(got->variant()).msg.variant());
    ASSERT_EQ(result.value.buffer_count(), 1u);
    auto b = result.value.buffer(0);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), expected.begin(), expected.end())) << "the peer got other bytes";
  }
  molvex::wire::set_buffer_cache_limits(limits);
}

}  // namespace

namespace {

// One key whose one buffer is `container`, declared as `nbytes`.
molvex::wire::Bytes bulk_with(const molvex::wire::Bytes& container, int64_t nbytes) {
  auto f = bulk_head({nbytes}, container.size());
  f.insert(f.end(), container.begin(), container.end());
  return f;
}

// A small container that expands far beyond the size its key declared is refused instead
// of being decoded; the same container declared at its true size decodes.
TEST_F(StreamRecv, TaskDataDecodesOnlyUpToItsDeclaredSize) {
  molvex::wire::Bytes zeros(64 << 20, 0);
  // 64 MiB of zeros shrink to less than 64 KiB, so the container's size on the wire says nothing
  // about what decoding would need.
  auto bomb = molvex::compression::compress_zstd(zeros);
  ASSERT_LT(bomb.size(), 64u << 10) << "the container must be small for this to be a bomb";
  int64_t base = molvex::testing::unowned().inbound_in_flight_bytes.load();
  auto refused = run(reader_of(bulk_with(bomb, 1000))->recv());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), comm::CommError::Kind::Serialization);
  // The text is checked too, because a damaged container would give the same kind of error.
  EXPECT_NE(refused.error().text().find("exceeds the limit"), std::string::npos) << refused.error().text();
  EXPECT_EQ(molvex::testing::unowned().inbound_in_flight_bytes.load(), base);
  auto ok = run(reader_of(bulk_with(bomb, static_cast<int64_t>(zeros.size())))->recv());
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(std::get<1>(as_receive_data(*ok).keys.at(0)).buffers.at(0), zeros);
  // The accepted frame stays counted at its declared 64 MiB until released here; the refused one
  // was given back by the receive.
  comm::release_inbound_in_flight(molvex::testing::unowned(), static_cast<int64_t>(zeros.size()));
}

}  // namespace
