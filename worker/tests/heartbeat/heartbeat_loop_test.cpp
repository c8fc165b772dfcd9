#include "worker/heartbeat/heartbeat_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/asyncutil/manual_clock.hpp"
#include "comm/comm/counters.hpp"
// The figures of the one test that sets them outright.
#include "core/worker/state_probe.hpp"

namespace molvex::worker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A worker heartbeat driven by a hand-moved clock, with fake host figures: each sample
// moves the interface counters by 1000 (transmitted) and 500 (received) bytes, the disks
// by 4096 written bytes.
class HeartbeatLoopTest : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::BlockingPool pool{1};
  std::shared_ptr<async::AsyncLocked<testing::WorkerStateProbe>> state =
      std::make_shared<async::AsyncLocked<testing::WorkerStateProbe>>(TaskKey("tcp://10.0.0.1:7"), 2);
  std::vector<WorkerMetrics> sent;
  std::vector<TrimDecision> bodies;
  std::atomic<int> samples{0};
  int nudges = 0;
  std::atomic<bool> fail_next_sample{false};
  bool open = true;
  // This worker's connection counters.
  std::shared_ptr<comm::ConnectionCounters> sockets = std::make_shared<comm::ConnectionCounters>();

  HeartbeatDeps deps() {
    HeartbeatDeps d;
    d.address = TaskKey("tcp://10.0.0.1:7");
    d.with_state = locked_access(state);
    d.nthreads = 2;
    d.send = [this](sched_msg::Heartbeat hb) {
      EXPECT_EQ(hb.worker, TaskKey("tcp://10.0.0.1:7"));
      sent.push_back(*hb.metrics);
      return open;
    };
    d.nudge_io_check = [this] { ++nudges; };
    d.clock = clock;
    d.pool = &pool;
    d.sample = [this](NetworkList n, DiskList k) {
      if (fail_next_sample) {
        fail_next_sample = false;
        throw std::runtime_error("sampler failed");
      }
      ++samples;
      HeartbeatSample s;
      s.networks = std::move(n);
      s.disks = std::move(k);
      s.net_transmitted_bytes = 1000u * samples;
      s.net_received_bytes = 500u * samples;
      s.disk_written_bytes = 4096u * samples;
      s.allocator = AllocatorFigures{10, 1, 20, 30, 40, 50};
      s.cgroup = CgroupMemory{8000, 700, 600};
      return s;
    };
    d.sample_process = [] { return ProcessSample{0, 12.5, 4096, 0}; };
    d.start_bodies = [this](const TrimDecision& dec, uint64_t) { bodies.push_back(dec); };
    d.trim = TrimSettings{};
    d.connection_counters = sockets;
    d.inbound_in_flight = [] { return int64_t{7}; };
    d.exec_call_ns = [] { return uint64_t{99}; };
    d.span_now_ns = [] { return uint64_t{123}; };
    d.read_io_stats = [] {
      IoStatsReading io;
      io.serialize_ns = 1;
      io.bytes_sent = 2;
      io.send_count = 3;
      io.send_ns = 4;
      io.keys_sent = 5;
      io.wire_bytes_sent = 6;
      io.send_queue_ns = 7;
      io.send_write_queue_ns = 8;
      io.compress_ns = 9;
      io.gauges = {10, 11, 12, 13, 14, 15};
      return io;
    };
    return d;
  }

  // Runs the loop's thread until it waits on the clock with `n` heartbeats sent.
  void settle(size_t n) {
    for (int i = 0; i < 100000 && !(sent.size() >= n && clock->waiting() == 1); ++i) {
      io.restart();
      io.run_for(1ms);
    }
    ASSERT_EQ(sent.size(), n);
    ASSERT_EQ(clock->waiting(), 1u);
  }
};

TEST_F(HeartbeatLoopTest, TwoAtOnceThenOnePerSecondAndABurstAfterAStall) {
  asio::co_spawn(io, heartbeat_loop(deps()), asio::detached);
  settle(2);
  clock->advance(999ms);
  settle(2);
  clock->advance(1ms);
  settle(3);
  clock->advance(3s);  // three ticks were missed: they come at once
  settle(6);
  open = false;
  clock->advance(1s);
  for (int i = 0; i < 100000 && sent.size() < 7; ++i) {
    io.restart();
    io.run_for(1ms);
  }
  EXPECT_EQ(sent.size(), 7u);
  EXPECT_EQ(clock->waiting(), 0u);  // the loop ended on the closed queue
}

// Two workers in one process: the heartbeat takes only its own worker's socket bytes out of
// the host's traffic; another node's connections leave its figures alone.
TEST_F(HeartbeatLoopTest, OnlyItsOwnWorkersSocketBytesCountAgainstTheHostsTraffic) {
  comm::ConnectionCounters other;
  asio::co_spawn(io, heartbeat_loop(deps()), asio::detached);
  settle(2);
  other.socket_tx_bytes += 400;
  other.socket_rx_bytes += 300;
  clock->advance(1s);
  settle(3);
  EXPECT_EQ(sent[2].external_send_bandwidth, 1000.0);
  EXPECT_EQ(sent[2].external_recv_bandwidth, 500.0);
  sockets->socket_tx_bytes += 400;
  sockets->socket_rx_bytes += 300;
  clock->advance(1s);
  settle(4);
  EXPECT_EQ(sent[3].external_send_bandwidth, 600.0);
  EXPECT_EQ(sent[3].external_recv_bandwidth, 200.0);
  EXPECT_EQ(sent[3].send_bandwidth, 1000.0) << "the host's own figure is untouched";
}

TEST_F(HeartbeatLoopTest, FillsEveryFieldFromItsSource) {
  {
    auto st = state->try_lock();
    ASSERT_TRUE(st);
    (*st)->managed_bytes = 100;
    (*st)->spill_count = 21;
    (*st)->spill_bytes = 3000;
    (*st)->spill_compressed_bytes = 23;
    (*st)->write_ns = 24;
    (*st)->fsync_ns = 25;
    (*st)->unspill_count = 26;
    (*st)->unspill_bytes = 1000;
    (*st)->unspill_compressed_bytes = 28;
    (*st)->recv_bytes = 2000;
    (*st)->recv_count = 33;
    (*st)->read_ns = 34;
    (*st)->recv_deserialize_ns = 8;
    (*st)->current_spilled_bytes = 20;
    (*st)->recv_keys = 63;
    (*st)->recv_wire_ns = 64;
    (*st)->recv_queue_ns = 65;
    (*st)->recv_decompress_ns = 66;
    (*st)->spill_prefixes["x"].spill_keys = 1;
  }
  asio::co_spawn(io, heartbeat_loop(deps()), asio::detached);
  settle(2);
  clock->advance(1s);
  settle(3);

  WorkerMetrics e;
  e.timestamp_ns = 123;
  e.cpu_percent = 12.5;
  e.memory_bytes = 4096;
  e.managed_memory_bytes = 100;
  e.serialize_ns = 1;
  e.deserialize_ns = 8;
  e.exec_call_ns = 99;
  e.send_bandwidth = 1000;  // one sample per second
  e.recv_bandwidth = 500;
  e.external_send_bandwidth = 1000;  // no socket traffic of this worker
  e.external_recv_bandwidth = 500;
  e.device_write_bandwidth = 4096;
  e.spilled_bytes = 20;
  e.spill_count = 21;
  e.cumulative_spill_bytes = 3000;
  e.cumulative_spill_compressed_bytes = 23;
  e.spill_write_ns = 24;
  e.spill_fsync_ns = 25;
  e.unspill_count = 26;
  e.unspill_bytes = 1000;
  e.unspill_compressed_bytes = 28;
  e.bytes_sent = 2;
  e.bytes_received = 2000;
  e.send_count = 3;
  e.send_ns = 4;
  e.recv_count = 33;
  e.unspill_read_ns = 34;
  e.inbound_in_flight_bytes = 7;
  e.transfer_send_serialized_bytes = 10;
  e.transfer_send_compressed_bytes = 11;
  e.spill_serialized_bytes = 12;
  e.spill_compressed_bytes = 13;
  e.unspill_current_compressed_bytes = 14;
  e.unspill_decompressed_bytes = 15;
  e.transient_memory_bytes = 7 + 10 + 11 + 12 + 13 + 14 + 15;
  e.cgroup_current_bytes = 700;
  e.cgroup_nonreclaimable_bytes = 600;
  e.cgroup_memory_max = 8000;
  e.allocator_arena_bytes = 10;
  e.allocator_allocated_bytes = 30;
  e.allocator_free_bytes = 40;
  e.allocator_mmap_bytes = 20;
  e.allocator_releasable_top_bytes = 50;
  e.keys_sent = 5;
  e.wire_bytes_sent = 6;
  e.send_queue_ns = 7;
  e.send_write_queue_ns = 8;
  e.compress_ns = 9;
  e.recv_keys = 63;
  e.recv_wire_ns = 64;
  e.recv_queue_ns = 65;
  e.decompress_ns = 66;
  SpillPrefixMetrics row;
  row.spill_keys = 1;
  e.spill_prefixes = {{"x", row}};
  // The counters already stood at their values at the first heartbeat, when no time had
  // passed: the state rates of the third are 0.
  const WorkerMetrics& got = sent[2];
  size_t compared = 0;
  for_each_field(got, [&](std::string_view name, const auto& value) {
    for_each_field(std::as_const(e), [&](std::string_view n2, const auto& want) {
      if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::decay_t<decltype(want)>>) {
        if (name == n2) {
          EXPECT_EQ(value, want) << name;
          ++compared;
        }
      }
    });
  });
  EXPECT_EQ(compared, 69u);
  // No time had passed between the baseline and the first two: their rates are 0.
  EXPECT_EQ(sent[0].send_bandwidth, 0.0);
  EXPECT_EQ(sent[1].device_write_bandwidth, 0.0);
}

TEST_F(HeartbeatLoopTest, AFailedSampleGivesZeroRatesOnceAndTheNextOneMeasuresAgain) {
  asio::co_spawn(io, heartbeat_loop(deps()), asio::detached);
  settle(2);
  fail_next_sample = true;
  clock->advance(1s);
  settle(3);
  EXPECT_EQ(sent[2].send_bandwidth, 0.0);
  EXPECT_EQ(sent[2].allocator_free_bytes, 0u);
  EXPECT_EQ(sent[2].cgroup_memory_max, 8000u);  // the state keeps the last reading
  EXPECT_EQ(sent[2].memory_bytes, 4096u);       // the last process figure
  clock->advance(1s);
  settle(4);
  EXPECT_EQ(sent[3].send_bandwidth, 1000.0);
  EXPECT_EQ(sent[3].device_write_bandwidth, 4096.0);
}

TEST_F(HeartbeatLoopTest, PressureNudgesTheIoCheckAndRunsTheTrimRule) {
  {
    auto st = state->try_lock();
    (*st)->memory_limit = 1000;
    (*st)->managed_bytes = 600;  // above the spill fraction
  }
  auto d = deps();
  d.trim.trim_on_spill = true;
  d.trim.gc_on_pressure = true;
  asio::co_spawn(io, heartbeat_loop(std::move(d)), asio::detached);
  settle(2);
  EXPECT_EQ(nudges, 2);
  ASSERT_EQ(bodies.size(), 1u);  // the second heartbeat is within the interval
  EXPECT_TRUE(bodies[0].collect_garbage);
  EXPECT_EQ(bodies[0].trim, TrimReason::Pressure);
}

// A worker sharing its process with its scheduler and other workers reports its own data as
// its memory; its spilling and pausing still answer to the whole process's size.
TEST_F(HeartbeatLoopTest, AWorkerSharingItsProcessReportsItsManagedBytesAsItsMemory) {
  {
    auto st = state->try_lock();
    (*st)->memory_limit = 5000;
    (*st)->managed_bytes = 2100;  // under the spill fraction; pressure only through the process gate
  }
  auto d = deps();  // the process: 4096 resident bytes
  d.memory_is_managed_bytes = true;
  asio::co_spawn(io, heartbeat_loop(std::move(d)), asio::detached);
  settle(2);
  EXPECT_EQ(sent[1].memory_bytes, 2100u);
  EXPECT_EQ(sent[1].managed_memory_bytes, 2100u);
  EXPECT_EQ(nudges, 2);
  auto st = state->try_lock();
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->process_memory_bytes, 4096u);
}

}  // namespace
}  // namespace molvex::worker
