// Root counts and fan-out weights without the sets, and sets made only for
// the nodes asked for: they must agree with the full sets, in small parts
// (bit masks), in parts with many start nodes, and through reduction trees
// whose sets are never built.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "core/order/connected_sets.hpp"

namespace molvex::order {
namespace {

Csr make_csr(const std::vector<std::vector<uint32_t>>& rows) {
  Csr csr;
  csr.ends.push_back(0);
  for (const auto& row : rows) {
    csr.targets.insert(csr.targets.end(), row.begin(), row.end());
    csr.ends.push_back(static_cast<uint32_t>(csr.targets.size()));
  }
  return csr;
}

void expect_same_as_sets(const std::vector<std::vector<uint32_t>>& rows, const std::vector<uint8_t>& in_graph) {
  Csr deps = make_csr(rows);
  Csr rev = reverse_csr(deps, rows.size());
  ConnectedSets sets = connecting_to_roots(deps, rev, in_graph);
  RootCounts counts = count_connecting_roots(deps, rev, in_graph);
  ASSERT_EQ(counts.size.size(), rows.size());
  for (uint32_t v = 0; v < rows.size(); ++v) {
    ASSERT_EQ(counts.size[v], sets.set(sets.set_of[v]).size()) << "node " << v;
    ASSERT_EQ(counts.weight[v], sets.weight[v]) << "node " << v;
  }

  // Sets asked for every other node: same members, in the same order, and
  // one id per distinct set.
  std::vector<uint8_t> wanted(rows.size());
  for (size_t v = 0; v < rows.size(); ++v) wanted[v] = v % 2;
  ConnectedSets some = connecting_sets_of(deps, rev, in_graph, wanted);
  std::map<std::vector<uint32_t>, uint32_t> id_of;
  for (uint32_t v = 1; v < rows.size(); v += 2) {
    auto expected = sets.set(sets.set_of[v]);
    auto got = some.set(some.set_of[v]);
    ASSERT_EQ(std::vector<uint32_t>(got.begin(), got.end()), std::vector<uint32_t>(expected.begin(), expected.end()))
        << "node " << v;
    auto [it, added] = id_of.try_emplace({got.begin(), got.end()}, some.set_of[v]);
    ASSERT_EQ(it->second, some.set_of[v]) << "node " << v << " holds a second copy of a set";
  }
}

// Rows of a random DAG: each node depends on up to `fan` earlier nodes,
// drawn from the last `window` ones (a small window gives long thin parts).
std::vector<std::vector<uint32_t>> random_rows(std::mt19937& rng, size_t n, uint32_t fan, uint32_t window,
                                               double no_deps) {
  std::vector<std::vector<uint32_t>> rows(n);
  for (uint32_t i = 1; i < n; ++i) {
    if (std::bernoulli_distribution(no_deps)(rng)) continue;
    uint32_t k = 1 + rng() % fan;
    for (uint32_t a = 0; a < k; ++a) rows[i].push_back(i - 1 - rng() % std::min(i, window));
    std::sort(rows[i].begin(), rows[i].end());
    rows[i].erase(std::unique(rows[i].begin(), rows[i].end()), rows[i].end());
  }
  return rows;
}

TEST(RootCounts, AgreeWithSetsOnRandomGraphs) {
  struct Case {
    size_t n;
    uint32_t fan, window;
    double no_deps;
  };
  // Small parts only; parts far over 64 start nodes; rows wider than 32.
  const Case cases[] = {{40, 3, 10, 0.2}, {600, 2, 400, 0.3}, {600, 3, 600, 0.5}, {300, 40, 300, 0.4}};
  std::mt19937 rng(4101);
  for (const Case& c : cases) {
    for (int round = 0; round < 30; ++round) {
      auto rows = random_rows(rng, c.n, c.fan, c.window, c.no_deps);
      std::vector<uint8_t> in_graph(c.n, 1);
      for (auto& flag : in_graph) flag = rng() % 10 != 0;
      expect_same_as_sets(rows, in_graph);
    }
  }
}

// A binary reduction over 200 inputs (one part, too many starts for a mask)
// whose partial sums are also read by a few shared nodes, which need the
// members of tree nodes that were only counted.
TEST(RootCounts, ReductionTreeReadFromOutside) {
  std::vector<std::vector<uint32_t>> rows(200);
  std::vector<uint32_t> level(200);
  for (uint32_t i = 0; i < 200; ++i) level[i] = i;
  while (level.size() > 1) {
    std::vector<uint32_t> up;
    for (size_t i = 0; i + 1 < level.size(); i += 2) {
      rows.push_back({level[i], level[i + 1]});
      up.push_back(static_cast<uint32_t>(rows.size() - 1));
    }
    if (level.size() % 2) up.push_back(level.back());
    level.swap(up);
  }
  const uint32_t sums = static_cast<uint32_t>(rows.size());
  rows.push_back({250, 260, 100});      // two partial sums and an input inside the first
  rows.push_back({250, 251});           // two disjoint sibling sums
  rows.push_back({sums, sums + 1, 3});  // the shared readers together
  rows.push_back({5});                  // a second reader of one input: a singleton set
  std::vector<uint8_t> in_graph(rows.size(), 1);
  expect_same_as_sets(rows, in_graph);

  Csr deps = make_csr(rows);
  RootCounts counts = count_connecting_roots(deps, reverse_csr(deps, rows.size()), in_graph);
  EXPECT_EQ(counts.size[sums - 1], 200u);  // the final sum reaches every input
  EXPECT_EQ(counts.size[0], 0u);           // a start node counts nothing
}

}  // namespace
}  // namespace molvex::order
