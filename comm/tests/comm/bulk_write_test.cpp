// Bulk-data frames gather their small fields into few writes; a failed write must still
// name the field it did not finish and count only the fields that went out whole.
#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "asyncutil/run_util.hpp"
#include "comm/unowned_counters.hpp"
#include "comm/comm/counters.hpp"
#include "comm/comm/settings.hpp"
#include "comm/scripted_stream.hpp"
#include "comm/comm/stream_comm.hpp"
#include "comm/compression/container.hpp"
#include "comm/test_messages.hpp"

namespace asio = boost::asio;
namespace comm = molvex::comm;
using molvex::testing::Script;
using molvex::testing::scripted_comm;
using molvex::testing::WriteStep;

namespace {

// One key "k" with a 2-byte header and two buffers: 100 bytes (gathered with the fields
// around it) and 100 000 bytes (written where it lies). Field offsets on the wire:
//   type [0,1) target length [1,5) target [5,6) source length [6,10) source [10,11)
//   send_start [11,19) write_start [19,27) key count [27,31) key length [31,35) key [35,36)
//   header length [36,40) header [40,42) nbytes [42,50) buffer count [50,54)
//   buffer length [54,62) small buffer [62,162) buffer length [162,170) large buffer [170,100170)
constexpr size_t kSmall = 100, kLarge = 100000;

struct Sent {
  comm::CommResult<comm::WriteTimes> result;
  molvex::wire::Bytes output;
  uint64_t counted;
};

comm::PreCompressedReceiveData two_containers() {
  comm::PreCompressedReceiveData pre;
  pre.compressed = {{molvex::wire::Bytes(kSmall, 0xAB), molvex::wire::Bytes(kLarge, 0xCD)}};
  return pre;
}

Sent send_frame(asio::io_context& io, std::vector<WriteStep> script, comm::PreCompressedReceiveData pre = two_containers()) {
  auto s = std::make_shared<Script>();
  s->writes.assign(script.begin(), script.end());
  auto conn = scripted_comm(s, io.get_executor());
  auto msg = molvex::testing::receive_data("w", "v", {{"k", {1, 2}, {}, 5}});
  auto& rd = molvex::testing::as_receive_data(msg);
  uint64_t before = molvex::testing::unowned().socket_tx_bytes.load();
  auto r = molvex::testing::run_on(io, conn->send_precompressed(molvex::WorkerAddress("w"), rd.keys, "v", 1,
                                                                std::move(pre)));
  return {std::move(r), s->output, molvex::testing::unowned().socket_tx_bytes.load() - before};
}

TEST(BulkWrite, GatheredFieldsKeepTheFrameBytes) {
  asio::io_context io;
  auto whole = send_frame(io, {});
  ASSERT_TRUE(whole.result);
  ASSERT_EQ(whole.output.size(), 170 + kLarge);
  EXPECT_EQ(whole.counted, whole.output.size());
  // The same bytes when the stream takes at most 7 bytes per write.
  std::vector<WriteStep> trickle(200000 / 7, WriteStep::accept(7));
  auto slow = send_frame(io, trickle);
  ASSERT_TRUE(slow.result);
  // Equal but for write_start, the writer's clock at each send.
  std::fill(slow.output.begin() + 19, slow.output.begin() + 27, 0);
  std::fill(whole.output.begin() + 19, whole.output.begin() + 27, 0);
  EXPECT_EQ(slow.output, whole.output);
  EXPECT_EQ(molvex::wire::Bytes(whole.output.begin() + 27, whole.output.begin() + 42),
            (molvex::wire::Bytes{0, 0, 0, 1, 0, 0, 0, 1, 'k', 0, 0, 0, 2, 1, 2}));
  EXPECT_EQ(whole.output[62], 0xAB);
  EXPECT_EQ(whole.output[161], 0xAB);
  EXPECT_EQ(whole.output[170], 0xCD);
}

TEST(BulkWrite, ATailGoesOutAsTheEndOfItsContainer) {
  // A raw container's payload written from where it lies gives the bytes of the whole
  // container written from a copy, small tails and large ones alike.
  molvex::wire::Bytes small(kSmall), large(kLarge);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 31 + 7);
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint8_t>(i);
  comm::PreCompressedReceiveData copied;
  copied.compressed = {{molvex::compression::raw(small), molvex::compression::raw(large)}};
  comm::PreCompressedReceiveData borrowed;
  borrowed.compressed = {{molvex::compression::raw_head(small), molvex::compression::raw_head(large)}};
  borrowed.tails = {{small, large}};
  asio::io_context io;
  auto want = send_frame(io, {}, std::move(copied));
  auto got = send_frame(io, {WriteStep::accept(4096)}, std::move(borrowed));
  ASSERT_TRUE(want.result);
  ASSERT_TRUE(got.result);
  std::fill(want.output.begin() + 19, want.output.begin() + 27, 0);
  std::fill(got.output.begin() + 19, got.output.begin() + 27, 0);
  EXPECT_EQ(got.output, want.output);
  EXPECT_EQ(got.counted, got.output.size());
}

TEST(BulkWrite, FailedWriteNamesTheFirstUnfinishedField) {
  const std::string enobufs = "No buffer space available (os error 105)";
  struct Case {
    std::vector<WriteStep> script;
    std::string text;
    uint64_t counted;  // bytes of the fields that went out whole
  } cases[] = {
      {{WriteStep::fail(105, enobufs)}, "writing ReceiveData type: " + enobufs, 0},
      {{WriteStep::accept(27), WriteStep::fail(105, enobufs)}, "writing ReceiveData key count: " + enobufs, 27},
      {{WriteStep::accept(30), WriteStep::fail(105, enobufs)}, "writing ReceiveData key count: " + enobufs, 27},
      {{WriteStep::accept(35), WriteStep::zero()}, "writing ReceiveData key: write zero", 35},
      {{WriteStep::accept(100), WriteStep::fail(104, "reset")}, "writing ReceiveData buffer: reset", 62},
      {{WriteStep::accept(165), WriteStep::fail(104, "reset")}, "writing ReceiveData buffer length: reset", 162},
      // The gathered fields went out; the large buffer written on its own fails.
      {{WriteStep::accept(SIZE_MAX), WriteStep::zero()}, "writing ReceiveData buffer: write zero", 170},
  };
  for (auto& c : cases) {
    asio::io_context io;
    auto sent = send_frame(io, c.script);
    ASSERT_FALSE(sent.result) << c.text;
    EXPECT_EQ(sent.result.error(), comm::CommError::io(c.text));
    EXPECT_EQ(sent.counted, c.counted) << c.text;
  }
}

}  // namespace
