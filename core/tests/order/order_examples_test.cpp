// Worked examples of the ordering and every error text, as one table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph_builder.hpp"
#include "core/order/order.hpp"

namespace molvex::order {
namespace {

using testing::build;
using testing::Inputs;
using testing::Node;

struct Example {
  const char* name;
  Inputs in;
  std::vector<uint64_t> expect;  // priorities in key order, when no error
  std::string error;             // display text, when an error is expected
};

Inputs raw(std::vector<std::string> keys, std::vector<uint32_t> ends, std::vector<uint32_t> targets,
           std::vector<uint8_t> is_task, std::vector<std::string> external = {}) {
  return Inputs{std::move(keys), std::move(ends), std::move(targets), std::move(is_task), std::move(external)};
}

// Ten tasks where 8 and 9 are non-task leaves on two tasks each.
Inputs two_removed_leaves() {
  std::vector<Node> nodes;
  for (int i = 0; i < 8; ++i) nodes.push_back({"t" + std::to_string(i), {}});
  nodes.push_back({"t8", {"t0", "t1"}, false});
  nodes.push_back({"t9", {"t2", "t3"}, false});
  return build(nodes);
}

std::vector<Example> examples() {
  std::vector<Example> all;
  auto ok = [&](const char* name, Inputs in, std::vector<uint64_t> expect) {
    all.push_back({name, std::move(in), std::move(expect), ""});
  };
  auto fails = [&](const char* name, Inputs in, std::string error) {
    all.push_back({name, std::move(in), {}, std::move(error)});
  };

  ok("chain", build({{"a", {}}, {"b", {"a"}}, {"c", {"b"}}}), {0, 1, 2});
  ok("independent tasks, largest key first", build({{"a", {}}, {"b", {}}, {"c", {}}}), {2, 1, 0});
  ok("diamond", build({{"a", {}}, {"b", {"a"}}, {"c", {"a"}}, {"d", {"b", "c"}}}), {0, 2, 1, 3});
  ok("fork into two chains", build({{"a", {}}, {"b", {"a"}}, {"c", {"a"}}, {"d", {"b"}}, {"e", {"c"}}}),
     {0, 3, 1, 4, 2});
  ok("leaf bucket with degree offset", build({{"a", {}}, {"b", {}}, {"x", {"a", "b"}}, {"y", {"b"}}}),
     {2, 0, 3, 1});
  ok("external key takes no number", build({{"a", {}}, {"b", {"a", "x"}}}, {"x"}), {0, 1});
  ok("non-task data root detached", build({{"d", {}, false}, {"b", {"d"}}, {"c", {"d"}}}), {0, 2, 1});
  ok("task root with two dependents stays", build({{"d", {}}, {"b", {"d"}}, {"c", {"d"}}}), {0, 2, 1});
  ok("join of two parked paths",
     build({{"r", {}},
            {"z", {}},
            {"p", {"r"}},
            {"q", {"r"}},
            {"j", {"p", "q"}},
            {"k", {"j"}},
            {"s", {"r", "z"}}}),
     {1, 0, 4, 3, 5, 6, 2});
  // Outputs the exploration of ready nodes decides. Once b is placed, its
  // leaves c and f are ready and placed at once, before the walk turns to
  // the next target; left to the targets, f would wait to the end and b's
  // result with it.
  ok("ready leaves placed at once",
     build({{"a", {}}, {"b", {}}, {"c", {"b"}}, {"d", {"b"}}, {"e", {"a", "b", "d"}}, {"f", {"b"}}}),
     {4, 0, 1, 3, 5, 2});
  // Placing b makes e and f ready: the exploration takes the leaf f and
  // follows e along its single-dependency chain to the leaf g.
  ok("ready chain followed to its leaf",
     build({{"a", {}}, {"b", {}}, {"c", {}}, {"d", {"c"}}, {"e", {"b"}}, {"f", {"b"}}, {"g", {"e"}}}),
     {0, 1, 5, 6, 3, 2, 4});
  // An output the leaf buckets decide: after a and b, f has one root left
  // open (d) and e two, so f is the next target and a's result is freed
  // early; the leaf list alone would take e first and f last.
  ok("target with the fewest open roots",
     build({{"a", {}}, {"b", {"a"}}, {"c", {}}, {"d", {}}, {"e", {"c", "d"}}, {"f", {"a", "d"}}}),
     {0, 1, 4, 2, 5, 3});
  // After b, c and d, leaves e and f both wait for a alone; f already has
  // a placed dependency (c), so within the bucket it goes first and frees c.
  ok("frontier leaf first within its bucket",
     build({{"a", {}}, {"b", {}}, {"c", {}}, {"d", {"c"}}, {"e", {"a"}}, {"f", {"a", "c"}}}),
     {3, 0, 1, 2, 5, 4});
  ok("removed non-task leaves keep their numbers", two_removed_leaves(), {7, 6, 5, 4, 3, 2, 1, 0, 9, 7});
  ok("repeated dependency counts once", raw({"a", "b", "c"}, {0, 3, 4}, {0, 0, 0, 1}, {1, 1, 1}), {0, 1, 2});
  ok("key text ties: prefix first", build({{"abc", {}}, {"ab", {}}}), {0, 1});
  ok("key text ties: bytes unsigned, upper case first", build({{"a", {}}, {"B", {}}}), {0, 1});
  ok("key text ties: equal keys keep id order", build({{"k", {}}, {"k", {}}}), {1, 0});
  ok("key text ties: bytes above 0x7f sort last", build({{"\xc3\xa9", {}}, {"z", {}}}), {0, 1});
  // Roots a and c reach different numbers of leaves (c none): the leaf list
  // is walked from its smallest key, so the isolated c goes first.
  ok("isolated node after a root: smallest leaf first", build({{"a", {}}, {"b", {"a"}}, {"c", {}}}), {1, 2, 0});
  // An isolated node before the first root with leaves is passed over: the
  // largest leaf (b) goes first and c comes last.
  ok("isolated node before the roots is passed over", build({{"c", {}}, {"a", {}}, {"b", {"a"}}}), {2, 0, 1});
  ok("no tasks, other inputs ignored", raw({}, {}, {7, 8}, {}, {"x", "x"}), {});

  fails("length mismatch", raw({"a", "b", "c"}, {0, 0}, {}, {1, 1, 1}),
        "order(): length mismatch: 3 keys, 2 dep ends, 3 is_task flags");
  fails("last end differs from the targets", raw({"a", "b"}, {0, 1}, {0, 0}, {1, 1}),
        "order(): dep_ends end at 1 but there are 2 dep targets");
  fails("duplicate external key before any row", raw({"a"}, {5}, {0, 0, 0, 0, 0}, {1}, {"b", "a", "b"}),
        "order(): duplicate external key: b");
  fails("ends decrease", raw({"a", "b", "c"}, {2, 1, 3}, {0, 0, 0}, {1, 1, 1}),
        "order(): dep_ends not monotonic at task 1");
  fails("end beyond the targets", raw({"a", "b"}, {5, 3}, {0, 0, 0}, {1, 1}),
        "order(): dep_ends not monotonic at task 0");
  fails("id out of range", raw({"a", "b"}, {0, 1}, {2}, {1, 1}), "order(): dep id 2 out of range for 2 nodes");
  fails("id out of range counts external keys", raw({"a"}, {1}, {2}, {1}, {"x"}),
        "order(): dep id 2 out of range for 2 nodes");
  fails("earlier task's fault first", raw({"a", "b", "c"}, {1, 0, 2}, {9, 0}, {1, 1, 1}),
        "order(): dep id 9 out of range for 3 nodes");
  fails("row bounds checked before the row's ids", raw({"a", "b", "c"}, {0, 3, 2}, {9, 9}, {1, 1, 1}),
        "order(): dep_ends not monotonic at task 1");
  fails("self dependency", build({{"k", {"k"}}}), "Cycle detected between the following keys:\n  -> k\n  -> k");
  fails("cycle behind a task", build({{"a", {"b"}}, {"b", {"c"}}, {"c", {"b"}}}),
        "Cycle detected between the following keys:\n  -> b\n  -> c\n  -> b");
  fails("cycle through a non-task key", build({{"x", {"y"}, false}, {"y", {"x"}}, {"z", {}}}),
        "Cycle detected between the following keys:\n  -> x\n  -> y\n  -> x");
  return all;
}

TEST(OrderExamples, Table) {
  for (const Example& ex : examples()) {
    SCOPED_TRACE(ex.name);
    Inputs before = ex.in;
    OrderResult result = ex.in.run();
    if (ex.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().display();
      EXPECT_EQ(result.value(), ex.expect);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().display(), ex.error);
    }
    // Inputs are only read.
    EXPECT_EQ(ex.in.keys, before.keys);
    EXPECT_EQ(ex.in.dep_targets, before.dep_targets);
  }
}

TEST(OrderExamples, ErrorVariants) {
  OrderResult cycle = build({{"k", {"k"}}}).run();
  ASSERT_FALSE(cycle.ok());
  EXPECT_EQ(cycle.error().kind(), OrderError::Kind::Cycle);
  EXPECT_EQ(cycle.error().cycle_keys(), (std::vector<std::string>{"k", "k"}));
  OrderResult invalid = raw({"a"}, {0, 0}, {}, {1}).run();
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().kind(), OrderError::Kind::Invalid);
  EXPECT_EQ(invalid.error().detail(), "length mismatch: 1 keys, 2 dep ends, 1 is_task flags");
  EXPECT_EQ(OrderError::duplicate_task_key("k").display(), "duplicate task key: k");
}

TEST(OrderExamples, ExternalKeyOrderDoesNotMatter) {
  // Three tasks over three external keys, listed in two orders with the ids
  // changed to match.
  std::vector<Node> nodes = {{"a", {"x", "y"}}, {"b", {"y", "z"}}, {"c", {"a", "b", "z"}}, {"d", {"x"}}};
  OrderResult first = build(nodes, {"x", "y", "z"}).run();
  OrderResult second = build(nodes, {"z", "x", "y"}).run();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first.value(), second.value());
}

// A data root whose dependents are all later removed as non-task leaves used
// to be left without a number, and the walk never finished.
TEST(OrderRegression, DataRootOfRemovedLeavesIsNumbered) {
  Inputs in = build({{"d", {}, false},
                     {"x", {"d", "a", "b"}, false},
                     {"y", {"d", "a", "b"}, false},
                     {"z", {"x", "y"}, false},
                     {"a", {}},
                     {"b", {}}});
  OrderResult result = in.run();
  ASSERT_TRUE(result.ok()) << result.error().display();
  const auto& p = result.value();
  ASSERT_EQ(p.size(), 6u);
  // The three nodes the walk places (d, a, b) take the first three numbers.
  std::vector<uint64_t> walked = {p[0], p[4], p[5]};
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, (std::vector<uint64_t>{0, 1, 2}));
  // z, then x and y (after d was detached) are removed as non-task leaves and
  // keep the numbers that removal hands out.
  EXPECT_EQ(p[3], 5u);
  EXPECT_EQ(p[1], 2u);
  EXPECT_EQ(p[2], 0u);
}

// Same shape one level deeper: a shared data root whose only dependents are
// themselves data roots detached in a later pass.
TEST(OrderRegression, DataRootBehindDetachedRootsIsNumberedFirst) {
  Inputs in = build({{"d0", {}, false},
                     {"e", {"d0"}, false},
                     {"f", {"d0"}, false},
                     {"g", {"e", "f"}},
                     {"h", {"e", "f"}},
                     {"i", {"e", "f"}},
                     {"x", {"g", "h"}, false},
                     {"y", {"h", "i"}}});
  OrderResult result = in.run();
  ASSERT_TRUE(result.ok()) << result.error().display();
  const auto& p = result.value();
  EXPECT_LT(p[0], p[1]);
  EXPECT_LT(p[0], p[2]);
  for (int task : {3, 4, 5}) {
    EXPECT_LT(p[1], p[task]);
    EXPECT_LT(p[2], p[task]);
  }
  EXPECT_LT(p[4], p[7]);
  EXPECT_LT(p[5], p[7]);
}

}  // namespace
}  // namespace molvex::order
