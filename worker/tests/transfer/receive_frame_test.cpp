/*
 * Checks how receive_frame settles a frame's in-flight bytes and its permit when the frame lands,
 * fails to decompress or has to wait. frame_of builds compressed frames by hand and adds their
 * declared sizes to the worker's inbound counter, so receive_frame is what must take them off
 * again. Each test reads that counter before building a frame, compares against it afterwards, and
 * asks the peer server over the harness's connection which values landed.
 */
#include <future>
#include <optional>

#include "comm/comm/counters.hpp"
#include "comm/comm/in_flight.hpp"
#include "core/tracing/tracing.hpp"
#include "worker/transfer/landing.hpp"
#include "transfer/peer_harness.hpp"

namespace molvex::worker::transfer {
namespace {

using namespace molvex::worker::testing;
using namespace molvex::worker::transfer::testing;

// A frame as the stream reader hands it over: its declared sizes counted in flight.
comm::CompressedReceiveData frame_of(comm::ConnectionCounters& counters,
                                     const std::vector<std::pair<std::string, uint64_t>>& values, int64_t nbytes) {
  worker_msg::ReceiveData rd;
  rd.from_worker = "tcp://127.0.0.9:1";
  for (auto& [k, v] : values) {
    SerializedValue sv;
    sv.header = {'h'};
    sv.buffers.push_back(u64_bytes(v));
    // The declared size is the caller's figure for each key, unrelated to the 8 bytes in the
    // buffer.
    rd.keys.emplace_back(TaskKey(k), std::move(sv), nbytes);
  }
  auto pre = comm::precompress_receive_data(comm::precompress_inputs(rd), comm::ConnectionSettings::from_config());
  comm::CompressedReceiveData f;
  f.source = rd.from_worker;
  for (size_t i = 0; i < rd.keys.size(); ++i) {
    comm::KeyData kd;
    kd.key = std::get<0>(rd.keys[i]);
    kd.header = std::get<1>(rd.keys[i]).header;
    kd.nbytes = nbytes;
    // Compressed results are matched to keys by position, so both lists must keep the same order.
    kd.buffers = pre.compressed[i];
    comm::add_inbound_in_flight(counters, nbytes);
    f.keys.push_back(std::move(kd));
  }
  return f;
}

TEST(ReceiveFrame, InFlightBytesGoBackOnSuccessAndOnDecompressFailure) {
  PeerHarness p("inproc://peer-frames");
  // Values whose data sits in their out-of-band buffer, as arrays do.
  p.h.worker->deserialize_callback = [](const SerializedValue& v) -> std::variant<DataValue, std::string> {
    auto b = v.buffer(0);
    return DataValue(wire::Bytes(b.begin(), b.end()));
  };
  auto permits = std::make_shared<Permits>(kReceivePermits);
  int64_t before = p.h.worker->connection_counters->inbound_in_flight_bytes.load();

  // Building the argument adds 2 x 500 = 1000 bytes to the counter, which is why the baseline is
  // read first.
  p.h.on_pool(receive_frame(*p.h.worker, frame_of(*p.h.worker->connection_counters, {{"f1", 11}, {"f2", 22}}, 500), now_ns(), 0, 2, permits));
  EXPECT_EQ(p.h.worker->connection_counters->inbound_in_flight_bytes.load(), before);
  auto got = p.get({"f1", "f2"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(u64_of(got["f2"].header), 22u);

  auto broken = frame_of(*p.h.worker->connection_counters, {{"g1", 1}, {"g2", 2}}, 300);
  // Only the second key's buffer is spoiled, yet both keys are expected in the failure: a frame
  // fails as a whole.
  broken.keys[1].buffers[0] = {0xde, 0xad, 0xbe, 0xef};
  p.h.on_pool(receive_frame(*p.h.worker, std::move(broken), now_ns(), 0, 2, permits));
  EXPECT_EQ(p.h.worker->connection_counters->inbound_in_flight_bytes.load(), before);
  auto tf = p.next_transfer_failed();
  ASSERT_TRUE(tf.has_value());
  EXPECT_EQ(tf->keys, (std::vector<TaskKey>{TaskKey("g1"), TaskKey("g2")}));
  EXPECT_EQ(tf->reason.rfind("peer receive decompress failed: ", 0), 0u);
  // Both frames drew on these permits, so a full count shows the failed one gave its permit back
  // too.
  EXPECT_EQ(permits->available(), kReceivePermits);
  p.h.worker->stop();
  p.h.join_run();
}

TEST(ReceiveFrame, AFrameWaitsForAPermit) {
  PeerHarness p("inproc://peer-permits");
  auto permits = std::make_shared<Permits>(1);
  int64_t before = p.h.worker->connection_counters->inbound_in_flight_bytes.load();
  std::optional<Permits::Permit> held = p.h.on_pool(permits->acquire());
  // Spawned rather than run through on_pool, which would wait here for a landing that needs the
  // permit this test still holds.
  auto landed = asio::co_spawn(p.h.pool, receive_frame(*p.h.worker, frame_of(*p.h.worker->connection_counters, {{"w", 5}}, 64), now_ns(), 0, 1, permits),
                               asio::use_future);
  // Not landed while the only permit is held: the value is not served and still in flight.
  EXPECT_TRUE(p.get({"w"}).empty());
  EXPECT_EQ(p.h.worker->connection_counters->inbound_in_flight_bytes.load(), before + 64);
  held.reset();
  // Waits for the landing to end, so the checks below cannot run ahead of it.
  landed.get();
  EXPECT_EQ(p.get({"w"}).size(), 1u);
  EXPECT_EQ(p.h.worker->connection_counters->inbound_in_flight_bytes.load(), before);
  p.h.worker->stop();
  p.h.join_run();
}


}  // namespace
}  // namespace molvex::worker::transfer
