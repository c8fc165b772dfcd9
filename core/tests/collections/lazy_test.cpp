/*
 * Checks that the lazy set and map behave like plain containers while using no heap storage until
 * their members outgrow the inline space. Short tests pin single rules: what an absent container
 * answers, what inserting, removing and taking return, and how the text form looks. Two random
 * walks with fixed seeds then apply the same operations to a lazy container and to a std::set or
 * std::map model, comparing the two after each step so that a mismatch is reported near the
 * operation that caused it.
 */
#include "core/collections/lazy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "values/alloc_probe.hpp"

MOLVEX_DEFINE_ALLOC_PROBE()

namespace molvex {
namespace {

TEST(LazySetTest, AbsentBehavesAsEmpty) {
  LazySet<TaskKey> s;
  EXPECT_EQ(s.size(), 0u);
  EXPECT_FALSE(s.allocated());
  EXPECT_FALSE(s.contains(std::string_view("a")));
  EXPECT_FALSE(s.remove(std::string_view("a")));
  EXPECT_EQ(s.begin(), s.end());
  EXPECT_EQ(s.to_string(), "{}");
  EXPECT_FALSE(s.allocated());  // reading never allocates
}

TEST(LazySetTest, InsertRemoveTake) {
  LazySet<TaskKey> s;
  EXPECT_TRUE(s.insert(TaskKey("x")));
  EXPECT_FALSE(s.insert(TaskKey("x")));
  EXPECT_FALSE(s.allocated());  // a single member lives inline
  EXPECT_EQ(s.to_string(), "{\"x\"}");
  // With "x" already inside, these make four members, which is more than fit inline.
  for (const char* k : {"a", "b", "c"}) s.insert(TaskKey(k));
  EXPECT_TRUE(s.allocated());  // past the inline members: a heap table
  for (const char* k : {"x", "a", "b", "c"}) EXPECT_TRUE(s.remove(std::string_view(k)));
  EXPECT_FALSE(s.allocated());  // last element gone: storage freed
  s.insert(TaskKey("a"));
  s.insert(TaskKey("b"));
  // take() hands over both members and leaves the set empty but usable.
  auto taken = s.take();
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_FALSE(s.allocated());
  EXPECT_EQ(s.size(), 0u);
}

TEST(LazySetTest, TextFormEscapes) {
  LazySet<std::string> s;
  s.insert("say \"hi\"\\\n");
  // Quotes and backslashes gain a backslash, and the newline becomes the two characters backslash
  // and n, so the text stays on one line.
  EXPECT_EQ(s.to_string(), "{\"say \\\"hi\\\"\\\\\\n\"}");
}

TEST(LazyMapTest, Operations) {
  LazyMap<TaskKey, TaskKey> m;
  EXPECT_EQ(m.get(std::string_view("c")), nullptr);
  EXPECT_EQ(m.to_string(), "{}");
  // Inserting a new key returns an empty optional; replacing one returns the value it displaced,
  // here "w1".
  EXPECT_FALSE(m.insert(TaskKey("c"), TaskKey("w1")));
  auto old = m.insert(TaskKey("c"), TaskKey("w2"));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->view(), "w1");
  ASSERT_NE(m.get(std::string_view("c")), nullptr);
  EXPECT_EQ(m.get(std::string_view("c"))->view(), "w2");
  EXPECT_EQ(m.to_string(), "{\"c\": \"w2\"}");
  EXPECT_EQ(m.remove(std::string_view("c")), std::optional<TaskKey>("w2"));
  EXPECT_FALSE(m.allocated());
  LazyMap<std::string, int> counts;
  counts.insert("n", 3);
  EXPECT_EQ(counts.to_string(), "{\"n\": 3}");
}

// A random walk of inserts, removals, copies and takes across the inline and table forms,
// checked against a plain set after every step.
TEST(LazySetTest, AgreesWithAPlainSetAcrossBothForms) {
  std::mt19937 rng(11);
  LazySet<TaskKey> s;
  std::set<std::string> model;
  // Compares size() separately from the walked keys, because `seen` is a std::set and would hide a
  // wrong count.
  auto same = [&](const LazySet<TaskKey>& set, const std::set<std::string>& want) {
    std::set<std::string> seen;
    for (const auto& k : set) seen.insert(k.str());
    return set.size() == want.size() && seen == want;
  };
  for (int step = 0; step < 4000; ++step) {
    // Seven possible keys keep the set small enough to cross the inline limit often, in both
    // directions.
    const std::string k = "k" + std::to_string(rng() % 7);
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: EXPECT_EQ(s.insert(TaskKey(k)), model.insert(k).second) << step; break;
      case 3:
      case 4: EXPECT_EQ(s.remove(std::string_view(k)), model.erase(k) == 1) << step; break;
      case 5: {
        // Copy, move construction and copy assignment are chained, so the contents must survive
        // all three before the walk goes on with the result.
        LazySet<TaskKey> copy(s);
        ASSERT_TRUE(same(copy, model)) << step;
        LazySet<TaskKey> moved(std::move(copy));
        ASSERT_TRUE(same(moved, model)) << step;
        s = moved;
        break;
      }
      case 6:
        // Only about one step in 32 empties the set, which leaves it time to grow between takes.
        if (rng() % 4 == 0) {
          std::set<std::string> taken;
          for (auto& t : s.take()) taken.insert(t.str());
          EXPECT_EQ(taken, model) << step;
          model.clear();
          EXPECT_FALSE(s.allocated());
        }
        break;
      default: EXPECT_EQ(s.contains(std::string_view(k)), model.count(k) == 1) << step;
    }
    ASSERT_TRUE(same(s, model)) << step << ": " << s.to_string();
    // The heap table is only there for more members than fit inline.
    if (model.size() <= LazySet<TaskKey>::kInlineCapacity / 2) {
      ASSERT_FALSE(s.allocated()) << step;
    }
    // Sizes above half the inline capacity and up to it are not checked: either form is accepted
    // there.
    if (model.size() > LazySet<TaskKey>::kInlineCapacity) {
      ASSERT_TRUE(s.allocated()) << step;
    }
  }
}

TEST(LazySetTest, OneOrTwoMembersTakeNoHeap) {
  // The keys are built before the probe starts, so their own construction is not measured.
  const TaskKey a("a"), b("b"), c("c");
  LazySet<TaskKey> s;
  testing::AllocProbe probe;
  s.insert(a);
  s.insert(b);
  EXPECT_TRUE(s.contains(std::string_view("b")));
  EXPECT_EQ(probe.largest(), 0u);
  EXPECT_FALSE(s.allocated());
  s.insert(c);
  EXPECT_TRUE(s.allocated());
}

TEST(LazyMapTest, AgreesWithAPlainMapAcrossBothForms) {
  std::mt19937 rng(12);
  LazyMap<TaskKey, int> m;
  std::map<std::string, int> model;
  for (int step = 0; step < 4000; ++step) {
    const std::string k = "k" + std::to_string(rng() % 6);
    const int v = static_cast<int>(rng() % 100);
    switch (rng() % 6) {
      case 0:
      case 1: {
        auto it = model.find(k);
        std::optional<int> before = it == model.end() ? std::nullopt : std::optional<int>(it->second);
        EXPECT_EQ(m.insert(TaskKey(k), v), before) << step;
        model[k] = v;
        break;
      }
      case 2: {
        auto it = model.find(k);
        std::optional<int> before = it == model.end() ? std::nullopt : std::optional<int>(it->second);
        EXPECT_EQ(m.remove(std::string_view(k)), before) << step;
        model.erase(k);
        break;
      }
      case 3:
        // An absent key yields null and must not be created, so the model changes only when a
        // value was found.
        if (int* p = m.get_mut(std::string_view(k))) {
          *p += 1;
          model[k] += 1;
        }
        break;
      case 4: {
        LazyMap<TaskKey, int> copy(m);
        m = std::move(copy);
        break;
      }
      // Nothing is changed on this step; the contents are just compared again.
      default: break;
    }
    std::map<std::string, int> seen;
    for (const auto& [key, value] : m) seen[key.str()] = value;
    ASSERT_EQ(seen, model) << step << ": " << m.to_string();
    ASSERT_EQ(m.size(), model.size()) << step;
  }
}

}  // namespace
}  // namespace molvex
