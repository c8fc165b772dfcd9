// The insertion-ordered map gives the same answers, in the same order, whether it walks its
// entries or looks them up through its index, and across the change from one to the other.

#include "core/scheduler/ordered_map.hpp"
#include "core/scheduler/outbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace molvex::scheduler {
namespace {

// What the map must hold: entries in order, with removal moving the last entry into the hole.
struct Reference {
  std::vector<std::pair<std::string, int>> entries;
  int* find(const std::string& k) {
    for (auto& [key, v] : entries)
      if (key == k) return &v;
    return nullptr;
  }
  bool swap_remove(const std::string& k) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].first != k) continue;
      entries[i] = entries.back();
      entries.pop_back();
      return true;
    }
    return false;
  }
};

template <size_t ScanUpTo>
void run_random_ops(unsigned seed) {
  using Map = OrderedMap<TaskKey, int, TaskKeyHash, TaskKeyEq, ScanUpTo>;
  std::mt19937 rng(seed);
  Map map;
  Reference ref;
  // Keys from a pool twice the scan limit, so that the map crosses the limit both ways.
  const int pool = static_cast<int>(2 * ScanUpTo + 4);
  for (int step = 0; step < 3000; ++step) {
    const std::string key = "k-" + std::to_string(static_cast<int>(rng() % static_cast<unsigned>(pool)));
    // A key made afresh each time: equal text, its own storage.
    const TaskKey fresh(key);
    switch (rng() % 6) {
      case 0:
      case 1: {
        auto [v, inserted] = map.try_emplace(fresh, step);
        int* r = ref.find(key);
        ASSERT_EQ(inserted, r == nullptr) << key;
        if (!r) ref.entries.emplace_back(key, step);
        ASSERT_EQ(v, r ? *r : step);
        break;
      }
      case 2:
        ASSERT_EQ(map.swap_remove(std::string_view(key)), ref.swap_remove(key)) << key;
        break;
      case 3: {
        int* v = map.find(std::string_view(key));
        int* r = ref.find(key);
        ASSERT_EQ(v == nullptr, r == nullptr) << key;
        if (v) {
          ASSERT_EQ(*v, *r);
          *v = *r = -step;
        }
        break;
      }
      case 4:
        map.insert_or_assign(fresh, step);
        if (int* r = ref.find(key))
          *r = step;
        else
          ref.entries.emplace_back(key, step);
        break;
      case 5:
        if (rng() % 50 == 0) {
          map.clear();
          ref.entries.clear();
        }
        break;
    }
    ASSERT_EQ(map.size(), ref.entries.size());
    for (size_t i = 0; i < ref.entries.size(); ++i) {
      ASSERT_EQ(map.at(i).first.view(), ref.entries[i].first) << "step " << step << " at " << i;
      ASSERT_EQ(map.at(i).second, ref.entries[i].second);
      ASSERT_EQ(map.index_of(ref.entries[i].first), i);
      ASSERT_EQ(map.index_of(TaskKey(ref.entries[i].first)), i);
    }
  }
}

TEST(OrderedMap, AgreesWithAReferenceWhetherItWalksOrIndexes) {
  for (unsigned seed : {1u, 2u, 3u}) {
    run_random_ops<0>(seed);
    run_random_ops<2>(seed);
    run_random_ops<8>(seed);
  }
}

TEST(OrderedMap, AnEntryIsFoundUnderItsKeyWhenTheKeyCameFromTheMovedValue) {
  struct Value {
    TaskKey name;
    int n = 0;
  };
  for (size_t entries : {size_t{1}, size_t{3}, size_t{12}}) {
    OrderedMap<TaskKey, Value, TaskKeyHash, TaskKeyEq, 2> map;
    for (size_t i = 0; i < entries; ++i) {
      Value v{TaskKey("w" + std::to_string(i)), static_cast<int>(i)};
      map.try_emplace(v.name, std::move(v));
    }
    for (size_t i = 0; i < entries; ++i) {
      const Value* v = map.find(std::string_view("w" + std::to_string(i)));
      ASSERT_NE(v, nullptr) << i << " of " << entries;
      EXPECT_EQ(v->n, static_cast<int>(i));
    }
  }
}

TEST(OrderedMap, DrainingLeavesAnEmptyMapThatWalksAgain) {
  OrderedMap<TaskKey, int, TaskKeyHash, TaskKeyEq, 2> map;
  for (int i = 0; i < 5; ++i) map.try_emplace(TaskKey("k" + std::to_string(i)), i);
  std::vector<std::pair<TaskKey, int>> out;
  map.drain_into(out);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[4].first.view(), "k4");
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find(std::string_view("k1")), nullptr);
  map.try_emplace(TaskKey("k1"), 7);
  ASSERT_NE(map.find(std::string_view("k1")), nullptr);
  EXPECT_EQ(*map.find(std::string_view("k1")), 7);
}

// What an outbox holds, peer by peer in the order of their first message.
std::vector<std::pair<std::string, std::vector<int>>> contents(const Outbox<int>& box) {
  std::vector<std::pair<std::string, std::vector<int>>> out;
  for (const auto& [peer, msgs] : box) out.emplace_back(peer.str(), msgs);
  return out;
}

Outbox<int> outbox_of(const std::vector<std::pair<std::string, std::vector<int>>>& peers) {
  Outbox<int> box;
  for (const auto& [peer, msgs] : peers)
    for (int m : msgs) box.push(TaskKey(peer), m);
  return box;
}

TEST(Outbox, MergingAppendsEachPeersMessagesAndKeepsThePeersFirstOrder) {
  using Peers = std::vector<std::pair<std::string, std::vector<int>>>;
  // Twelve peers: past the length at which the map starts an index.
  Peers many;
  for (int i = 0; i < 12; ++i) many.emplace_back("w" + std::to_string(i), std::vector<int>{i, 100 + i});
  struct Case {
    const char* name;
    Peers into, from, want;
  };
  const std::vector<Case> cases = {
      {"into an empty outbox", {}, {{"a", {1, 2}}, {"b", {3}}}, {{"a", {1, 2}}, {"b", {3}}}},
      {"an empty one", {{"a", {1}}}, {}, {{"a", {1}}}},
      {"shared and new peers", {{"a", {1}}, {"b", {2}}}, {{"c", {3}}, {"a", {4, 5}}}, {{"a", {1, 4, 5}}, {"b", {2}}, {"c", {3}}}},
      {"many peers into an empty outbox", {}, many, many},
  };
  for (const auto& c : cases) {
    Outbox<int> into = outbox_of(c.into);
    Outbox<int> from = outbox_of(c.from);
    into.merge(std::move(from));
    EXPECT_EQ(contents(into), c.want) << c.name;
    EXPECT_TRUE(from.empty()) << c.name;
    // Both stay usable: a later message to a known peer joins its list, a new peer goes last.
    into.push(TaskKey("w11"), 7);
    into.push(TaskKey("a"), 8);
    from.push(TaskKey("z"), 9);
    Peers want = c.want;
    for (const auto& [peer, m] : std::vector<std::pair<std::string, int>>{{"w11", 7}, {"a", 8}}) {
      auto it = std::find_if(want.begin(), want.end(), [&](const auto& e) { return e.first == peer; });
      if (it == want.end())
        want.emplace_back(peer, std::vector<int>{m});
      else
        it->second.push_back(m);
    }
    EXPECT_EQ(contents(into), want) << c.name;
    EXPECT_EQ(contents(from), (Peers{{"z", {9}}})) << c.name;
    ASSERT_NE(into.find("w11"), nullptr) << c.name;
    EXPECT_EQ(into.find("w11")->back(), 7) << c.name;
  }
}

}  // namespace
}  // namespace molvex::scheduler
