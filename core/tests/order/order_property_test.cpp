// Properties of the ordering over many random graphs of the shapes real task
// graphs take: chains, fan-in trees, fan-out, diamonds, layered DAGs, with
// non-task keys and external keys mixed in.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/order/order.hpp"

namespace molvex::order {
namespace {

struct Graph {
  std::vector<std::string> keys;
  std::vector<std::vector<uint32_t>> deps;  // ids: < n tasks, n + j external j
  std::vector<uint8_t> is_task;
  std::vector<std::string> external;

  size_t n() const { return keys.size(); }

  OrderResult run() const {
    std::vector<uint32_t> ends, targets;
    for (const auto& row : deps) {
      targets.insert(targets.end(), row.begin(), row.end());
      ends.push_back(static_cast<uint32_t>(targets.size()));
    }
    std::vector<std::string_view> k(keys.begin(), keys.end());
    std::vector<std::string_view> e(external.begin(), external.end());
    return order_indexed(k, ends, targets, is_task, e);
  }
};

enum class Shape { Chain, FanIn, FanOut, Diamonds, Layered, Mixed };

// Every dependency points to a lower id, so the graph is acyclic.
Graph random_graph(Shape shape, std::mt19937& rng, size_t n) {
  Graph g;
  auto pick = [&](size_t below) { return static_cast<uint32_t>(std::uniform_int_distribution<size_t>(0, below - 1)(rng)); };
  auto coin = [&](double p) { return std::bernoulli_distribution(p)(rng); };
  // Names sometimes repeat across prefixes and include bytes above 0x7f, so
  // ties of the sort key go all the way to the text.
  const char* prefixes[] = {"load", "inc", "sum", "x", "\xc3\xa9t"};
  for (size_t i = 0; i < n; ++i) g.keys.push_back(std::string(prefixes[pick(5)]) + "-" + std::to_string(pick(n)));
  g.deps.resize(n);
  switch (shape) {
    case Shape::Chain: {
      // Several chains interleaved by id.
      size_t chains = 1 + pick(4);
      for (size_t i = chains; i < n; ++i) g.deps[i] = {static_cast<uint32_t>(i - chains)};
      break;
    }
    case Shape::FanIn:
      // A reduction tree of random arity.
      for (size_t i = n - 1, next = n - 2; i > 0 && next < n; --i) {
        size_t arity = 2 + pick(3);
        for (size_t a = 0; a < arity && next < n && next < i; ++a, --next) g.deps[i].push_back(static_cast<uint32_t>(next));
      }
      break;
    case Shape::FanOut: {
      size_t sources = 1 + pick(3);
      for (size_t i = sources; i < n; ++i) {
        g.deps[i].push_back(pick(sources));
        if (coin(0.3)) g.deps[i].push_back(pick(i));
      }
      break;
    }
    case Shape::Diamonds:
      for (size_t i = 1; i < n; ++i) {
        size_t k = (i % 3 == 0) ? 2 : 1;
        for (size_t a = 0; a < k; ++a) g.deps[i].push_back(pick(i));
      }
      break;
    case Shape::Layered: {
      size_t width = 2 + pick(6);
      for (size_t i = width; i < n; ++i) {
        size_t layer_start = (i / width - 1) * width;
        size_t k = 1 + pick(3);
        for (size_t a = 0; a < k; ++a) g.deps[i].push_back(static_cast<uint32_t>(layer_start + pick(width)));
      }
      break;
    }
    case Shape::Mixed:
      for (size_t i = 1; i < n; ++i) {
        size_t k = pick(4);
        for (size_t a = 0; a < k; ++a) g.deps[i].push_back(pick(i));
      }
      break;
  }
  return g;
}

// Adds external keys on which tasks depend.
void add_external(Graph& g, std::mt19937& rng, size_t m) {
  for (size_t j = 0; j < m; ++j) g.external.push_back("ext-" + std::to_string(j) + "-" + std::to_string(rng() % 1000));
  for (size_t i = 0; i < g.n() && m > 0; ++i) {
    if (rng() % 3 == 0) g.deps[i].push_back(static_cast<uint32_t>(g.n() + rng() % m));
  }
}

// Marks some keys as non-task: data roots (no dependencies) and, when
// `leaves` is set, also keys that may be removed as non-task leaves.
void mark_non_tasks(Graph& g, std::mt19937& rng, bool leaves) {
  g.is_task.assign(g.n(), 1);
  for (size_t i = 0; i < g.n(); ++i) {
    bool eligible = g.deps[i].empty() || leaves;
    if (eligible && rng() % 3 == 0) g.is_task[i] = 0;
  }
}

// Lists the same external keys in a shuffled order, with the ids remapped.
Graph shuffle_external(const Graph& g, std::mt19937& rng) {
  Graph out = g;
  std::vector<uint32_t> perm(g.external.size());
  std::iota(perm.begin(), perm.end(), 0u);
  std::shuffle(perm.begin(), perm.end(), rng);
  // new position of old external j is perm[j]
  for (size_t j = 0; j < perm.size(); ++j) out.external[perm[j]] = g.external[j];
  for (auto& row : out.deps) {
    for (uint32_t& id : row) {
      if (id >= g.n()) id = static_cast<uint32_t>(g.n() + perm[id - g.n()]);
    }
  }
  return out;
}

struct Config {
  Shape shape;
  bool non_task_leaves;
  size_t externals;
};

void check_graph(const Graph& g, const Config& cfg, std::mt19937& rng) {
  OrderResult result = g.run();
  ASSERT_TRUE(result.ok()) << result.error().display();
  const std::vector<uint64_t>& p = result.value();
  ASSERT_EQ(p.size(), g.n());

  // A task runs after everything in the graph it depends on. Non-task keys
  // removed as leaves take numbers from the top of the range that are not
  // tied to their dependencies, so they are checked only as dependencies.
  for (size_t i = 0; i < g.n(); ++i) {
    if (!g.is_task[i]) continue;
    for (uint32_t d : g.deps[i]) {
      if (d < g.n()) {
        EXPECT_LT(p[d], p[i]) << "task " << i << " on " << d;
      }
    }
  }
  if (!cfg.non_task_leaves) {
    // Nothing is removed: every key gets its own number from 0 to n-1.
    std::vector<uint64_t> sorted = p;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
  }

  OrderResult again = g.run();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), p);
  if (!g.external.empty()) {
    OrderResult shuffled = shuffle_external(g, rng).run();
    ASSERT_TRUE(shuffled.ok());
    EXPECT_EQ(shuffled.value(), p);
  }
}

TEST(OrderProperties, RandomGraphs) {
  const Config configs[] = {
      {Shape::Chain, false, 0},    {Shape::Chain, true, 2},     {Shape::FanIn, false, 0},
      {Shape::FanIn, true, 3},     {Shape::FanOut, false, 1},   {Shape::FanOut, true, 4},
      {Shape::Diamonds, false, 0}, {Shape::Diamonds, true, 3},  {Shape::Layered, false, 2},
      {Shape::Layered, true, 5},   {Shape::Mixed, false, 0},    {Shape::Mixed, true, 6},
  };
  std::mt19937 rng(20261216);
  for (const Config& cfg : configs) {
    for (int round = 0; round < 150; ++round) {
      size_t n = 1 + rng() % (round < 100 ? 12 : 200);
      Graph g = random_graph(cfg.shape, rng, n);
      add_external(g, rng, cfg.externals);
      mark_non_tasks(g, rng, cfg.non_task_leaves);
      SCOPED_TRACE("shape " + std::to_string(static_cast<int>(cfg.shape)) + " round " + std::to_string(round) +
                   " n " + std::to_string(n));
      check_graph(g, cfg, rng);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(OrderProperties, LongChainNeedsNoStack) {
  // Deep enough that any recursion per link would overflow the stack.
  const size_t n = 2'000'000;
  std::vector<std::string> keys(n);
  std::vector<std::string_view> views(n);
  std::vector<uint32_t> ends(n), targets;
  targets.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    keys[i] = "c-" + std::to_string(i);
    views[i] = keys[i];
    if (i > 0) targets.push_back(static_cast<uint32_t>(i - 1));
    ends[i] = static_cast<uint32_t>(targets.size());
  }
  std::vector<uint8_t> is_task(n, 1);
  OrderResult result = order_indexed(views, ends, targets, is_task, {});
  ASSERT_TRUE(result.ok());
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(result.value()[i], i);
}

}  // namespace
}  // namespace molvex::order
