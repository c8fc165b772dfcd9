// The placement cost of one task on one worker: bandwidth rules, shared inputs, spill
// penalty, queued and pending transfers, the aggregate form, and costs that make no sense.
#include <cmath>

#include "fixture.hpp"
#include "core/scheduler/placement_objective.hpp"
#include "core/scheduler/test_access.hpp"

namespace molvex::scheduler::testing {
namespace {

class Objective : public SchedulerTest {
 protected:
  // An input of `nbytes` held by `holder`, with `dependents` extra dependents besides t.
  void input(std::string_view key, std::string_view holder, int64_t nbytes, int extra_dependents = 0) {
    add_task(key);
    hold(key, {std::string(holder)}, nbytes);
    for (int i = 0; i < extra_dependents; ++i) task(key).dependents.insert(TaskKey(fmt::format("other-{}", i)));
  }
  PlacementCost rows_cost(std::string_view task_key, std::string_view w, int64_t expected = 0) {
    DependencyRows rows;
    build_dependency_rows(*st, task(task_key), rows);
    return worker_objective(*st, worker(w), rows, expected, rows.freed_bytes);
  }
  PlacementCost aggregate_cost(std::string_view task_key, std::string_view w, int64_t expected = 0) {
    PlacementAggregate agg;
    build_aggregate(*st, task(task_key), agg);
    return worker_objective_aggregate(*st, worker(w), agg, expected);
  }
};

TEST_F(Objective, NetworkBandwidthUsesOnlyAmpleFastMeasurements) {
  struct Case {
    uint64_t bytes_received;
    double recv_bandwidth;
    double expected;
  };
  const Case cases[] = {
      {9'999'999, 5e8, 2e8},
      {10'000'000, 5e8, 5e8},
      {1'000'000'000, 1.5e8, 2e8},
      {1'000'000'000, std::nan(""), 2e8},
  };
  add_worker("w");
  for (const auto& c : cases) {
    worker("w").heartbeat.bytes_received = c.bytes_received;
    worker("w").heartbeat.recv_bandwidth = c.recv_bandwidth;
    EXPECT_EQ(network_bandwidth(worker("w")), c.expected) << c.bytes_received << " " << c.recv_bandwidth;
  }
}

TEST_F(Objective, SharedInputsAreChargedAShareOfTheirTransfer) {
  struct Case {
    int dependents;
    int64_t cost_us;
  };
  // 1e8 bytes at 2e8 bytes/s is half a second.
  const Case cases[] = {{5, 500'000}, {7, 500'000 / 7}, {100, 500'000 / 8}};
  for (const auto& c : cases) {
    make();
    add_worker("h");
    add_worker("w");
    input("x", "h", 100'000'000, c.dependents - 1);
    add_task("t", {"x"});
    EXPECT_EQ(rows_cost("t", "w").cost, c.cost_us) << c.dependents;
    EXPECT_EQ(aggregate_cost("t", "w").cost, c.cost_us) << c.dependents;
    EXPECT_EQ(rows_cost("t", "h").cost, 0) << c.dependents;
  }
}

TEST_F(Objective, SpillPenaltyOnlyWithALimitAndOnlyForTheAddedBytes) {
  add_worker("h");
  add_worker("w");
  input("x", "h", 200'000'000, 1);  // shared by two: not freed by t
  add_task("t", {"x"});
  const int64_t transfer = 1'000'000;  // 2e8 bytes at 2e8 bytes/s
  // No limit: transfer only.
  EXPECT_EQ(rows_cost("t", "w").cost, transfer);
  // Limit 1e9 (threshold 5e8), nothing held: 2e8 more stays below the threshold.
  worker("w").memory_limit = 1'000'000'000;
  EXPECT_EQ(rows_cost("t", "w").cost, transfer);
  // Already 4e8 held: 1e8 goes past the threshold; factor 1 + 3 * 0 (not yet above).
  worker("w").held_bytes = 400'000'000;
  EXPECT_EQ(rows_cost("t", "w").cost, transfer + 500'000);
  // Already above it (9e8 held): all 2e8 added, factor 1 + 3 * 4e8/1e9 = 2.2.
  worker("w").held_bytes = 900'000'000;
  EXPECT_EQ(rows_cost("t", "w").cost, transfer + 2'200'000);
  // Far above: the factor stops at 10.
  worker("w").held_bytes = 5'000'000'000;
  EXPECT_EQ(rows_cost("t", "w").cost, transfer + 10'000'000);
  worker("w").held_bytes = 0;
  worker("w").memory_limit.reset();
}

TEST_F(Objective, PendingTransferCostsOnlyTheQueue) {
  add_worker("h");
  add_worker("w");
  input("x", "h", 100'000'000);
  add_task("t", {"x"});
  WorkerOutbox out;
  machine_steps(*st).issue_or_defer_send(TaskKey("h"), TaskKey("x"), 100'000'000, TaskKey("w"), TaskKey("t"), out);
  // No transfer time for x, but the 1e8 bytes already headed to w are queue time.
  EXPECT_EQ(rows_cost("t", "w").cost, 500'000);
  // The aggregate does not look at pending transfers: transfer plus queue.
  EXPECT_EQ(aggregate_cost("t", "w").cost, 1'000'000);
  machine_steps(*st).drop_pending_transfer(TaskKey("x"), TaskKey("w"), out);
  EXPECT_EQ(rows_cost("t", "w").cost, 500'000);
}

TEST_F(Objective, HolderOfEveryInputPaysItsBacklogPerThread) {
  add_worker("w", 4);
  input("x", "w", 1000);
  input("y", "w", 1000);
  add_task("t", {"x", "y"});
  worker("w").occupancy = 2.0;
  EXPECT_EQ(rows_cost("t", "w"), (PlacementCost{500'000, 2000}));
  EXPECT_EQ(aggregate_cost("t", "w"), (PlacementCost{500'000, 2000}));
}

TEST_F(Objective, InputOnlyOnDiskIsReadAtTheHoldersDiskBandwidth) {
  add_worker("h");
  add_worker("w");
  input("x", "h", 100'000'000);
  add_task("t", {"x"});
  SchedWorkerState& h = worker("h");
  h.memory_limit = 100'000'000;  // threshold 5e7, 1e8 held: over it
  h.heartbeat.unspill_bytes = 50'000'000;
  h.heartbeat.unspill_read_ns = 1'000'000'000;  // 5e7 bytes/s
  EXPECT_EQ(rows_cost("t", "w").cost, 2'000'000);
  EXPECT_EQ(aggregate_cost("t", "w").cost, 2'000'000);
  // Below the threshold the holder serves from memory at network speed.
  h.memory_limit = 1'000'000'000;
  EXPECT_EQ(rows_cost("t", "w").cost, 500'000);
}

TEST_F(Objective, AggregateLeavesOutEmptyInputs) {
  add_worker("h");
  add_worker("z");
  input("x", "h", 10);
  input("empty", "z", 0);
  add_task("t", {"x", "empty"});
  PlacementAggregate agg;
  build_aggregate(*st, task("t"), agg);
  EXPECT_EQ(agg.total_bytes, 10);
  ASSERT_NE(agg.find(TaskKey("h")), nullptr);
  EXPECT_EQ(agg.find(TaskKey("h"))->held_bytes, 10);
  EXPECT_EQ(agg.find(TaskKey("z")), nullptr);
  EXPECT_EQ(agg.freed_bytes, 10);  // both are t's alone; the empty one adds 0
}

TEST_F(Objective, CostThatIsNotANumberIsTheLargest) {
  add_worker("w");
  add_task("t");
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  worker("w").occupancy = std::nan("");
  EXPECT_EQ(rows_cost("t", "w").cost, kMax);
  worker("w").occupancy = 0.0;
  worker("w").nthreads = 0;  // 0 / 0
  EXPECT_EQ(rows_cost("t", "w").cost, kMax);
  worker("w").occupancy = 1.0;  // 1 / 0
  EXPECT_EQ(rows_cost("t", "w").cost, kMax);
  worker("w").nthreads = 1;
  worker("w").occupancy = 0.0;
}

}  // namespace
}  // namespace molvex::scheduler::testing
