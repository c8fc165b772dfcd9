#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "comm/comm/counters.hpp"
#include "comm/comm/in_flight.hpp"
#include "worker/spill/service.hpp"
#include "comm/tcp/tcp.hpp"
#include "worker/transfer/landing.hpp"
#include "core/tracing/tracing.hpp"
#include "transfer/peer_harness.hpp"
#include "worker/transfer/peer_server.hpp"
#include "core/wire/wire.hpp"

namespace molvex::worker::transfer {
namespace {

using namespace molvex::worker::testing;
using namespace molvex::worker::transfer::testing;

TEST(PeerServer, PushedValuesFeedWaitingTasksAndAreServedWhole) {
  PeerHarness p("inproc://peer-land");
  // b = 5 + a + c, where a and c live on another worker.
  p.h.send(worker_msg::ComputeTasks{{order("b", 5, {"a", "c"})}});
  p.push({{"a", 100}, {"c", 1000}});
  bool finished = false;
  while (!finished) {
    auto m = p.h.recv_sched();
    if (auto* one = std::get_if<sched_msg::TaskFinished>(&m)) finished = one->key == TaskKey("b");
    if (auto* many = std::get_if<sched_msg::TasksFinished>(&m))
      for (auto& t : many->tasks) finished |= t.key == TaskKey("b");
    ASSERT_FALSE(std::holds_alternative<sched_msg::TransferFailed>(m));
  }
  auto got = p.get({"b", "a", "missing", "b"});
  ASSERT_EQ(got.size(), 2u);  // a key named twice answers once; a missing key is left out
  EXPECT_EQ(u64_of(got["b"].header), 1105u);
  EXPECT_EQ(u64_of(got["a"].header), 100u);
  EXPECT_EQ(p.h.worker->io_stats->counter_bytes_received.load(), 16u);
  EXPECT_EQ(p.h.worker->connection_counters->inbound_in_flight_bytes.load(), 0);  // decoded values never counted
  p.h.worker->stop();
  p.h.join_run();
}

TEST(PeerServer, GetDataAnswersCarryEveryBuffer) {
  PeerHarness p("inproc://peer-whole");
  // A serialiser that splits the value into a header and an out-of-band buffer, as arrays are.
  p.h.worker->serialize_callback = [](const DataValue& v) {
    SerializedValue sv;
    sv.header = {'H'};
    sv.buffers.push_back(std::get<wire::Bytes>(v));
    return sv;
  };
  p.push({{"x", 42}});
  auto got = p.get({"x"});
  ASSERT_EQ(got.count("x"), 1u);
  EXPECT_EQ(got["x"].header, wire::Bytes{'H'});
  ASSERT_EQ(got["x"].buffers.size(), 1u);
  EXPECT_EQ(u64_of(got["x"].buffers[0]), 42u);
  p.h.worker->stop();
  p.h.join_run();
}

TEST(PeerServer, StrayMessagesAreDroppedAndTheConnectionKeepsServing) {
  PeerHarness p("inproc://peer-stray");
  envelope::PeerData stray;
  stray.msg.emplace<peer_msg::GetDataResponse>();
  ASSERT_TRUE(p.h.on_pool(p.peer->send(std::move(stray))).ok());
  ASSERT_TRUE(
      p.h.on_pool(p.peer->send(envelope::ToWorker{p.h.worker->address, worker_msg::ComputeTasks{{order("never", 1)}}}))
          .ok());
  ASSERT_TRUE(p.h.on_pool(p.peer->send(envelope::ToWorker{p.h.worker->address, worker_msg::ClearState{}})).ok());
  EXPECT_TRUE(p.get({"never"}).empty());
  p.push({{"y", 7}});
  EXPECT_EQ(u64_of(p.get({"y"})["y"].header), 7u);
  p.h.worker->stop();
  p.h.join_run();
}

TEST(PeerServer, UndecodableValueIsATransferFailureNotData) {
  PeerHarness p("inproc://peer-undecodable");
  p.h.worker->deserialize_callback = [](const SerializedValue& v) -> std::variant<DataValue, std::string> {
    if (u64_of(v.header) == 13) return std::string("bad pickle");
    return DataValue(v.header);
  };
  p.push({{"good", 1}, {"bad", 13}}, "inproc://sender");
  auto m = p.h.recv_sched();
  auto* tf = std::get_if<sched_msg::TransferFailed>(&m);
  ASSERT_NE(tf, nullptr);
  EXPECT_EQ(tf->keys, std::vector<TaskKey>{TaskKey("bad")});
  EXPECT_EQ(tf->from_worker, WorkerAddress("inproc://sender"));
  EXPECT_EQ(tf->to_worker, p.h.worker->address);
  EXPECT_NE(tf->reason.find("bad pickle"), std::string::npos);
  auto got = p.get({"good", "bad"});
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(got.count("good"), 1u);
  p.h.worker->stop();
  p.h.join_run();
}

// Values in memory are answered whole (header and buffers); one the tiny memory limit sent
// to disk is left out, like a key the worker never saw, and no file is read for it.
TEST(PeerServer, GetDataAnswersValuesInMemoryWholeAndLeavesSpilledOnesOut) {
  TempDir spill;
  Harness h(1, "inproc://peer-spilled");
  h.worker->memory_limit = 4096;
  h.worker->spill_dir = spill.path;
  // The process's own size is far beyond this limit: left out, so the values land in
  // memory and only the managed bytes send the big one to disk.
  h.worker->read_resident_bytes = [] { return uint64_t{0}; };
  h.worker->execute_callback = sum_task;
  // Arrays travel as a header and an out-of-band buffer; both must come back.
  h.worker->serialize_callback = [](const DataValue& v) {
    SerializedValue sv;
    sv.header = {'H'};
    sv.buffers.push_back(std::get<wire::Bytes>(v));
    return sv;
  };
  h.worker->deserialize_callback = [](const SerializedValue& v) -> std::variant<DataValue, std::string> {
    if (v.buffer_count() == 1) return DataValue(wire::Bytes(v.buffer(0).begin(), v.buffer(0).end()));
    return DataValue(v.header);
  };
  h.worker->spill = &h.add_service<SpillService>(*h.worker);
  h.worker->peers = &h.add_service<PeerServer>();
  h.on_pool(h.worker->spill->setup_directory(*h.worker));
  h.start();
  ASSERT_TRUE(std::holds_alternative<sched_msg::RegisterWorker>(h.recv_sched()));
  auto peer = h.on_pool(h.transport->connect(h.worker->address.str()));
  ASSERT_TRUE(peer.ok());

  wire::Bytes big(3000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  worker_msg::ReceiveData rd;
  rd.from_worker = "inproc://peer-a";
  SerializedValue sv_big, sv_small;
  sv_big.header = big;  // decoded by the worker's callback as the header's bytes
  sv_small.header = u64_bytes(5);
  rd.keys.emplace_back(TaskKey("big"), std::move(sv_big), 3000);
  rd.keys.emplace_back(TaskKey("small"), std::move(sv_small), 8);
  ASSERT_TRUE(h.on_pool(peer.value()->send(envelope::ToWorker{h.worker->address, std::move(rd)})).ok());

  auto spilled = [&] {
    return h.on_pool([](Worker& w) -> asio::awaitable<bool> {
      auto st = co_await w.state->lock();
      co_return st->inspect().spilled.count(TaskKey("big")) == 1 && !st->inspect().data.count(TaskKey("big"));
    }(*h.worker));
  };
  for (int i = 0; i < 1000 && !spilled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(spilled());

  auto got = fetch(h, peer.value(), {"big", "small", "missing", "small"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.count("big"), 0u);
  EXPECT_EQ(got["small"].header, wire::Bytes{'H'});
  ASSERT_EQ(got["small"].buffers.size(), 1u);
  EXPECT_EQ(u64_of(got["small"].buffers.at(0)), 5u);
  // A GetData starts no disk read, and the spilled value stays where it was.
  EXPECT_TRUE(spilled());
  bool readers_left = h.on_pool([](Worker& w) -> asio::awaitable<bool> {
    auto st = co_await w.state->lock();
    co_return !st->inspect().spill_file_readers.empty();
  }(*h.worker));
  EXPECT_FALSE(readers_left);
  peer.value()->close();
  h.worker->stop();
  h.join_run();
}

// Nine bulk-data frames back to back on one connection: all nine are read, eight land at
// once and the ninth only once one of them is through.
TEST(PeerServer, NineFramesOnOneConnectionLandAtMostEightAtOnce) {
  auto tcp = std::make_shared<comm::TcpTransport>();
  // Enough async threads for eight landings to block in the deserialiser at once, with room
  // beside them for the reads, the worker's loops and the test's own calls: the permits, not
  // the threads, must be what stops the ninth.
  Harness h(1, "127.0.0.1:0", tcp, 2 * kReceivePermits + 4);
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    size_t active = 0, most = 0, calls = 0;
  };
  auto gate = std::make_shared<Gate>();
  h.worker->deserialize_callback = [gate](const SerializedValue& v) -> std::variant<DataValue, std::string> {
    std::unique_lock l(gate->m);
    ++gate->calls;
    gate->most = std::max(gate->most, ++gate->active);
    gate->cv.wait_for(l, std::chrono::seconds(30), [&] { return gate->open; });
    --gate->active;
    return DataValue(v.header);
  };
  h.worker->peers = &h.add_service<PeerServer>();
  h.start();
  ASSERT_TRUE(std::holds_alternative<sched_msg::RegisterWorker>(h.recv_sched()));
  auto peer = h.on_pool(tcp->connect(h.worker->address.str()));
  ASSERT_TRUE(peer.ok());

  const int64_t before = h.worker->connection_counters->inbound_in_flight_bytes.load();
  for (uint64_t i = 0; i < 9; ++i) {
    worker_msg::ReceiveData rd;
    rd.from_worker = "tcp://127.0.0.9:1";
    SerializedValue sv;
    sv.header = u64_bytes(i);
    rd.keys.emplace_back(TaskKey("frame-" + std::to_string(i)), std::move(sv), 100);
    ASSERT_TRUE(h.on_pool(peer.value()->send(envelope::ToWorker{h.worker->address, std::move(rd)})).ok());
  }
  auto counts = [&] {
    std::lock_guard l(gate->m);
    return std::pair(gate->calls, gate->most);
  };
  // All nine frames have been read (each frame's declared size is in flight until it has
  // landed) and eight are inside their landing.
  for (int i = 0; i < 1000 && !(h.worker->connection_counters->inbound_in_flight_bytes.load() == before + 900 && counts().first == 8); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(h.worker->connection_counters->inbound_in_flight_bytes.load(), before + 900);
  // A ninth landing would have had ample chance to start by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(counts(), std::pair(size_t{8}, size_t{8}));

  {
    std::lock_guard l(gate->m);
    gate->open = true;
  }
  gate->cv.notify_all();
  for (int i = 0; i < 1000 && h.worker->connection_counters->inbound_in_flight_bytes.load() != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(counts(), std::pair(size_t{9}, size_t{8}));
  EXPECT_EQ(h.worker->connection_counters->inbound_in_flight_bytes.load(), before);
  auto got = fetch(h, peer.value(), {"frame-0", "frame-8"});
  EXPECT_EQ(u64_of(got["frame-8"].header), 8u);
  EXPECT_EQ(got.size(), 2u);
  peer.value()->close();
  h.worker->stop();
  h.join_run();
}

}  // namespace
}  // namespace molvex::worker::transfer
