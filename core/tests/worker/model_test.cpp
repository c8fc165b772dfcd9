// Randomized runs of the simulated runtime in sim.hpp: random event sequences with I/O
// in flight and out-of-order completions keep every invariant after every event.
#include <gtest/gtest.h>

#include <random>

#include "sim.hpp"

namespace molvex::worker::sim {
namespace {

// The sanitizer build looks for memory errors, which a fifth of the seeds exercise as well;
// the full count runs in the normal build.
#ifdef MOLVEX_SANITIZED
constexpr uint64_t kSeeds = 300;
#else
constexpr uint64_t kSeeds = 1500;
#endif

TEST(WorkerModel, RandomEventSequencesKeepEveryInvariant) {
  for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937_64 rng(seed);
    Sim sim([&rng] { return rng(); });
    bool ok = sim.run(400);
    if (!ok) {
      std::string trail;
      for (const auto& t : sim.trail) trail += t + "\n";
      FAIL() << "seed " << seed << ": " << sim.failure << "\nlast events:\n" << trail;
    }
  }
}

}  // namespace
}  // namespace molvex::worker::sim
