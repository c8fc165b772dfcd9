// The insertion-ordered map gives the same answers, in the same order, whether it walks its
// entries or looks them up through its index, and across the change from one to the other.

#include "core/scheduler/ordered_map.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace molvex::scheduler
