// Forgetting: released records nothing refers to go, depth-first in dependency order, and
// a chain of any length goes without using stack for each link.
#include <pthread.h>

#include "fixture.hpp"
#include "core/scheduler/test_access.hpp"

namespace molvex::scheduler::testing {
namespace {

using ::testing::ElementsAre;

class Forget : public SchedulerTest {};

TEST_F(Forget, CascadeIsDepthFirstInDependencyOrder) {
  add_worker("w1");
  for (auto k : {"m1", "m2", "keep"}) add_task(k);
  hold("m1", {"w1"}, 1);
  hold("m2", {"w1"}, 1);
  add_task("a", {"m1"});
  add_task("x", {"a", "m2", "keep"});
  want("c1", "keep");
  Recommendations recs;
  WorkerOutbox out;
  machine_steps(*st).forget_task(TaskKey("x"), recs, out);
  std::vector<std::string> order;
  for (const auto& [k, s] : recs.distinct()) order.push_back(k.str() + " " + std::string(to_string(s)));
  // m1 (reached through a) before m2: depth-first, not level by level.
  EXPECT_THAT(order, ElementsAre("m1 Released", "m2 Released"));
  EXPECT_FALSE(has_task("x"));
  EXPECT_FALSE(has_task("a"));
  EXPECT_TRUE(has_task("keep"));  // a client still wants it
  EXPECT_TRUE(task("keep").dependents.empty());
  EXPECT_EQ(st->model().n_tasks->load(), 3u);
  // Prefix links from the forgotten tasks are gone.
  EXPECT_TRUE(st->model().prefixes[task("m1").prefix_id].dependents.empty());
  EXPECT_TRUE(st->model().prefixes[task("keep").prefix_id].dependents.empty());
}

struct ChainRun {
  SchedulerState* st;
  TaskKey last;
};

void* forget_chain(void* arg) {
  auto* run = static_cast<ChainRun*>(arg);
  Recommendations recs;
  WorkerOutbox out;
  machine_steps(*run->st).forget_task(run->last, recs, out);
  return nullptr;
}

TEST_F(Forget, MillionTaskChainOnASmallStack) {
  VALIDATE_ENABLED.store(false);
  constexpr size_t n = 1'000'000;
  writable_model(*st).tasks.reserve(n);
  add_task("chain-0");
  for (size_t i = 1; i < n; ++i) add_task(fmt::format("chain-{}", i), {fmt::format("chain-{}", i - 1)});
  ASSERT_EQ(st->model().n_tasks->load(), n);

  // 256 KiB of stack: one frame per link would need far more.
  ChainRun run{st.get(), TaskKey(fmt::format("chain-{}", n - 1))};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, forget_chain, &run), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);

  EXPECT_TRUE(st->model().tasks.empty());
  EXPECT_EQ(st->model().n_tasks->load(), 0u);
  const auto& counts = st->model().prefixes[0].state_counts;
  EXPECT_EQ(counts[static_cast<size_t>(S::Forgotten)], n);
  EXPECT_EQ(counts[static_cast<size_t>(S::Released)], 0u);
}

}  // namespace
}  // namespace molvex::scheduler::testing
