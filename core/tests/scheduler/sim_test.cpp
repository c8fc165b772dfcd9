// Random task graphs run on the simulated cluster with validation on: workers die and come
// back, transfers and tasks fail, a client restarts the cluster. Every wanted key reaches its
// client once or fails, and once everything is released nothing is left anywhere.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "sim/cluster.hpp"

namespace molvex::scheduler::testing {
namespace {

using sim::GraphShape;
using sim::SimCluster;
using sim::SimConfig;

struct SimRun {
  uint64_t seed;
  size_t graphs;
  size_t tasks_per_graph;
  double deaths_per_worker_second;
  double task_failure;
  bool restart;
  uint64_t validate_every;
};

void run_random(const SimRun& r) {
  SCOPED_TRACE(fmt::format("seed {}", r.seed));
  SimConfig cfg;
  cfg.seed = r.seed;
  cfg.workers = 6;
  cfg.deaths_per_worker_second = r.deaths_per_worker_second;
  cfg.task_failure = r.task_failure;
  cfg.transfer_failure = 0.03;
  cfg.validate_every = r.validate_every;
  cfg.max_compute_us = 5000;
  cfg.heartbeat_us = 50'000;
  SimCluster cluster(cfg);
  std::mt19937_64 rng(r.seed * 7919);
  size_t wanted = 0;
  for (size_t i = 0; i < r.graphs; ++i) {
    GraphShape shape;
    shape.tasks = r.tasks_per_graph;
    auto g = sim::random_graph(rng, fmt::format("g{}", i), shape);
    wanted += g.wanted.size();
    // Graphs arrive over time from two clients, overlapping.
    cluster.submit(i % 2 ? "client-b" : "client-a", std::move(g), i * 150'000);
  }
  if (r.restart) cluster.restart("client-a", r.graphs * 150'000 / 2);
  cluster.run();
  cluster.check_quiescent();
  const auto& rep = cluster.report;
  EXPECT_EQ(rep.problems, std::vector<std::string>{});
  EXPECT_EQ(rep.duplicate_results, 0u);
  EXPECT_EQ(rep.results + rep.errors + rep.cancelled_by_restart, wanted);
  if (!r.restart) {
    EXPECT_EQ(rep.cancelled_by_restart, 0u);
  }
  if (r.task_failure == 0.0 && !r.restart) {
    EXPECT_GT(rep.results, 0u);
  }
  ::testing::Test::RecordProperty("handler_calls", std::to_string(rep.handler_calls));
  VALIDATE_ENABLED.store(false);
}

TEST(SimulatedCluster, RandomGraphsWithFailuresAndRestarts) {
  const SimRun runs[] = {
      {1, 4, 150, 0.0, 0.0, false, 1},
      {2, 4, 150, 4.0, 0.0, false, 1},
      {3, 4, 150, 4.0, 0.01, false, 1},
      {4, 6, 150, 3.0, 0.0, true, 1},
  };
  for (const auto& r : runs) run_random(r);
}

// Large graphs: 10k tasks with every batch validated, 100k with every 500th. Set
// MOLVEX_SIM_LONG=1 to run them.
TEST(SimulatedCluster, LongRandomGraphs) {
  if (!std::getenv("MOLVEX_SIM_LONG")) GTEST_SKIP() << "set MOLVEX_SIM_LONG=1";
  run_random({11, 2, 10'000, 0.2, 0.001, false, 1});
  run_random({12, 4, 25'000, 0.2, 0.001, true, 500});
  run_random({13, 1, 100'000, 0.1, 0.0, false, 500});
}

}  // namespace
}  // namespace molvex::scheduler::testing
