// The index of free root-task slots: the gate it answers agrees with a scan of every
// worker, drift is caught by validation, and its work per task does not grow with the
// cluster.
#include <cmath>
#include <random>
#include <set>

#include "fixture.hpp"
#include "core/scheduler/handlers.hpp"
#include "core/scheduler/test_access.hpp"

namespace molvex::scheduler::testing {
namespace {

class SlotIndex : public SchedulerTest {
 protected:
  SchedWorkerState& join(std::string_view address, uint64_t nthreads, std::optional<uint64_t> limit) {
    add_worker_with_transitions(*st, TaskKey(address), nthreads, 16ull << 30, limit, std::nullopt);
    return worker(address);
  }
  // Root tasks made ready in one batch; returns the workers visited per task.
  double ready_root_tasks(std::string_view prefix, int from, int n) {
    Recommendations recs;
    for (int i = from; i < from + n; ++i) {
      const std::string key = fmt::format("{}-{}", prefix, i);
      add_task(key, {}, Priority{i, 0});
      want("c", key);
      recs.insert(TaskKey(key), S::Waiting);
    }
    const uint64_t before = st->model().workers_visited;
    machine_steps(*st).transitions(std::move(recs));
    EXPECT_FALSE(st->stopped()) << st->fatal_error().value_or("");
    return static_cast<double>(st->model().workers_visited - before) / n;
  }
};

// The index answers exactly what the scan answers, at the edges of the slot rules too:
// slots exactly used up, one rounding step either side, memory factors, no threads, and
// tasks held back by inputs or a waiting queue.
TEST_F(SlotIndex, AgreesWithTheScanAtTheEdges) {
  struct Case {
    uint64_t nthreads;
    std::optional<uint64_t> limit;
    int64_t held;
    uint64_t processing, unrunnable, waiting;
  };
  const Case cases[] = {
      {4, std::nullopt, 0, 0, 0, 0},  {4, std::nullopt, 0, 8, 0, 0},   {4, std::nullopt, 0, 7, 0, 0},
      {3, std::nullopt, 0, 5, 0, 0},  {4, std::nullopt, 0, 9, 2, 0},   {4, std::nullopt, 0, 12, 1, 4},
      {0, std::nullopt, 0, 0, 0, 0},  {4, 10'000'000'000, 0, 8, 0, 0}, {4, 10'000'000'000, 3'000'000'000, 8, 0, 0},
      {4, 10'000'000'000, 3'000'000'000, 9, 0, 0}, {4, 10'000'000'000, 4'000'000'000, 0, 0, 0},
      {7, 3'000'000'001, 1'000'000'007, 5, 0, 3},  {4, 0, 0, 8, 0, 0},
  };
  std::vector<double> ms{0.0, 0.25, 1.0, 1.25, 2.0, 2.5, 3.2, 8.0, 1e300};
  for (double m : {2.0, 2.5, 8.0, 1.0 / 3.0, 5.0 / 3.0}) {
    ms.push_back(std::nextafter(m, 0.0));
    ms.push_back(std::nextafter(m, 100.0));
  }
  int n = 0;
  for (const auto& c : cases) {
    make();
    SchedWorkerState& w = join(fmt::format("w{}", n++), c.nthreads, c.limit);
    w.held_bytes = c.held;
    for (uint64_t i = 0; i < c.processing; ++i) w.processing.insert(TaskKey(fmt::format("p{}", i)));
    w.processing_unrunnable = c.unrunnable;
    w.heartbeat.waiting_count = c.waiting;
    machine_steps(*st).update_rootish_slots(w);
    for (double m : ms) {
      const auto indexed = st->indexed_free_rootish_slot(m);
      ASSERT_TRUE(indexed.has_value());
      EXPECT_EQ(*indexed, st->cluster_free_rootish_slots(m) != 0)
          << "threads " << c.nthreads << " held " << c.held << " processing " << c.processing << " m " << m;
    }
  }
}

// Random clusters, figures and multipliers: one rule over many workers, switched by any one
// memory limit.
TEST_F(SlotIndex, AgreesWithTheScanOverRandomClusters) {
  std::mt19937_64 rng(41);
  auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n)(rng); };
  for (int round = 0; round < 300; ++round) {
    make();
    const uint64_t n_workers = 1 + pick(4);
    for (uint64_t i = 0; i < n_workers; ++i) {
      const bool limited = pick(3) == 0;
      SchedWorkerState& w =
          join(fmt::format("w{}", i), pick(8), limited ? std::optional<uint64_t>(1 + pick(1'000'000)) : std::nullopt);
      w.held_bytes = static_cast<int64_t>(pick(500'000));
      w.heartbeat.memory_bytes = pick(800'000);
      const uint64_t running = pick(40);
      for (uint64_t k = 0; k < running; ++k) w.processing.insert(TaskKey(fmt::format("p{}", k)));
      w.processing_unrunnable = pick(running);
      w.heartbeat.waiting_count = pick(10);
      machine_steps(*st).update_rootish_slots(w);
    }
    for (int k = 0; k < 20; ++k) {
      const double m = std::uniform_real_distribution<double>(0.0, 10.0)(rng);
      ASSERT_EQ(st->indexed_free_rootish_slot(m), st->cluster_free_rootish_slots(m) != 0) << "round " << round;
    }
  }
}

TEST(CountedThresholdsChurn, ReusedEntriesCountLikeFreshOnes) {
  // Far more thresholds come and go than entries are kept for reuse: the counts, the least
  // and the distinct values must stay those of a plain multiset throughout.
  CountedThresholds counted;
  std::multiset<double> reference;
  std::vector<std::pair<double, CountedThresholds::Handle>> held;
  std::mt19937 rng(7);
  for (int step = 0; step < 5000; ++step) {
    const bool add = held.empty() || (held.size() < 60 && rng() % 2 == 0);
    if (add) {
      const double t = static_cast<double>(rng() % 40) / 8.0;
      held.emplace_back(t, counted.add(t));
      reference.insert(t);
    } else {
      const size_t i = rng() % held.size();
      counted.remove(held[i].second);
      reference.erase(reference.find(held[i].first));
      held[i] = held.back();
      held.pop_back();
    }
    ASSERT_EQ(counted.total(), reference.size());
    ASSERT_EQ(counted.empty(), reference.empty());
    if (!reference.empty()) {
      ASSERT_EQ(counted.least(), *reference.begin());
    }
    ASSERT_EQ(counted.distinct(), std::set<double>(reference.begin(), reference.end()).size());
    for (const auto& [t, h] : held) ASSERT_EQ(h->first, t);
  }
}

TEST_F(SlotIndex, ValidationCatchesAChangeTheIndexMissed) {
  SchedWorkerState& w = join("w", 2, 1'000'000);
  EXPECT_FALSE(try_validate_state(*st).has_value());
  w.held_bytes = 600'000;  // past the gate, behind the index's back
  auto v = try_validate_state(*st);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->message, "Worker root-task slot thresholds drifted from its figures");
  machine_steps(*st).update_rootish_slots(w);
  EXPECT_FALSE(try_validate_state(*st).has_value());
}

TEST_F(SlotIndex, ValidationCatchesAnEntryNoWorkerHolds) {
  join("w", 2, std::nullopt);
  EXPECT_FALSE(try_validate_state(*st).has_value());
  auto stray = writable_model(*st).rootish_index.by_runnable.add(0.5);
  auto v = try_validate_state(*st);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->message, "Root-task slot index drifted from the workers");
  writable_model(*st).rootish_index.by_runnable.remove(stray);
  EXPECT_FALSE(try_validate_state(*st).has_value());
}

// Workers with the same figures share their place in the index: a full cluster of 1,024
// alike workers holds a couple of thresholds per rule, so an update walks those, not one
// node per worker.
TEST_F(SlotIndex, WorkersAlikeShareTheirEntries) {
  for (const bool limited : {false, true}) {
    make();
    constexpr int kWorkers = 1024;
    for (int k = 0; k < kWorkers; ++k)
      join(fmt::format("tcp://w{}:1", k), 4, limited ? std::optional<uint64_t>(16ull << 30) : std::nullopt);
    ready_root_tasks("fill", 0, 8 * kWorkers + 5);
    ASSERT_EQ(st->model().queued.size(), 5u);
    const RootishSlotIndex& ix = st->model().rootish_index;
    EXPECT_EQ(ix.by_processing.total(), static_cast<size_t>(kWorkers));
    EXPECT_LE(ix.by_processing.distinct(), 2u) << "limited " << limited;
    EXPECT_LE(ix.by_runnable.distinct(), 2u) << "limited " << limited;
    EXPECT_FALSE(try_validate_state(*st).has_value());
  }
}

// Workers looked at per root task made ready, on an empty and on a full cluster, with and
// without memory limits: at most one look at the index and the four sampled candidates, at
// 1,024 workers as at 16.
TEST_F(SlotIndex, PerTaskWorkDoesNotGrowWithTheCluster) {
  struct Case {
    bool limited;
    bool saturated;
  };
  const Case cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    double per_task[2];
    const uint64_t sizes[2] = {16, 1024};
    for (int i = 0; i < 2; ++i) {
      make();
      for (uint64_t k = 0; k < sizes[i]; ++k)
        join(fmt::format("tcp://w{}:1", k), 4, c.limited ? std::optional<uint64_t>(16ull << 30) : std::nullopt);
      // 4 threads x 2 (the multiplier of a prefix not yet measured): 8 slots a worker.
      // Filled until a task is held back: every worker is then full.
      int filled = 0;
      while (c.saturated && st->model().queued.empty() && filled < static_cast<int>(16 * sizes[i])) {
        ready_root_tasks("fill", filled, static_cast<int>(sizes[i]));
        filled += static_cast<int>(sizes[i]);
      }
      const size_t queued_before = st->model().queued.size();
      ASSERT_EQ(queued_before > 0, c.saturated);
      per_task[i] = ready_root_tasks("r", 0, 64);
      EXPECT_EQ(st->model().queued.size() - queued_before, c.saturated ? 64u : 0u);
      EXPECT_FALSE(try_validate_state(*st).has_value());
    }
    for (int i = 0; i < 2; ++i)
      EXPECT_LE(per_task[i], c.saturated ? 1.0 : 5.0)
          << sizes[i] << " workers, limited " << c.limited << " saturated " << c.saturated;
  }
}

}  // namespace
}  // namespace molvex::scheduler::testing
