#include "worker/heartbeat/meter.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace molvex::worker {
namespace {

TEST(MemoryPressure, Table) {
  struct Case {
    std::optional<uint64_t> limit;
    uint64_t managed, process;
    bool expected;
  };
  const Case cases[] = {
      {1000, 450, 700, true},    // 0.45 > 0.4 and 0.7 > 0.6
      {1000, 450, 600, false},   // process exactly 0.6
      {1000, 400, 900, false},   // managed exactly at the target fraction
      {1000, 501, 0, true},      // above the spill fraction alone
      {1000, 500, 0, false},
      {std::nullopt, 10'000, 10'000, false},
      {0, 10'000, 10'000, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(memory_pressure_flag(c.limit, c.managed, c.process, 0.5, 0.4), c.expected)
        << c.limit.value_or(0) << " " << c.managed << " " << c.process;
}

TEST(HeartbeatMeter, HostRatesNeverGoNegative) {
  HeartbeatMeter meter(2);
  meter.start(HostTotals{1000, 1000, 1000, 1000, 0, 0, 0}, 0);
  WorkerMetrics m;
  // one second later: interfaces reset (counters went down), sockets moved more than the
  // interfaces, disks moved forward, 0.5 s of GIL wait over two threads
  meter.host_rates(m, HostTotals{10, 1500, 3000, 1000, 900, 600, 500'000'000}, 1'000'000'000);
  EXPECT_EQ(m.send_bandwidth, 0.0);
  EXPECT_EQ(m.recv_bandwidth, 500.0);
  EXPECT_EQ(m.external_send_bandwidth, 0.0);
  EXPECT_EQ(m.external_recv_bandwidth, 0.0);  // socket 600 > interface 500
  EXPECT_EQ(m.device_write_bandwidth, 2000.0);
  EXPECT_EQ(m.device_read_bandwidth, 0.0);
  EXPECT_EQ(m.gil_wait_pct, 25.0);

  // the clock went backwards: every rate 0.0
  WorkerMetrics again;
  meter.host_rates(again, HostTotals{99999, 99999, 99999, 99999, 0, 0, 0}, 500);
  EXPECT_EQ(again.send_bandwidth, 0.0);
  EXPECT_EQ(again.device_write_bandwidth, 0.0);
  EXPECT_EQ(again.gil_wait_pct, 0.0);
}

TEST(HeartbeatMeter, GilWaitIsZeroWithoutThreads) {
  HeartbeatMeter meter(0);
  meter.start({}, 0);
  WorkerMetrics m;
  meter.host_rates(m, HostTotals{0, 0, 0, 0, 0, 0, 1'000'000}, 1'000'000'000);
  EXPECT_EQ(m.gil_wait_pct, 0.0);
}

TEST(HeartbeatMeter, UnlockedFieldsClampInboundAndSumTransients) {
  WorkerMetrics m;
  IoStatsReading io;
  io.gauges = {1, 2, 3, 4, 5, 6};
  HeartbeatMeter::unlocked_fields(m, 0, 0, 0, io, -50, std::nullopt);
  EXPECT_EQ(m.inbound_in_flight_bytes, 0u);
  EXPECT_EQ(m.transient_memory_bytes, 21u);
  EXPECT_EQ(m.allocator_free_bytes, 0u);
  HeartbeatMeter::unlocked_fields(m, 0, 0, 0, io, 100, AllocatorFigures{1, 2, 3, 4, 5, 6});
  EXPECT_EQ(m.transient_memory_bytes, 121u);
  EXPECT_EQ(m.allocator_arena_bytes, 1u);
  EXPECT_EQ(m.allocator_mmap_bytes, 3u);
  EXPECT_EQ(m.allocator_allocated_bytes, 4u);
  EXPECT_EQ(m.allocator_free_bytes, 5u);
  EXPECT_EQ(m.allocator_releasable_top_bytes, 6u);
}

ComputeTaskSpec order(const char* key) {
  ComputeTaskSpec o;
  o.key = TaskKey(key);
  o.run_spec = wire::SharedBytes(std::string_view("spec"));
  return o;
}

TEST(HeartbeatMeter, AResumeStartsTheReadyTasksOnce) {
  WorkerStateData st(TaskKey("w:1"), 2);
  st.set_memory_limit(1000);
  st.handle_event(event::MemorySample{900, std::nullopt, /*decide_io=*/false});
  ASSERT_TRUE(st.inspect().paused);
  for (const char* k : {"a", "b", "c"}) st.handle_event(event::ComputeTask{order(k)});
  size_t ready_before = st.inspect().ready.size();
  ASSERT_GE(ready_before, 2u);

  HeartbeatMeter meter(2);
  meter.start({}, 0);
  WorkerMetrics m;
  auto out = meter.apply_state(st, m, /*memory_bytes=*/100, std::nullopt);
  EXPECT_FALSE(st.inspect().paused);
  EXPECT_FALSE(m.paused);
  size_t executes = 0;
  for (const auto& i : out.start) executes += std::holds_alternative<instr::Execute>(i);
  EXPECT_EQ(executes, out.start.size());
  EXPECT_EQ(st.inspect().ready.size(), ready_before - executes);
  EXPECT_GE(executes, 1u);

  WorkerMetrics next;
  EXPECT_TRUE(meter.apply_state(st, next, 100, std::nullopt).start.empty());  // no second resume
}

TEST(HeartbeatMeter, PausedWorkerIsUnderPressureAndCgroupFiguresStick) {
  WorkerStateData st(TaskKey("w:1"), 1);
  HeartbeatMeter meter(1);
  meter.start({}, 0);
  WorkerMetrics m;
  auto out = meter.apply_state(st, m, 100, CgroupMemory{4000, 300, 200});
  EXPECT_FALSE(out.pressure_or_paused);  // no limit, not paused
  EXPECT_TRUE(out.idle);
  EXPECT_EQ(m.cgroup_memory_max, 4000u);

  st.set_memory_limit(1000);
  WorkerMetrics m2;
  out = meter.apply_state(st, m2, 900, std::nullopt);  // paused by process memory; managed is 0
  EXPECT_TRUE(st.inspect().paused);
  EXPECT_TRUE(out.pressure_or_paused);
  EXPECT_EQ(m2.cgroup_current_bytes, 300u);  // no reading this tick: the last one stays
  EXPECT_EQ(m2.cgroup_nonreclaimable_bytes, 200u);
  EXPECT_EQ(m2.cgroup_memory_max, 4000u);
}

}  // namespace
// The heartbeat only tells the I/O check to run: the sample itself starts no spill, or the
// spill would be ordered twice.
TEST(HeartbeatMeter, PressureLeavesTheSpillToTheIoCheck) {
  WorkerStateData st(TaskKey("w:1"), 1);
  st.set_memory_limit(10000);
  st.set_spill_dir("/spill");
  // Under the spill fraction on its own: the pressure comes with the sample's process figure.
  auto stored =
      st.handle_event(event::DataReceived{{{TaskKey("big"), DataValue(wire::Bytes(8, 1)), 4500}}, TaskKey("peer")});
  ASSERT_EQ(stored.size(), 1u);  // the report to the scheduler, no spill
  HeartbeatMeter meter(1);
  meter.start({}, 0);
  WorkerMetrics m;
  auto out = meter.apply_state(st, m, 6500, std::nullopt);
  EXPECT_TRUE(out.pressure_or_paused);
  EXPECT_TRUE(out.start.empty());
  EXPECT_EQ(m.managed_memory_bytes, 4500u);
  auto io = st.handle_event(event::IoCheck{});
  ASSERT_EQ(io.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<instr::SpillToDisk>(io[0]));
}

}  // namespace molvex::worker
