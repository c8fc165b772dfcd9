// Random task graphs run on the simulated cluster with validation on: workers die and come
// back, transfers and tasks fail, a client restarts the cluster. Every wanted key reaches its
// client once or fails, and once everything is released nothing is left anywhere.
#include <cctype>
#include <cstdlib>
#include <ostream>
#include <string>
#include <tuple>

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

// What clients do besides waiting: release wanted keys at random times (done or not), ask
// for results before their tasks finish, and submit a graph again while it runs; with
// worker deaths, task and transfer failures, every handler call validated, 40 seeds each.
struct ClientRun {
  const char* name;
  double early_release;
  double ask_early;
  bool resubmit;
};

void run_clients(const ClientRun& r, uint64_t seed) {
  SCOPED_TRACE(fmt::format("{} seed {}", r.name, seed));
  SimConfig cfg;
  cfg.seed = seed;
  cfg.workers = 4;
  cfg.deaths_per_worker_second = 3.0;
  cfg.task_failure = 0.01;
  cfg.transfer_failure = 0.03;
  cfg.validate_every = 1;
  cfg.max_compute_us = 3000;
  cfg.heartbeat_us = 20'000;
  cfg.early_release = r.early_release;
  cfg.ask_early = r.ask_early;
  cfg.early_window_us = 20'000;
  SimCluster cluster(cfg);
  std::mt19937_64 rng(seed * 104729);
  for (size_t i = 0; i < 3; ++i) {
    GraphShape shape;
    shape.tasks = 120;
    auto g = sim::random_graph(rng, fmt::format("g{}", i), shape);
    const std::string client = i % 2 ? "client-b" : "client-a";
    if (r.resubmit) cluster.submit(client, g, i * 30'000 + 10'000 + rng() % 40'000);
    cluster.submit(client, std::move(g), i * 30'000);
  }
  cluster.run();
  cluster.check_quiescent();
  const auto& rep = cluster.report;
  EXPECT_EQ(rep.problems, std::vector<std::string>{});
  EXPECT_EQ(rep.duplicate_results, 0u);
  EXPECT_EQ(rep.results + rep.errors + rep.released_early, rep.wants);
  VALIDATE_ENABLED.store(false);
}

// Each scenario's seeds run as separate tests in blocks, so that the sanitizer build, where
// validating every handler call is slowest, spreads them over its cores.
constexpr uint64_t kClientSeeds = 40;
constexpr uint64_t kClientSeedBlock = 10;

void PrintTo(const ClientRun& r, std::ostream* os) { *os << r.name; }

class ClientScenarios : public ::testing::TestWithParam<std::tuple<ClientRun, uint64_t>> {};

TEST_P(ClientScenarios, ValidatedSeeds) {
  const auto& [run, first] = GetParam();
  for (uint64_t seed = first; seed < first + kClientSeedBlock; ++seed) {
    run_clients(run, seed);
    if (HasFailure()) return;  // one failing seed says enough
  }
}

INSTANTIATE_TEST_SUITE_P(
    SimulatedCluster, ClientScenarios,
    ::testing::Combine(::testing::Values(ClientRun{"early releases", 0.5, 0.0, false},
                                         ClientRun{"early requests", 0.0, 0.7, false},
                                         ClientRun{"resubmitted graphs", 0.0, 0.0, true},
                                         ClientRun{"all at once", 0.2, 0.5, true}),
                       ::testing::Range<uint64_t>(1, kClientSeeds + 1, kClientSeedBlock)),
    [](const ::testing::TestParamInfo<ClientScenarios::ParamType>& info) {
      std::string name;
      for (const char* c = std::get<0>(info.param).name; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      return name + "_seeds" + std::to_string(std::get<1>(info.param));
    });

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
