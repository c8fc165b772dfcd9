#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async/asyncutil/manual_clock.hpp"
#include "comm/channel/channel.hpp"
#include "common/fake_services.hpp"
#include "comm/compression/container.hpp"
#include "core/config/config.hpp"
#include "comm/tcp/tcp.hpp"
#include "worker/transfer/send_manager.hpp"
#include "worker/transfer/send_pipeline.hpp"

namespace molvex::worker::transfer {
namespace {

namespace asio = boost::asio;
constexpr uint64_t MiB = 1u << 20;

// A compressed transfer of one key whose logical size is `bytes`.
CompressedTransfer compressed_of(std::string key, uint64_t bytes, uint64_t send_start_ns) {
  CompressedTransfer c;
  c.keys.emplace_back(key);
  c.values.emplace_back(TaskKey(key), SerializedValue{}, 0);
  c.compressed.compressed.emplace_back();
  c.compressed.raw_bytes.push_back(bytes);
  c.compressed.wire_bytes.push_back(bytes);
  c.compressed.codecs.emplace_back();
  c.compressed.measured_ratios.emplace_back();
  c.compressed.total_raw_bytes = bytes;
  c.timings.push_back(TransferTiming{1, bytes, bytes, send_start_ns, 0, 0, 0, 0});
  c.to_worker = WorkerAddress("127.0.0.1:" + key);
  c.send_start_ns = send_start_ns;
  return c;
}

TEST(SendMerge, QueuedTransfersJoinABatchUpToTheLimit) {
  struct Case {
    uint64_t limit;
    std::vector<uint64_t> sizes;
    std::vector<size_t> batches;  // keys per written batch
  };
  const std::vector<Case> cases = {
      {16 * MiB, {10 * MiB, 10 * MiB, 10 * MiB}, {2, 1}},  // 20 MiB reaches the limit: stop
      {16 * MiB, {20 * MiB, 1, 1}, {1, 2}},                // a first transfer over the limit goes alone
      {16 * MiB, {16 * MiB, 1}, {1, 1}},                   // at the limit is not under it
      {16 * MiB, {1, 2, 3, 4}, {4}},
      {0, {1, 1, 1}, {1, 1, 1}},                           // 0 turns merging off
      {~0ull, {~0ull - 1, 5, 5}, {2, 1}},                  // the running total saturates
  };
  for (const auto& c : cases) {
    auto [tx, rx] = async::channel<CompressedTransfer>();
    for (size_t i = 0; i < c.sizes.size(); ++i) tx.send(compressed_of(std::to_string(i), c.sizes[i], 100 - i));
    std::vector<size_t> got;
    std::optional<CompressedTransfer> first;
    while (rx.try_recv(first) == async::TryRecv::Item) {
      merge_queued(*first, rx, c.limit);
      got.push_back(first->keys.size());
      EXPECT_EQ(first->values.size(), first->keys.size());
      EXPECT_EQ(first->compressed.raw_bytes.size(), first->keys.size());
      EXPECT_EQ(first->timings.size(), first->keys.size());
    }
    EXPECT_EQ(got, c.batches) << "limit " << c.limit << ", first size " << c.sizes[0];
  }
}

TEST(SendMerge, ABatchKeepsItsFirstDestinationAndEveryKeyInOrder) {
  auto batch = compressed_of("a", 10, 50);
  batch.compressed.compress_start_ns = 20;
  batch.compressed.compress_end_ns = 30;
  auto next = compressed_of("b", 5, 40);
  next.compressed.compress_start_ns = 10;
  next.compressed.compress_end_ns = 35;
  merge_into(batch, std::move(next));
  EXPECT_EQ(batch.keys, (std::vector<TaskKey>{TaskKey("a"), TaskKey("b")}));
  EXPECT_EQ(batch.to_worker, WorkerAddress("127.0.0.1:a"));
  EXPECT_EQ(batch.compressed.total_raw_bytes, 15u);
  EXPECT_EQ(batch.send_start_ns, 40u);
  EXPECT_EQ(batch.compressed.compress_start_ns, 10u);
  EXPECT_EQ(batch.compressed.compress_end_ns, 35u);
  // Failures and spans still tell the merged transfers apart.
  EXPECT_EQ(keys_per_transfer(batch), (std::vector<std::vector<TaskKey>>{{TaskKey("a")}, {TaskKey("b")}}));
}

TEST(CompressionEstimates, LearnFromCodecsUsedAndSampleTests) {
  CompressionEstimates est;
  auto cold = est.lookup("x", 0.5);
  EXPECT_EQ(cold, (compression::RatioEstimates{0.5, 0.5, 0.5, 0.5}));

  CodecBuckets lz4_only;
  lz4_only.logical[static_cast<size_t>(CodecIndex::Lz4)] = 1000;
  lz4_only.wire[static_cast<size_t>(CodecIndex::Lz4)] = 200;
  est.observe("x", lz4_only, std::nullopt);
  EXPECT_EQ(est.lookup("x", 0.5), (compression::RatioEstimates{0.5, 0.5, 0.2, 0.5}));

  // A second sighting moves the estimate a quarter of the way; the sample test fills the
  // slots it measured, and nonsense ratios are ignored.
  compression::RatioEstimates tested{std::nullopt, 0.1, 0.6, 0.0};
  est.observe("x", lz4_only, tested);
  auto s = est.slots("x");
  ASSERT_TRUE(s.has_value());
  EXPECT_DOUBLE_EQ(*s->lz4, 0.25 * 0.6 + 0.75 * 0.2);
  EXPECT_FALSE(s->zstd.has_value());
  EXPECT_FALSE(s->lz4_shuffle.has_value());
  EXPECT_DOUBLE_EQ(*s->zstd_shuffle, 0.1);

  CompressionEstimates many;
  for (size_t i = 0; i < CompressionEstimates::kMaxPrefixes + 3; ++i)
    many.observe("p" + std::to_string(i), lz4_only, std::nullopt);
  EXPECT_TRUE(many.slots("p511").has_value());
  EXPECT_FALSE(many.slots("p512").has_value());
  EXPECT_TRUE(many.slots("(other)").has_value());
}

TEST(SendCompress, EachValueIsCompressedOnceAndRoundTrips) {
  std::vector<comm::ReceiveDataEntry> values;
  SerializedValue v;
  v.header = {1, 2, 3};
  v.buffers.push_back(wire::Bytes(100000, 7));
  v.buffers.push_back(wire::Bytes(10, 9));
  v.buffer_itemsizes = {8};  // shorter than the buffer list: the second uses 1
  values.emplace_back(TaskKey("v"), v, 42);
  values.emplace_back(TaskKey("empty"), SerializedValue{}, 0);
  std::vector<compression::RatioEstimates> ratios(2, compression::RatioEstimates::cold());
  auto pre = compress_values(values, ratios, 0.0, comm::ConnectionSettings::from_config());
  ASSERT_EQ(pre.compressed.size(), 2u);
  EXPECT_EQ(pre.raw_bytes, (std::vector<uint64_t>{3 + 100000 + 10, 0}));
  EXPECT_EQ(pre.total_raw_bytes, 100013u);
  EXPECT_TRUE(pre.compressed[1].empty());
  ASSERT_EQ(pre.compressed[0].size(), 2u);
  EXPECT_LT(pre.compressed[0][0].size(), 100000u);
  EXPECT_EQ(pre.wire_bytes[0], 3 + pre.compressed[0][0].size() + pre.compressed[0][1].size());

  // What the receiver decodes is the value that was sent.
  comm::CompressedReceiveData frame;
  frame.source = "127.0.0.1:1";
  for (size_t i = 0; i < values.size(); ++i) {
    comm::KeyData kd;
    kd.key = std::get<0>(values[i]);
    kd.header = std::get<1>(values[i]).header;
    kd.buffers = pre.compressed[i];
    frame.keys.push_back(std::move(kd));
  }
  auto out = std::move(frame).decompress();
  ASSERT_TRUE(out.ok());
  auto& rd = std::get<worker_msg::ReceiveData>(std::get<envelope::ToWorker>(*out.message).msg);
  ASSERT_EQ(rd.keys.size(), 2u);
  EXPECT_EQ(std::get<1>(rd.keys[0]).buffers, v.buffers);
}

// Pseudo-random bytes, which no codec shrinks.
wire::Bytes noise(size_t n) {
  wire::Bytes b(n);
  uint64_t x = 0x243F6A8885A308D3ull;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<uint8_t>(x);
  }
  return b;
}

TEST(SendCompress, BytesNoCodecShrinksGoOutRawFromWhereTheyLie) {
  const wire::Bytes data = noise(1 << 20);
  // Earlier sends of the prefix found nothing to gain.
  const std::vector<compression::RatioEstimates> ratios{{1.0, 1.0, 1.0, 1.0}};
  for (bool borrowed : {false, true}) {
    SCOPED_TRACE(borrowed ? "borrowed buffer" : "owned buffer");
    SerializedValue v;
    v.header = {9};
    if (borrowed) {
      v.zero_copy_buffers.push_back(ZeroCopyBuffer{PyObjectRef{}, data.data(), data.size()});
    } else {
      v.buffers.push_back(data);
    }
    std::vector<comm::ReceiveDataEntry> values;
    values.emplace_back(TaskKey("r"), std::move(v), 1 << 20);
    auto pre = compress_values(values, ratios, 0.0, comm::ConnectionSettings::from_config());
    const SerializedValue& kept = std::get<1>(values[0]);
    ASSERT_EQ(kept.buffer_count(), 1u);  // still there for the write to read
    ASSERT_EQ(pre.compressed.size(), 1u);
    ASSERT_EQ(pre.compressed[0].size(), 1u);
    EXPECT_EQ(pre.compressed[0][0].size(), compression::kRawHeadSize);
    auto tail = pre.tail(0, 0);
    EXPECT_EQ(tail.data(), kept.buffer(0).data());  // not copied
    comm::Bytes whole = pre.compressed[0][0];
    whole.insert(whole.end(), tail.begin(), tail.end());
    EXPECT_EQ(whole, compression::raw(data));
    const auto raw = static_cast<size_t>(CodecIndex::Raw);
    EXPECT_EQ(pre.codecs[0].logical[raw], data.size());
    EXPECT_EQ(pre.codecs[0].wire[raw], compression::kRawHeadSize + data.size());
    EXPECT_EQ(pre.wire_bytes[0], 1 + compression::kRawHeadSize + data.size());
    EXPECT_EQ(pre.raw_bytes[0], 1 + data.size());
  }
}

TEST(SendCompress, SampleTestsCountTheBytesTheyCompress) {
  // With the whole budget every buffer of two chunks or more is sample-tested: the sample
  // is one chunk (128 KiB), tried with two codecs, or four when the bytes are shuffled.
  // A connection with compression switched off tests nothing.
  struct Case {
    bool force_raw;
    uint64_t test_bytes;
  };
  const Case cases[] = {{false, 131072 * 2 + 131072 * 4}, {true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.force_raw);
    auto settings = comm::ConnectionSettings::from_config();
    settings.compression.test_budget = 1;
    settings.compression.chunk_size = 131072;
    settings.compression.shuffle_on = true;
    settings.force_raw = c.force_raw;
    SerializedValue v;
    v.buffers.push_back(wire::Bytes(300000, 1));
    v.buffers.push_back(wire::Bytes(600000, 2));
    v.buffer_itemsizes = {1, 8};
    std::vector<comm::ReceiveDataEntry> values;
    values.emplace_back(TaskKey("t"), std::move(v), 900000);
    auto pre = compress_values(values, {compression::RatioEstimates::cold()}, 0.0, settings);
    EXPECT_EQ(pre.test_bytes, c.test_bytes);
    EXPECT_EQ(pre.measured_ratios[0].has_value(), c.test_bytes > 0);
  }
}

// The context of one worker's pipelines, reporting on `out`, with one write permit.
PipelineContext context_of(async::Sender<OutboundMessage> out, std::chrono::nanoseconds send_timeout = std::chrono::seconds(20)) {
  PipelineContext ctx;
  ctx.stats = std::make_shared<WorkerIoStats>();
  ctx.outbound = std::move(out);
  ctx.address = WorkerAddress("127.0.0.1:1");
  ctx.write_limiter = std::make_shared<Permits>(1);
  ctx.estimates = std::make_shared<CompressionEstimates>();
  ctx.send_timeout = send_timeout;
  return ctx;
}

PreparedTransfer prepared(std::vector<std::string> keys, size_t header_bytes, const std::string& to) {
  PreparedTransfer t;
  for (auto& k : keys) {
    SerializedValue v;
    v.header.assign(header_bytes, 'x');  // headers are sent as they are, never compressed
    t.values.emplace_back(TaskKey(k), std::move(v), static_cast<int64_t>(header_bytes));
    t.keys.emplace_back(k);
  }
  t.to_worker = WorkerAddress(to);
  t.from_worker = "127.0.0.1:1";
  return t;
}

TEST(SendGather, TransfersQueuedBehindCompressionJoinItsGroupUpToTheLimit) {
  struct Case {
    uint64_t limit;
    std::vector<size_t> sizes;
    std::vector<size_t> groups;  // transfers per group
  };
  const std::vector<Case> cases = {
      {16 * MiB, {10 * MiB, 10 * MiB, 10 * MiB}, {2, 1}},
      {16 * MiB, {20 * MiB, 1, 1}, {1, 2}},
      {16 * MiB, {1, 2, 3, 4}, {4}},
      {0, {1, 1}, {1, 1}},  // 0: each transfer alone
  };
  for (const auto& c : cases) {
    auto [tx, rx] = async::channel<PreparedTransfer>();
    for (size_t i = 0; i < c.sizes.size(); ++i) tx.send(prepared({std::to_string(i)}, c.sizes[i], "127.0.0.1:2"));
    std::vector<size_t> got;
    std::optional<PreparedTransfer> first;
    while (rx.try_recv(first) == async::TryRecv::Item) {
      std::vector<PreparedTransfer> group;
      group.push_back(std::move(*first));
      gather_queued(group, rx, c.limit);
      got.push_back(group.size());
    }
    EXPECT_EQ(got, c.groups) << "limit " << c.limit << ", first size " << c.sizes[0];
  }
}

TEST(PeerSendPipeline, TransfersQueuedBeforeTheStagesRunGoOutInOneWriteWhenMerging) {
  // Ten values of 1 KiB submitted while the pipeline has not started yet: with merging the
  // compression stage takes all it can find and the peer gets one data message; without,
  // one message per transfer.
  struct Case {
    uint64_t merge_bytes;
    size_t messages;
  };
  for (const Case c : {Case{16 * MiB, 1}, Case{0, 8}}) {
    SCOPED_TRACE(c.merge_bytes);
    asio::io_context io;
    auto [ours, theirs] = comm::ChannelComm::pair(std::nullopt);
    auto [out_tx, out_rx] = async::channel<OutboundMessage>();
    PipelineContext ctx = context_of(out_tx);
    ctx.merge_bytes = c.merge_bytes;
    auto pipeline = PeerSendPipeline::create(io.get_executor(), ours, ctx);
    std::vector<TaskKey> sent;
    for (size_t i = 0; i < PeerSendPipeline::kQueueDepth; ++i) {
      ASSERT_TRUE(pipeline->tx.send(prepared({"k" + std::to_string(i)}, 1024, "127.0.0.1:2")));
      sent.emplace_back("k" + std::to_string(i));
    }
    pipeline.reset();

    std::vector<TaskKey> received;
    size_t messages = 0;
    auto read_all = [&, peer = theirs]() -> asio::awaitable<void> {
      while (received.size() < sent.size()) {
        auto m = co_await peer->recv();
        if (!m) co_return;
        auto& rd = std::get<worker_msg::ReceiveData>(std::get<envelope::ToWorker>(m.value()).msg);
        ++messages;
        for (auto& e : rd.keys) received.push_back(std::get<0>(e));
      }
    };
    asio::co_spawn(io, read_all(), asio::detached);
    for (int i = 0; i < 2000 && received.size() < sent.size(); ++i) io.run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(received, sent);  // in submission order
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(ctx.stats->send_count.load(), c.messages);
    EXPECT_EQ(ctx.stats->keys_sent.load(), sent.size());
    theirs->close();
    ours->close();
    io.run_for(std::chrono::milliseconds(50));
  }
}

TEST(PeerSendPipeline, APeerInThisProcessGetsTheValuesThemselves) {
  // Over an in-process connection nothing is compressed, framed or copied: the owned buffer
  // the sender had is the one the receiver gets, and the bytes counted on the wire are the
  // value's own.
  asio::io_context io;
  auto [ours, theirs] = comm::ChannelComm::pair(std::nullopt);
  ASSERT_TRUE(ours->carries_values());
  auto [out_tx, out_rx] = async::channel<OutboundMessage>();
  PipelineContext ctx = context_of(out_tx);
  auto pipeline = PeerSendPipeline::create(io.get_executor(), ours, ctx);
  PreparedTransfer t = prepared({"k"}, 16, "127.0.0.1:2");
  auto& value = std::get<1>(t.values[0]);
  value.buffers.emplace_back(MiB, uint8_t{0});  // zeros: any codec would shrink them
  value.buffer_itemsizes.push_back(8);
  const uint8_t* buffer = value.buffers[0].data();
  ASSERT_TRUE(pipeline->tx.send(std::move(t)));
  pipeline.reset();

  std::optional<worker_msg::ReceiveData> got;
  auto read_one = [&, peer = theirs]() -> asio::awaitable<void> {
    auto m = co_await peer->recv();
    if (m) got = std::move(std::get<worker_msg::ReceiveData>(std::get<envelope::ToWorker>(m.value()).msg));
  };
  asio::co_spawn(io, read_one(), asio::detached);
  for (int i = 0; i < 2000 && !got; ++i) io.run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->keys.size(), 1u);
  const auto& received = std::get<1>(got->keys[0]);
  EXPECT_EQ(received.header, wire::Bytes(16, 'x'));
  ASSERT_EQ(received.buffers.size(), 1u);
  EXPECT_EQ(received.buffers[0].data(), buffer);
  EXPECT_EQ(received.buffers[0], wire::Bytes(MiB, 0));
  EXPECT_EQ(got->from_worker, "127.0.0.1:1");
  for (int i = 0; i < 200 && ctx.stats->send_count.load() == 0; ++i) io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ctx.stats->bytes_sent.load(), MiB + 16);
  EXPECT_EQ(ctx.stats->wire_bytes_sent.load(), MiB + 16);
  theirs->close();
  ours->close();
  io.run_for(std::chrono::milliseconds(50));
}

// ---- over loopback TCP

template <class T>
std::optional<T> within(asio::thread_pool& pool, asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto f = asio::co_spawn(pool, std::move(a), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// A peer that accepts up to three connections and never reads from them.
struct SilentPeer {
  static constexpr size_t kMaxConnections = 3;
  asio::thread_pool& pool;
  std::shared_ptr<comm::TcpTransport> transport = std::make_shared<comm::TcpTransport>();
  std::unique_ptr<comm::Listener> listener;
  std::vector<comm::CommPtr> accepted;
  std::mutex m;
  std::future<void> accepting;
  explicit SilentPeer(asio::thread_pool& p) : pool(p) {
    auto l = within(pool, transport->listen("127.0.0.1:0"));
    EXPECT_TRUE(l && l->ok());
    listener = std::move(l->value());
    accepting = asio::co_spawn(pool, accept_all(), asio::use_future);
  }
  asio::awaitable<void> accept_all() {
    for (size_t i = 0; i < kMaxConnections; ++i) {
      auto c = co_await listener->accept();
      if (!c) co_return;
      std::lock_guard lock(m);
      accepted.push_back(std::move(c.value()));
    }
  }
  size_t connections() {
    std::lock_guard lock(m);
    return accepted.size();
  }
  ~SilentPeer() {
    // The accept loop must end before the listener goes: connect until it has.
    std::vector<comm::CommPtr> extra;
    for (size_t i = 0; i < kMaxConnections; ++i) {
      if (accepting.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
      auto c = within(pool, transport->connect(listener->address()));
      if (c && c->ok()) extra.push_back(std::move(c->value()));
      accepting.wait_for(std::chrono::seconds(5));
    }
    for (auto& c : extra) c->close();
    std::lock_guard lock(m);
    for (auto& c : accepted) c->close();
  }
};

TEST(PeerSendPipeline, AWriteTimeOutFailsThePipelineAndTheNextSendReconnectsOnce) {
  asio::thread_pool pool(4);
  SilentPeer peer(pool);
  std::string to = peer.listener->address();
  auto [out_tx, out_rx] = async::channel<OutboundMessage>();
  PipelineContext ctx = context_of(out_tx, std::chrono::milliseconds(200));
  auto clock = std::make_shared<async::ManualClock>();
  ctx.clock = clock;
  // Merging on: what queues up behind the stuck write may be compressed together, and is
  // still reported one transfer at a time.
  ctx.merge_bytes = 16 * MiB;
  auto manager = SendPipelineManager::create(peer.transport, ctx);

  auto got = within(pool, manager->get_pipeline(WorkerAddress(to)));
  ASSERT_TRUE(got.has_value());
  auto pipeline = std::get<std::shared_ptr<PeerSendPipeline>>(*got);
  // Far more than the socket buffers hold: the write cannot finish while nobody reads.
  ASSERT_TRUE(*within(pool, pipeline->tx.async_send(prepared({"big"}, 64 * MiB, to))));
  ASSERT_TRUE(*within(pool, pipeline->tx.async_send(prepared({"q1"}, 10, to))));
  ASSERT_TRUE(*within(pool, pipeline->tx.async_send(prepared({"q2", "q3"}, 10, to))));

  // However long the write is stuck, it times out only once the clock passes the limit.
  for (int i = 0; i < 2000 && clock->waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(clock->waiting(), 1u) << "the write's watchdog";
  clock->advance(std::chrono::milliseconds(199));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::optional<OutboundMessage> early;
  EXPECT_EQ(out_rx.try_recv(early), async::TryRecv::Empty);
  clock->advance(std::chrono::milliseconds(1));

  std::vector<sched_msg::TransferFailed> reports;
  while (reports.size() < 3) {
    auto m = within(pool, out_rx.recv());
    ASSERT_TRUE(m && m->has_value());
    reports.push_back(std::get<sched_msg::TransferFailed>(std::get<outbound::Scheduler>(**m).msg));
  }
  EXPECT_EQ(reports[0].keys, std::vector<TaskKey>{TaskKey("big")});
  EXPECT_EQ(reports[0].reason, "write timed out after 200ms");
  EXPECT_EQ(reports[0].to_worker, WorkerAddress(to));
  EXPECT_EQ(reports[0].from_worker, WorkerAddress("127.0.0.1:1"));
  EXPECT_EQ(reports[1].keys, std::vector<TaskKey>{TaskKey("q1")});
  EXPECT_EQ(reports[1].reason, "peer send pipeline already failed");
  EXPECT_EQ(reports[2].keys, (std::vector<TaskKey>{TaskKey("q2"), TaskKey("q3")}));
  EXPECT_EQ(reports[2].reason, "peer send pipeline already failed");
  EXPECT_TRUE(pipeline->dead());
  EXPECT_EQ(ctx.stats->send_count.load(), 0u);

  // Several senders at once after the failure: one new connection, one new pipeline.
  std::vector<std::future<std::variant<std::shared_ptr<PeerSendPipeline>, std::string>>> asks;
  for (int i = 0; i < 4; ++i) asks.push_back(asio::co_spawn(pool, manager->get_pipeline(WorkerAddress(to)), asio::use_future));
  std::shared_ptr<PeerSendPipeline> fresh;
  for (auto& a : asks) {
    ASSERT_EQ(a.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto p = std::get<std::shared_ptr<PeerSendPipeline>>(a.get());
    if (!fresh) fresh = p;
    EXPECT_EQ(p, fresh);
  }
  EXPECT_NE(fresh, pipeline);
  EXPECT_FALSE(fresh->dead());
  for (int i = 0; i < 200 && peer.connections() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(peer.connections(), 2u);
  // Both gauges come back to 0 once the failed transfers are dropped.
  EXPECT_EQ(ctx.stats->gauge(CurrentBytesKind::TransferSendCompressed), 0u);
}

// A manual clock that counts its readings: the write stage reads the time as each write
// starts, which tells a test that a write is under way.
class ReadCountingClock final : public async::Clock {
 public:
  time_point now() const override {
    reads.fetch_add(1);
    return inner.now();
  }
  boost::asio::awaitable<void> wait_until(time_point t) override {
    if (fail_next_wait.exchange(false)) throw std::runtime_error("clock failed");
    return inner.wait_until(t);
  }
  mutable std::atomic<uint64_t> reads{0};
  std::atomic<bool> fail_next_wait{false};
  async::ManualClock inner;
};

// One pipeline to a peer that never reads, with a 200 ms write limit on a counting clock.
struct WatchedPipeline {
  explicit WatchedPipeline(bool fail_first_wait = false) : peer(pool), to(peer.listener->address()) {
    auto [tx, rx] = async::channel<OutboundMessage>();
    out_rx.emplace(std::move(rx));
    ctx = context_of(tx, std::chrono::milliseconds(200));
    clock->fail_next_wait = fail_first_wait;
    ctx.clock = clock;
    manager = SendPipelineManager::create(peer.transport, ctx);
    auto got = within(pool, manager->get_pipeline(WorkerAddress(to)));
    if (got) pipeline = std::get<std::shared_ptr<PeerSendPipeline>>(*got);
  }
  bool send(const std::string& key, size_t bytes) {
    return *within(pool, pipeline->tx.async_send(prepared({key}, bytes, to)));
  }
  static bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  }
  // The next report to the scheduler, which must be the time-out of `key`.
  void expect_timed_out(const std::string& key) {
    auto m = within(pool, out_rx->recv());
    ASSERT_TRUE(m && m->has_value());
    auto report = std::get<sched_msg::TransferFailed>(std::get<outbound::Scheduler>(**m).msg);
    EXPECT_EQ(report.keys, std::vector<TaskKey>{TaskKey(key)});
    EXPECT_EQ(report.reason, "write timed out after 200ms");
    EXPECT_TRUE(pipeline->dead());
  }

  asio::thread_pool pool{4};
  SilentPeer peer;
  std::string to;
  std::optional<async::Receiver<OutboundMessage>> out_rx;
  PipelineContext ctx;
  std::shared_ptr<ReadCountingClock> clock = std::make_shared<ReadCountingClock>();
  std::shared_ptr<SendPipelineManager> manager;
  std::shared_ptr<PeerSendPipeline> pipeline;
};

TEST(PeerSendPipeline, OneWatchdogServesEveryWriteAndEachWriteGetsItsOwnDeadline) {
  WatchedPipeline w;
  ASSERT_TRUE(w.pipeline);
  auto& clock = *w.clock;

  // Small writes fit the socket's buffers and end at once: they share one waiting watchdog.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(w.send("small" + std::to_string(i), 10));
    ASSERT_TRUE(w.wait_for([&] { return w.ctx.stats->send_count.load() == static_cast<uint64_t>(i + 1); }));
    EXPECT_EQ(clock.inner.waiting(), 1u) << "after write " << i;
  }

  // A write that starts 150 ms in and gets stuck is timed from its own start, not from
  // the first write's: the watchdog wakes at 200 ms and waits on until 350 ms.
  clock.inner.advance(std::chrono::milliseconds(150));
  const uint64_t reads = clock.reads.load();
  ASSERT_TRUE(w.send("big", 64 * MiB));
  ASSERT_TRUE(w.wait_for([&] { return clock.reads.load() > reads; })) << "the stuck write starts";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  clock.inner.advance(std::chrono::milliseconds(50));
  ASSERT_TRUE(w.wait_for([&] { return clock.reads.load() > reads + 1; })) << "the watchdog wakes and looks";
  ASSERT_TRUE(w.wait_for([&] { return clock.inner.waiting() == 1; })) << "and waits for the stuck write";
  clock.inner.advance(std::chrono::milliseconds(149));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::optional<OutboundMessage> early;
  EXPECT_EQ(w.out_rx->try_recv(early), async::TryRecv::Empty);
  clock.inner.advance(std::chrono::milliseconds(1));
  w.expect_timed_out("big");
  EXPECT_EQ(w.ctx.stats->send_count.load(), 5u);
}

TEST(PeerSendPipeline, AWatchdogThatFailsLeavesTheNextWriteWatched) {
  WatchedPipeline w(/*fail_first_wait=*/true);
  ASSERT_TRUE(w.pipeline);
  auto& clock = *w.clock;

  // The first write's watchdog ends at once with the clock's failure.
  ASSERT_TRUE(w.send("small", 10));
  ASSERT_TRUE(w.wait_for([&] { return w.ctx.stats->send_count.load() == 1 && !clock.fail_next_wait; }));
  // A write that gets stuck afterwards still has a watchdog of its own.
  ASSERT_TRUE(w.send("big", 64 * MiB));
  ASSERT_TRUE(w.wait_for([&] { return clock.inner.waiting() == 1; }));
  clock.inner.advance(std::chrono::milliseconds(200));
  w.expect_timed_out("big");
}

TEST(PeerSendPipeline, ARefusedConnectGivesItsTextAndNoPipeline) {
  asio::thread_pool pool(2);
  // A port that was just bound and released: nothing listens there.
  std::string to;
  {
    comm::TcpTransport tcp;
    auto gone = within(pool, tcp.listen("127.0.0.1:0"));
    ASSERT_TRUE(gone && gone->ok());
    to = gone->value()->address();
  }
  auto [out_tx, out_rx] = async::channel<OutboundMessage>();
  PipelineContext ctx;
  ctx.stats = std::make_shared<WorkerIoStats>();
  ctx.outbound = out_tx;
  ctx.address = WorkerAddress("127.0.0.1:1");
  ctx.write_limiter = std::make_shared<Permits>(1);
  ctx.estimates = std::make_shared<CompressionEstimates>();
  auto manager = SendPipelineManager::create(std::make_shared<comm::TcpTransport>(), ctx);
  auto got = within(pool, manager->get_pipeline(WorkerAddress(to)));
  ASSERT_TRUE(got.has_value());
  auto* text = std::get_if<std::string>(&*got);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->rfind("Failed to connect to " + to + ": ", 0), 0u) << *text;
}

TEST(PeerSend, ASpilledValueThatCannotBeReadIsLostAndReportedNotFound) {
  WorkerConfig cfg;
  cfg.scheduler_comm = comm::ChannelComm::pair(std::nullopt).first;
  cfg.transport = comm::ChannelTransport::create();
  cfg.address = "inproc://sender";
  cfg.nthreads = 1;
  auto w = Worker::create(std::move(cfg));
  testing::ScriptedSpill spill;
  testing::spilled_but_unreadable(*w, spill, "s", "spill file checksum mismatch");
  const auto& st = w->state->unlocked().inspect();
  PipelineContext ctx;
  ctx.stats = std::make_shared<WorkerIoStats>();
  ctx.outbound = w->outbound_tx;
  ctx.address = WorkerAddress("inproc://sender");
  ctx.write_limiter = std::make_shared<Permits>(1);
  ctx.estimates = std::make_shared<CompressionEstimates>();
  auto manager = SendPipelineManager::create(comm::ChannelTransport::create(), ctx);

  asio::io_context io;
  auto done = asio::co_spawn(
      io, execute_send_data_to_worker_pipelined(*w, *manager, {TaskKey("s")}, WorkerAddress("inproc://peer")),
      asio::use_future);
  io.run();
  done.get();

  // Two reports: the value is gone from this worker (with the read's error), and the peer
  // does not get it.
  bool not_found = false, lost = false;
  std::optional<OutboundMessage> m;
  while (w->outbound_rx.try_recv(m) == async::TryRecv::Item) {
    auto* s = std::get_if<outbound::Scheduler>(&*m);
    auto* tf = s ? std::get_if<sched_msg::TransferFailed>(&s->msg) : nullptr;
    if (tf) {
      EXPECT_EQ(tf->keys, std::vector<TaskKey>{TaskKey("s")});
      EXPECT_NE(tf->reason.find("data not found"), std::string::npos) << tf->reason;
      if (tf->to_worker == WorkerAddress("inproc://peer")) not_found = true;
      if (tf->to_worker == WorkerAddress("inproc://sender") &&
          tf->reason.find("checksum mismatch") != std::string::npos)
        lost = true;
    }
    m.reset();
  }
  EXPECT_TRUE(not_found);
  EXPECT_TRUE(lost);
  EXPECT_FALSE(st.spilled.count(TaskKey("s"))) << "the worker no longer claims the value";
}

}  // namespace
}  // namespace molvex::worker::transfer
