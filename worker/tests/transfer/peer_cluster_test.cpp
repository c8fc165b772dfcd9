// Workers on loopback TCP pushing task data to each other, each driven by its own scripted
// scheduler.
#include <algorithm>
#include <map>
#include <memory>
#include <thread>

#include "comm/comm/counters.hpp"
#include "comm/tcp/tcp.hpp"
#include "core/tracing/tracing.hpp"
#include "transfer/peer_harness.hpp"

namespace molvex::worker::transfer {
namespace {

using namespace molvex::worker::testing;
using namespace molvex::worker::transfer::testing;

struct TcpWorker {
  Harness h;
  explicit TcpWorker(const std::shared_ptr<comm::TcpTransport>& tcp) : h(1, "127.0.0.1:0", tcp) {
    h.worker->execute_callback = sum_task;
    h.worker->peers = &h.add_service<PeerServer>();
    h.start();
    auto reg = next_sched_of(h);
    EXPECT_TRUE(reg && std::holds_alternative<sched_msg::RegisterWorker>(*reg));
  }
  ~TcpWorker() {
    h.worker->stop();
    h.join_run();
  }
};

bool in_flight_settles_to(const comm::ConnectionCounters& counters, int64_t expected) {
  for (int i = 0; i < 500; ++i) {
    if (counters.inbound_in_flight_bytes.load() == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(PeerCluster, ThreeWorkersMoveDependenciesOverTcp) {
  auto tcp = std::make_shared<comm::TcpTransport>();
  int64_t before = tcp->connection_settings()->counters->inbound_in_flight_bytes.load();
  TcpWorker a(tcp), b(tcp), c(tcp);
  ASSERT_NE(a.h.worker->address, c.h.worker->address);

  a.h.send(worker_msg::ComputeTasks{{order("x", 7)}});
  b.h.send(worker_msg::ComputeTasks{{order("y", 11)}});
  ASSERT_TRUE(wait_finished(a.h, "x"));
  ASSERT_TRUE(wait_finished(b.h, "y"));

  // z = 100 + x + y runs on c once both values have been pushed to it.
  c.h.send(worker_msg::ComputeTasks{{order("z", 100, {"x", "y"})}});
  a.h.send(worker_msg::SendData{{TaskKey("x")}, c.h.worker->address});
  b.h.send(worker_msg::SendData{{TaskKey("y")}, c.h.worker->address});
  ASSERT_TRUE(wait_finished(c.h, "z"));

  auto peer = c.h.on_pool(tcp->connect(c.h.worker->address.str()));
  ASSERT_TRUE(peer.ok());
  auto got = fetch(c.h, peer.value(), {"z", "x", "y"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(u64_of(got["z"].header), 118u);
  EXPECT_EQ(u64_of(got["x"].header), 7u);
  EXPECT_EQ(u64_of(got["y"].header), 11u);
  peer.value()->close();

  EXPECT_EQ(a.h.worker->io_stats->keys_sent.load(), 1u);
  EXPECT_EQ(c.h.worker->io_stats->send_count.load(), 0u);
  // Every frame's declared sizes were given back once its values had landed.
  EXPECT_TRUE(in_flight_settles_to(*tcp->connection_settings()->counters, before));
  EXPECT_EQ(a.h.worker->io_stats->gauge(CurrentBytesKind::TransferSendSerialized), 0u);
}

TEST(PeerCluster, AKeyTheSenderDoesNotHoldIsReportedNotFound) {
  auto tcp = std::make_shared<comm::TcpTransport>();
  TcpWorker a(tcp), c(tcp);
  a.h.send(worker_msg::ComputeTasks{{order("held", 1)}});
  ASSERT_TRUE(wait_finished(a.h, "held"));
  a.h.send(worker_msg::SendData{{TaskKey("held"), TaskKey("gone")}, c.h.worker->address});
  std::optional<sched_msg::TransferFailed> tf;
  while (auto m = next_sched_of(a.h))
    if (auto* f = std::get_if<sched_msg::TransferFailed>(&*m)) {
      tf = std::move(*f);
      break;
    }
  ASSERT_TRUE(tf.has_value());
  EXPECT_EQ(tf->keys, std::vector<TaskKey>{TaskKey("gone")});
  EXPECT_EQ(tf->reason, "data not found on source worker");
  EXPECT_EQ(tf->to_worker, c.h.worker->address);
  // The key that was found still went out.
  for (int i = 0; i < 500 && a.h.worker->io_stats->keys_sent.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(a.h.worker->io_stats->keys_sent.load(), 1u);
}

TEST(PeerCluster, ATransferRecordsItsSpansOnBothSides) {
  auto tcp = std::make_shared<comm::TcpTransport>();
  TcpWorker a(tcp), c(tcp);
  enable_tracing(10000);
  const std::vector<std::string_view> names = {
      "tcp.send.queue",      "tcp.send.write_queue", "tcp.send.serialize",  "tcp.send.compress",
      "tcp.send.write",      "tcp.recv.decompress",  "worker.deserialize", "worker.transfer.recv"};
  // The collector drops a span that meets another thread inside it (it never waits), so a
  // transfer whose spans did not all get in is repeated with a fresh key.
  std::map<std::string, SpanEvent> seen;
  for (int attempt = 0; attempt < 5 && seen.size() < names.size(); ++attempt) {
    std::string x = "x" + std::to_string(attempt), z = "z" + std::to_string(attempt);
    a.h.send(worker_msg::ComputeTasks{{order(x, 7)}});
    ASSERT_TRUE(wait_finished(a.h, x));
    (void)take_spans();
    seen.clear();
    c.h.send(worker_msg::ComputeTasks{{order(z, 100, {x})}});
    a.h.send(worker_msg::SendData{{TaskKey(x)}, c.h.worker->address});
    ASSERT_TRUE(wait_finished(c.h, z));
    // The receiver's spans are in before z runs; the sender's follow its write.
    for (int i = 0; i < 200 && seen.size() < names.size(); ++i) {
      for (auto& e : take_spans())
        if (std::find(names.begin(), names.end(), e.name) != names.end() && e.keys == std::vector<TaskKey>{TaskKey(x)})
          seen.emplace(std::string(e.name), e);
      if (seen.size() < names.size()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  disable_tracing();
  for (auto name : names) {
    SCOPED_TRACE(name);
    auto it = seen.find(std::string(name));
    ASSERT_NE(it, seen.end());
    EXPECT_LE(it->second.start_ns, it->second.end_ns);
    EXPECT_NE(it->second.span_id, 0u);
  }
  // One clock: the receive span runs from the sender's write to the frame's arrival.
  EXPECT_EQ(seen["worker.transfer.recv"].start_ns, seen["tcp.send.write"].start_ns);
  EXPECT_EQ(seen["tcp.send.queue"].end_ns, seen["tcp.send.compress"].start_ns);
  EXPECT_EQ(seen["tcp.send.write_queue"].start_ns, seen["tcp.send.compress"].end_ns);
  EXPECT_EQ(seen["tcp.send.write_queue"].end_ns, seen["tcp.send.write"].start_ns);
  EXPECT_LE(seen["tcp.send.serialize"].end_ns, seen["tcp.send.queue"].start_ns);
  // The value is an 8-byte header: 8 logical bytes, declared as 8.
  EXPECT_EQ(seen["tcp.send.write"].count, std::optional<uint64_t>(8));
  EXPECT_EQ(seen["worker.transfer.recv"].count, std::optional<uint64_t>(8));
  EXPECT_EQ(seen["worker.deserialize"].count, std::optional<uint64_t>(8));
}

}  // namespace
}  // namespace molvex::worker::transfer
