// Root and leaf sets: sharing of equal sets and the fan-out weight.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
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

std::vector<uint32_t> members(const ConnectedSets& sets, uint32_t v) {
  auto set = sets.set(sets.set_of[v]);
  return {set.begin(), set.end()};
}

TEST(ReverseCsr, RowsListSourcesAscending) {
  Csr deps = make_csr({{}, {0}, {0}, {2, 1}, {0, 3}});
  Csr rev = reverse_csr(deps, 5);
  EXPECT_EQ(rev.ends, (std::vector<uint32_t>{0, 3, 4, 5, 6, 6}));
  EXPECT_EQ(rev.targets, (std::vector<uint32_t>{1, 2, 4, 3, 3, 4}));
  EXPECT_EQ(reverse_csr(rev, 5).targets.size(), deps.targets.size());
}

TEST(ConnectingSets, Chain) {
  // a <- b <- c
  Csr deps = make_csr({{}, {0}, {1}});
  Csr rev = reverse_csr(deps, 3);
  std::vector<uint8_t> in_graph(3, 1);
  ConnectedSets roots = connecting_to_roots(deps, rev, in_graph);
  EXPECT_TRUE(members(roots, 0).empty());
  EXPECT_EQ(members(roots, 1), (std::vector<uint32_t>{0}));
  EXPECT_EQ(members(roots, 2), (std::vector<uint32_t>{0}));
  EXPECT_EQ(roots.weight, (std::vector<uint32_t>{1, 1, 1}));
  ConnectedSets leaves = connecting_to_roots(rev, deps, in_graph);
  EXPECT_EQ(members(leaves, 0), (std::vector<uint32_t>{2}));
  EXPECT_EQ(members(leaves, 1), (std::vector<uint32_t>{2}));
  EXPECT_TRUE(members(leaves, 2).empty());
}

TEST(ConnectingSets, DiamondSharesOneSet) {
  // b, c on a; d on b and c.
  Csr deps = make_csr({{}, {0}, {0}, {1, 2}});
  Csr rev = reverse_csr(deps, 4);
  std::vector<uint8_t> in_graph(4, 1);
  ConnectedSets roots = connecting_to_roots(deps, rev, in_graph);
  EXPECT_EQ(roots.set_of[1], roots.set_of[2]);
  EXPECT_EQ(roots.set_of[3], roots.set_of[1]);
  EXPECT_EQ(members(roots, 3), (std::vector<uint32_t>{0}));
  EXPECT_EQ(roots.weight, (std::vector<uint32_t>{2, 2, 2, 2}));
  // The empty set and {a}: nothing else was made.
  EXPECT_EQ(roots.set_count(), 2u);
}

TEST(ConnectingSets, UnionTakesLargestFanout) {
  // x (node 0) feeds three nodes, y (node 1) one; node 4 depends on x and y.
  Csr deps = make_csr({{}, {}, {0}, {0}, {0, 1}});
  Csr rev = reverse_csr(deps, 5);
  std::vector<uint8_t> in_graph(5, 1);
  ConnectedSets roots = connecting_to_roots(deps, rev, in_graph);
  EXPECT_EQ(members(roots, 4), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(roots.weight[4], 3u);
}

TEST(ConnectingSets, EqualUnionsAreOneObjectAndSubsetsShareTheFirst) {
  // Roots 0, 1, 2. Nodes 3 and 4 both depend on 0 and 1 (one union, made
  // once). Node 5 depends on 3 and on 0, whose set is within 3's: it shares
  // 3's set. Node 6 depends on 2 and 3 (a new union). A row of 40 copies of
  // the same dependency pattern takes the long-row path.
  std::vector<std::vector<uint32_t>> rows = {{}, {}, {}, {0, 1}, {0, 1}, {0, 3}, {2, 3}};
  Csr deps = make_csr(rows);
  Csr rev = reverse_csr(deps, rows.size());
  std::vector<uint8_t> in_graph(rows.size(), 1);
  ConnectedSets roots = connecting_to_roots(deps, rev, in_graph);
  EXPECT_EQ(roots.set_of[3], roots.set_of[4]);
  EXPECT_EQ(roots.set_of[5], roots.set_of[3]);
  EXPECT_EQ(members(roots, 6), (std::vector<uint32_t>{0, 1, 2}));
}

TEST(ConnectingSets, LongRowsDeduplicateSets) {
  // 40 roots, 40 middle nodes each on one root, one sink on all middles, and
  // a second sink on 40 middles that all share root 0.
  std::vector<std::vector<uint32_t>> rows(40);
  for (uint32_t i = 0; i < 40; ++i) rows.push_back({i});  // 40..79
  std::vector<uint32_t> all_middles;
  for (uint32_t i = 40; i < 80; ++i) all_middles.push_back(i);
  rows.push_back(all_middles);  // 80
  for (uint32_t i = 0; i < 40; ++i) rows.push_back({0});  // 81..120
  std::vector<uint32_t> shared;
  for (uint32_t i = 81; i < 121; ++i) shared.push_back(i);
  rows.push_back(shared);  // 121
  Csr deps = make_csr(rows);
  Csr rev = reverse_csr(deps, rows.size());
  std::vector<uint8_t> in_graph(rows.size(), 1);
  ConnectedSets roots = connecting_to_roots(deps, rev, in_graph);
  EXPECT_EQ(members(roots, 80).size(), 40u);
  EXPECT_EQ(members(roots, 121), (std::vector<uint32_t>{0}));
  EXPECT_EQ(roots.weight[121], 41u);  // root 0 feeds 40 nodes plus middle 40
}

TEST(ConnectingSets, NodesOutsideTheGraphKeepTheEmptySet) {
  Csr deps = make_csr({{}, {0}, {}});
  Csr rev = reverse_csr(deps, 3);
  std::vector<uint8_t> in_graph = {1, 1, 0};
  ConnectedSets roots = connecting_to_roots(deps, rev, in_graph);
  EXPECT_EQ(roots.set_of[2], 0u);
  EXPECT_EQ(roots.weight[2], 0u);
}

// Every set against the start nodes a plain search reaches, on graphs whose
// unions take each path: a union of many singletons (a broadcast read back),
// a small set inside a far larger one (x - x.mean()), unions that are new,
// and a chain with a leaf of its own at every link, whose sets are gathered
// only where asked for.
std::vector<uint32_t> reached_starts(const Csr& first, uint32_t v) {
  std::set<uint32_t> found;
  std::vector<uint32_t> stack{v};
  std::vector<uint8_t> seen(first.ends.size() - 1, 0);
  while (!stack.empty()) {
    uint32_t t = stack.back();
    stack.pop_back();
    if (seen[t]) continue;
    seen[t] = 1;
    if (first.row_len(t) == 0 && t != v) found.insert(t);
    for (uint32_t c : first.row(t)) stack.push_back(c);
  }
  return {found.begin(), found.end()};
}

void expect_reached(const std::vector<std::vector<uint32_t>>& rows, const char* what) {
  SCOPED_TRACE(what);
  const size_t n = rows.size();
  Csr deps = make_csr(rows);
  Csr rev = reverse_csr(deps, n);
  std::vector<uint8_t> in_graph(n, 1), wanted(n, 0);
  for (size_t v = 0; v < n; ++v) wanted[v] = v % 3 == 0;
  for (const Csr* first : {&deps, &rev}) {
    const Csr& second = first == &deps ? rev : deps;
    ConnectedSets all = connecting_to_roots(*first, second, in_graph);
    ConnectedSets some = connecting_sets_of(*first, second, in_graph, wanted);
    RootCounts counts = count_connecting_roots(*first, second, in_graph);
    for (uint32_t v = 0; v < n; ++v) {
      const std::vector<uint32_t> expected = reached_starts(*first, v);
      ASSERT_EQ(members(all, v), expected) << "node " << v;
      ASSERT_EQ(counts.size[v], expected.size()) << "node " << v;
      if (wanted[v]) {
        ASSERT_EQ(members(some, v), expected) << "node " << v;
      }
    }
    // Equal members, one set.
    std::set<std::vector<uint32_t>> distinct;
    for (uint32_t s = 0; s < all.set_count(); ++s) {
      auto set = all.set(s);
      ASSERT_TRUE(distinct.emplace(set.begin(), set.end()).second) << "set " << s << " made twice";
    }
  }
}

TEST(ConnectingSets, MatchAPlainSearch) {
  const uint32_t k = 150;  // more start nodes than a part keeps in a mask
  std::vector<std::vector<uint32_t>> mean(k);
  std::vector<uint32_t> partials;
  for (uint32_t i = 0; i < k; ++i) {
    partials.push_back(static_cast<uint32_t>(mean.size()));
    mean.push_back({i});
  }
  while (partials.size() > 1) {
    std::vector<uint32_t> up;
    for (size_t i = 0; i < partials.size(); i += 4) {
      up.push_back(static_cast<uint32_t>(mean.size()));
      mean.emplace_back(partials.begin() + i, partials.begin() + std::min(partials.size(), i + 4));
    }
    partials.swap(up);
  }
  const uint32_t total = partials[0];
  for (uint32_t i = 0; i < k; ++i) mean.push_back({i, total});
  expect_reached(mean, "x - x.mean()");

  std::vector<std::vector<uint32_t>> shared(1);
  for (uint32_t i = 0; i < k; ++i) {
    shared.push_back({});
    shared.push_back({0, static_cast<uint32_t>(shared.size() - 1)});
  }
  expect_reached(shared, "a shared root and a root of its own per output");

  std::vector<std::vector<uint32_t>> chain(1);
  for (uint32_t i = 1; i < k; ++i) {
    const uint32_t link = static_cast<uint32_t>(chain.size());
    chain.push_back({i == 1 ? 0 : link - 2});
    chain.push_back({link});
  }
  expect_reached(chain, "a chain with a leaf at every link");

  std::mt19937 rng(31);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::vector<uint32_t>> rows(k);
    for (uint32_t i = k; i < 4 * k; ++i) {
      std::vector<uint32_t> row;
      const uint32_t fan = rng() % 4 == 0 ? 1 + rng() % 60 : 1 + rng() % 3;
      for (uint32_t a = 0; a < fan; ++a) row.push_back(rng() % 2 ? rng() % k : i - 1 - rng() % std::min(i, 50u));
      std::sort(row.begin(), row.end());
      row.erase(std::unique(row.begin(), row.end()), row.end());
      rows.push_back(row);
    }
    expect_reached(rows, "random");
  }
}

}  // namespace
}  // namespace molvex::order
