#include <filesystem>

#include "comm/comm/counters.hpp"
#include "comm/comm/in_flight.hpp"
#include "worker/spill/spill_file.hpp"
#include "core/tracing/tracing.hpp"
#include "worker/transfer/landing.hpp"
#include "transfer/peer_harness.hpp"

namespace molvex::worker::transfer {
namespace {

using namespace molvex::worker::testing;
using namespace molvex::worker::transfer::testing;

TEST(ReceiveToDisk, RoadThresholds) {
  struct Case {
    std::optional<uint64_t> limit;
    bool spill_dir;
    int64_t in_flight;
    uint64_t managed, process;
    bool disk;
  };
  const std::vector<Case> cases = {
      {1000, true, 100, 700, 600, true},    // 800 / 1000 > 0.75
      {1000, true, 50, 700, 600, false},    // 750 / 1000 is not above 0.75
      {1000, true, -500, 700, 760, true},   // negative in-flight counts as 0; process bytes win
      {std::nullopt, true, 1 << 30, 1 << 30, 0, false},
      {0, true, 1 << 30, 1 << 30, 0, false},
      {1000, false, 1 << 30, 1 << 30, 0, false},
      {1000, true, INT64_MAX, UINT64_MAX, 0, true},  // saturates rather than wrapping
  };
  for (const auto& c : cases)
    EXPECT_EQ(receive_to_disk(c.limit, c.spill_dir, c.in_flight, c.managed, c.process, 0.75), c.disk)
        << "in flight " << c.in_flight << ", managed " << c.managed;
}

TEST(ReceiveToDisk, FileNamesAreGeneratedNeverTheKey) {
  auto a = receive_to_disk_path("/d", 1, TaskKey("../../etc/x"));
  auto b = receive_to_disk_path("/d", 2, TaskKey("../../etc/x"));
  EXPECT_NE(a, b);
  for (const auto& p : {a, b}) {
    EXPECT_EQ(p.parent_path(), std::filesystem::path("/d"));
    EXPECT_EQ(p.filename().string().find("etc"), std::string::npos);
    EXPECT_TRUE(p.filename().string().ends_with("_recv.spill"));
  }
}

// Runs `f` on the worker's state under its lock.
template <class F>
void with_state(PeerHarness& p, F f) {
  p.h.on_pool([&]() -> asio::awaitable<void> {
    auto st = co_await p.h.worker->state->lock();
    f(*st);
  }());
}

// A frame of 8-byte values as the stream reader hands it over, declared sizes in flight.
comm::CompressedReceiveData disk_frame(comm::ConnectionCounters& counters,
                                       const std::vector<std::pair<std::string, uint64_t>>& values) {
  comm::CompressedReceiveData f;
  f.source = "tcp://127.0.0.9:1";
  for (auto& [k, v] : values) {
    comm::KeyData kd;
    kd.key = TaskKey(k);
    kd.header = u64_bytes(v);
    kd.nbytes = 8;
    comm::add_inbound_in_flight(counters, 8);
    f.keys.push_back(std::move(kd));
  }
  return f;
}

TEST(ReceiveToDisk, UnderPressureValuesLandInFilesAndAFailedWriteIsReported) {
  PeerHarness p("inproc://peer-disk");
  TempDir dir;
  with_state(p, [&](WorkerStateData& st) {
    st.set_memory_limit(1000);
    st.set_spill_dir(dir.path);
    st.handle_event(event::MemorySample{900, std::nullopt, /*decide_io=*/false});
  });
  int64_t before = p.h.worker->connection_counters->inbound_in_flight_bytes.load();
  auto permits = std::make_shared<Permits>(kReceivePermits);
  p.h.on_pool(receive_frame(*p.h.worker, disk_frame(*p.h.worker->connection_counters, {{"q/1", 5}, {"q/2", 6}}), now_ns(), 0, 2, permits));
  EXPECT_EQ(p.h.worker->connection_counters->inbound_in_flight_bytes.load(), before);
  with_state(p, [&](WorkerStateData& state) {
    const auto& st = state.inspect();
    EXPECT_TRUE(st.receiving_to_disk.empty());
    EXPECT_TRUE(st.data.empty());
    ASSERT_EQ(st.spilled.size(), 2u);
    auto path = st.spilled.at(TaskKey("q/2")).path;
    EXPECT_EQ(path.parent_path(), dir.path);
    EXPECT_EQ(path.filename().string().find("q"), std::string::npos);
    auto back = spill::read_spill_file_blocking(path);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(u64_of(back.value().header), 6u);
    EXPECT_EQ(st.recv_count, 1u);
    EXPECT_EQ(st.spill_count, 2u);
  });

  // A spill directory that has gone: the write fails, the scheduler hears of both keys.
  with_state(p, [&](WorkerStateData& st) { st.set_spill_dir(dir.path / "gone"); });
  p.h.on_pool(receive_frame(*p.h.worker, disk_frame(*p.h.worker->connection_counters, {{"e1", 1}, {"e2", 2}}), now_ns(), 0, 2, permits));
  auto tf = p.next_transfer_failed();
  ASSERT_TRUE(tf.has_value());
  EXPECT_EQ(tf->keys, (std::vector<TaskKey>{TaskKey("e1"), TaskKey("e2")}));
  EXPECT_EQ(tf->reason.rfind("receive-to-disk write failed: e1: ", 0), 0u) << tf->reason;
  EXPECT_NE(tf->reason.find("; e2: "), std::string::npos);
  EXPECT_EQ(p.h.worker->connection_counters->inbound_in_flight_bytes.load(), before);
  with_state(p, [&](WorkerStateData& st) { EXPECT_TRUE(st.inspect().receiving_to_disk.empty()); });
  p.h.worker->stop();
  p.h.join_run();
}

// A landing reads the resident size afresh: the road and the pause follow it, not the
// heartbeat's older figure; a reading of 0 (unknown) leaves the figure as it was.
TEST(ReceiveToDisk, LandingReadsTheResidentSizeAndAppliesThePauseRule) {
  PeerHarness p("inproc://peer-resident");
  TempDir dir;
  with_state(p, [&](WorkerStateData& st) {
    st.set_memory_limit(1000);
    st.set_spill_dir(dir.path);
    // The heartbeat's figure, from before the burst.
    st.handle_event(event::MemorySample{100, std::nullopt, /*decide_io=*/false});
  });
  auto landing = [](std::string key) {
    Landing l;
    l.from_worker = WorkerAddress("tcp://127.0.0.9:1");
    SerializedValue v;
    v.header = u64_bytes(1);
    l.entries.emplace_back(TaskKey(key), std::move(v), 8);
    return l;
  };
  struct Step {
    const char* key;
    uint64_t resident;
    uint64_t want_process;
    bool want_paused, want_on_disk;
  };
  const Step steps[] = {
      {"a", 900, 900, true, true},     // 900 of 1000: past three quarters and the pause line
      {"b", 0, 900, true, true},       // unknown: the last figure stands
      {"c", 200, 200, false, false},   // back under the resume line, into memory
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.key);
    p.h.worker->read_resident_bytes = [r = s.resident] { return r; };
    p.h.on_pool(process_received_keys(*p.h.worker, landing(s.key)));
    with_state(p, [&](WorkerStateData& state) {
      const auto& st = state.inspect();
      EXPECT_EQ(st.process_memory_bytes, s.want_process);
      EXPECT_EQ(st.paused, s.want_paused);
      EXPECT_EQ(st.spilled.count(TaskKey(s.key)), s.want_on_disk ? 1u : 0u);
      EXPECT_EQ(st.data.count(TaskKey(s.key)), s.want_on_disk ? 0u : 1u);
    });
  }
  p.h.worker->stop();
  p.h.join_run();
}

// A transfer taken into memory is one receive, however many keys it brings, and each key
// is timed from the send to the arrival.
TEST(ReceiveToDisk, AMemoryLandingIsCountedOnceAndTimesEachKey) {
  PeerHarness p("inproc://peer-memory");
  Landing l;
  l.from_worker = WorkerAddress("tcp://127.0.0.9:1");
  l.send_start_ns = 1'000;
  l.received_ns = 5'000;
  for (const char* k : {"m/1", "m/2"}) {
    SerializedValue v;
    v.header = u64_bytes(1);
    l.entries.emplace_back(TaskKey(k), std::move(v), 8);
  }
  p.h.on_pool(process_received_keys(*p.h.worker, std::move(l)));
  with_state(p, [&](WorkerStateData& state) {
    const auto& st = state.inspect();
    EXPECT_EQ(st.data.size(), 2u);
    EXPECT_EQ(st.recv_count, 1u);
    EXPECT_EQ(st.recv_keys, 2u);
    EXPECT_EQ(st.recv_bytes, 16u);
    EXPECT_EQ(st.recv_wire_ns, 4'000u);
    for (const char* k : {"m/1", "m/2"}) {
      auto t = st.transfer_startstops.find(TaskKey(k));
      ASSERT_NE(t, st.transfer_startstops.end()) << k;
      EXPECT_EQ(t->second, (Startstop{StartstopAction::Transfer, 1'000, 5'000}));
    }
  });
  p.h.worker->stop();
  p.h.join_run();
}

// The host decodes a landing's values with one call when it can (the interpreter lock is
// then taken once for all of them): each value lands under its own key, in order, and one
// it could not decode is left out, the others kept.
TEST(ReceiveToDisk, AMemoryLandingDecodesItsValuesInOneCallOfTheBatchDecoder) {
  PeerHarness p("inproc://peer-batch");
  int calls = 0;
  p.h.worker->deserialize_many_callback = [&calls](std::vector<SerializedValue> values) {
    ++calls;
    std::vector<std::variant<DataValue, std::string>> out;
    for (auto& v : values) {
      if (v.header == u64_bytes(2))
        out.emplace_back(std::string("undecodable"));
      else
        out.emplace_back(DataValue(v.header));
    }
    return out;
  };
  Landing l;
  l.from_worker = WorkerAddress("tcp://127.0.0.9:1");
  const std::vector<std::pair<const char*, uint64_t>> sent = {{"b/1", 1}, {"b/2", 2}, {"b/3", 3}};
  for (const auto& [k, n] : sent) {
    SerializedValue v;
    v.header = u64_bytes(n);
    l.entries.emplace_back(TaskKey(k), std::move(v), 8);
  }
  p.h.on_pool(process_received_keys(*p.h.worker, std::move(l)));
  EXPECT_EQ(calls, 1);
  with_state(p, [&](WorkerStateData& state) {
    for (const auto& [k, n] : sent) {
      const DataValue* v = state.value_in_memory(TaskKey(k));
      if (n == 2) {
        EXPECT_EQ(v, nullptr) << k;
        continue;
      }
      ASSERT_NE(v, nullptr) << k;
      const auto* bytes = std::get_if<wire::Bytes>(v);
      ASSERT_NE(bytes, nullptr) << k;
      EXPECT_EQ(*bytes, u64_bytes(n)) << k;
    }
  });
  p.h.worker->stop();
  p.h.join_run();
}

}  // namespace
}  // namespace molvex::worker::transfer
