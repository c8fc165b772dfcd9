#include <atomic>
#include <deque>

#include "comm/counters.hpp"
#include "comm/in_flight.hpp"
#include "transfer/landing.hpp"
#include "tracing/tracing.hpp"
#include "transfer/peer_harness.hpp"
#include "transfer/peer_server.hpp"
#include "wire/wire.hpp"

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
  EXPECT_EQ(comm::inbound_in_flight_bytes().load(), 0);  // decoded values never counted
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

}  // namespace
}  // namespace molvex::worker::transfer
