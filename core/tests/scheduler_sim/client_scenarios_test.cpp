// What clients do besides waiting, on the simulated cluster with every handler call
// validated. Hundreds of thousands of validated handler calls make these seeds the longest
// tests of the state machine: they run in the ordinary build only, where they take seconds
// (under the sanitizers they took half of that build's test time); the randomized runs of
// scheduler/sim_test.cpp keep the simulated cluster under the sanitizers.
#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "scheduler/sim/cluster.hpp"

namespace molvex::scheduler::testing {
namespace {

using sim::GraphShape;
using sim::SimCluster;
using sim::SimConfig;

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

// Each scenario's seeds run as separate tests in blocks, so that they spread over the cores.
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

}  // namespace
}  // namespace molvex::scheduler::testing
