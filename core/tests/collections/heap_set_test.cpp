#include "core/collections/heap_set.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace molvex {
namespace {

using Popped = std::optional<std::pair<TaskKey, Priority>>;

Priority P(int64_t a, int32_t b = 0) { return Priority{a, b}; }

std::vector<std::string> drain(HeapSet<TaskKey>& h) {
  std::vector<std::string> out;
  while (auto p = h.pop()) out.push_back(p->first.str());
  return out;
}

TEST(HeapSetTest, EmptyAndAllStale) {
  HeapSet<TaskKey> h;
  EXPECT_FALSE(h.pop());
  EXPECT_FALSE(h.peek());
  h.push(TaskKey("a"), P(1));
  h.push(TaskKey("b"), P(2));
  h.discard(std::string_view("a"));
  h.discard(TaskKey("b"));
  EXPECT_EQ(h.heap_len(), 2u);
  EXPECT_FALSE(h.pop());
  EXPECT_EQ(h.heap_len(), 0u);
}

TEST(HeapSetTest, OrderTable) {
  // Each case: pushes in order, then the expected pop order.
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, Priority>> pushes;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"by priority", {{"c", P(3)}, {"a", P(1)}, {"b", P(2)}}, {"a", "b", "c"}},
      {"second element breaks ties", {{"x", P(1, 5)}, {"y", P(1, -5)}}, {"y", "x"}},
      {"equal priorities keep push order", {{"p", P(7)}, {"q", P(7)}, {"r", P(7)}}, {"p", "q", "r"}},
      {"negative priorities first", {{"z", P(0)}, {"n", P(-4)}}, {"n", "z"}},
      {"duplicate push keeps the first priority", {{"k", P(5)}, {"k", P(1)}, {"m", P(3)}}, {"m", "k"}},
  };
  for (const auto& c : cases) {
    HeapSet<TaskKey> h;
    for (const auto& [k, p] : c.pushes) h.push(TaskKey(k), p);
    EXPECT_EQ(drain(h), c.expected) << c.what;
  }
}

TEST(HeapSetTest, DuplicatePushKeepsFirstPriority) {
  HeapSet<TaskKey> h;
  EXPECT_TRUE(h.push(TaskKey("k"), P(5)));
  EXPECT_FALSE(h.push(TaskKey("k"), P(1)));
  EXPECT_EQ(h.size(), 1u);
  Popped p = h.pop();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->second, P(5));
  EXPECT_FALSE(h.pop());
}

TEST(HeapSetTest, DiscardIsImmediateButLazy) {
  HeapSet<TaskKey> h;
  h.push(TaskKey("a"), P(1));
  h.push(TaskKey("b"), P(2));
  h.push(TaskKey("c"), P(3));
  EXPECT_TRUE(h.discard(std::string_view("a")));
  EXPECT_FALSE(h.discard(std::string_view("a")));
  EXPECT_FALSE(h.contains(std::string_view("a")));
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.heap_len(), 3u);
  // peek skips the stale root and drops it.
  auto p = h.peek();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first.view(), "b");
  EXPECT_EQ(h.heap_len(), 2u);
  auto again = h.peek();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first.view(), "b");
  EXPECT_EQ(h.size(), 2u);
}

// A discarded item pushed again must leave at its new priority: the stale entry of the old
// priority must not bring it out early.
TEST(HeapSetTest, RepushAfterDiscardUsesTheNewPriority) {
  HeapSet<TaskKey> h;
  h.push(TaskKey("a"), P(1));
  h.discard(std::string_view("a"));
  h.push(TaskKey("a"), P(9));
  h.push(TaskKey("b"), P(5));
  EXPECT_EQ(h.heap_len(), 3u);
  Popped first = h.pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first.view(), "b");
  Popped second = h.pop();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first.view(), "a");
  EXPECT_EQ(second->second, P(9));
  EXPECT_FALSE(h.pop());
}

TEST(HeapSetTest, RepushAtSmallerPriorityPopsOnce) {
  HeapSet<TaskKey> h;
  h.push(TaskKey("a"), P(5));
  h.discard(std::string_view("a"));
  h.push(TaskKey("a"), P(1));
  auto p = h.pop();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->second, P(1));
  EXPECT_FALSE(h.pop());  // the old entry is stale
  EXPECT_EQ(h.heap_len(), 0u);
}

TEST(HeapSetTest, PeekSmallest) {
  HeapSet<TaskKey> h;
  h.push(TaskKey("a"), P(1));
  h.push(TaskKey("b"), P(2));
  h.push(TaskKey("c"), P(2));
  h.push(TaskKey("d"), P(3));
  EXPECT_TRUE(h.peek_smallest(0).empty());
  auto two = h.peek_smallest(2);
  EXPECT_EQ(two, (std::vector<TaskKey>{TaskKey("a"), TaskKey("b")}));
  EXPECT_EQ(h.size(), 4u);
  // Re-inserted "b" now follows "c", which has the same priority.
  EXPECT_EQ(drain(h), (std::vector<std::string>{"a", "c", "b", "d"}));

  h.push(TaskKey("x"), P(1));
  h.push(TaskKey("y"), P(0));
  auto all = h.peek_smallest(10);
  EXPECT_EQ(all, (std::vector<TaskKey>{TaskKey("y"), TaskKey("x")}));
  EXPECT_EQ(h.size(), 2u);
}

TEST(HeapSetTest, AddUsesKeyFnAndFailsWithout) {
  HeapSet<TaskKey> plain;
  try {
    plain.add(TaskKey("a"));
    FAIL() << "add without key_fn must fail";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "add() requires key_fn; use push() instead");
  }
  auto h = HeapSet<TaskKey>::with_key_fn(
      [](const TaskKey& k) { return Priority{static_cast<int64_t>(k.size()), 0}; });
  h.add(TaskKey("ccc"));
  h.add(TaskKey("a"));
  h.add(TaskKey("bb"));
  EXPECT_FALSE(h.add(TaskKey("a")));
  EXPECT_EQ(drain(h), (std::vector<std::string>{"a", "bb", "ccc"}));
}

// The worker's ready item: the key and its priority both take part in identity.
struct ReadyItem {
  TaskKey key;
  Priority priority;
  friend bool operator==(const ReadyItem&, const ReadyItem&) = default;
};
struct ReadyItemHash {
  size_t operator()(const ReadyItem& r) const noexcept {
    return r.key.hash() ^ (std::hash<int64_t>{}(r.priority.first) * 31 + r.priority.second);
  }
};

TEST(HeapSetTest, CompositeItems) {
  HeapSet<ReadyItem, Priority, ReadyItemHash, std::equal_to<ReadyItem>> h;
  h.push({TaskKey("t"), P(2)}, P(2));
  h.push({TaskKey("t"), P(1)}, P(1));  // a different item: same key, other priority
  EXPECT_EQ(h.size(), 2u);
  EXPECT_TRUE(h.contains(ReadyItem{TaskKey("t"), P(2)}));
  auto p = h.pop();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first.priority, P(1));
}

// Differential check against a straightforward ordered model over random operations,
// compaction included. Odd rounds push mostly in ascending order over more keys, which
// keeps long sorted runs beside the heap, taken from and broken by the odd smaller push.
TEST(HeapSetTest, MatchesReferenceModel) {
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 20; ++round) {
    const bool ascending = round % 2 == 1;
    HeapSet<TaskKey> h;
    // model: live item -> (priority, seq); order = set of (priority, seq, item)
    std::map<std::string, std::pair<Priority, uint64_t>> live;
    std::set<std::tuple<Priority, uint64_t, std::string>> order;
    uint64_t seq = 0;
    auto model_pop = [&]() -> std::optional<std::pair<std::string, Priority>> {
      if (order.empty()) return std::nullopt;
      auto [p, s, k] = *order.begin();
      order.erase(order.begin());
      live.erase(k);
      return std::pair(k, p);
    };
    for (int step = 0; step < 2000; ++step) {
      std::string k = "k" + std::to_string(rng() % (ascending ? 400 : 40));
      uint64_t op = rng() % 7;
      if (ascending && op == 5 && rng() % 16 != 0) op = 3;  // compacting resets the run: rarely
      switch (op) {
        case 0:
        case 1: {
          Priority p = ascending && rng() % 16 != 0
                           ? P(step / 8, static_cast<int32_t>(rng() % 2))
                           : P(static_cast<int64_t>(rng() % 7), static_cast<int32_t>(rng() % 3));
          bool inserted = h.push(TaskKey(k), p);
          EXPECT_EQ(inserted, !live.count(k));
          if (!live.count(k)) {
            live[k] = {p, seq};
            order.insert({p, seq, k});
          }
          ++seq;
          if (!inserted) --seq;  // a refused push takes no sequence number
          break;
        }
        case 2: {
          bool was = h.discard(std::string_view(k));
          EXPECT_EQ(was, live.count(k) == 1);
          if (live.count(k)) {
            order.erase({live[k].first, live[k].second, k});
            live.erase(k);
          }
          break;
        }
        case 3: {
          auto got = h.pop();
          auto want = model_pop();
          ASSERT_EQ(got.has_value(), want.has_value());
          if (got) {
            EXPECT_EQ(got->first.str(), want->first);
            EXPECT_EQ(got->second, want->second);
          }
          break;
        }
        case 4: {
          size_t n = rng() % 5;
          auto got = h.peek_smallest(n);
          std::vector<std::pair<std::string, Priority>> taken;
          while (taken.size() < n)
            if (auto w = model_pop()) taken.push_back(*w); else break;
          ASSERT_EQ(got.size(), taken.size());
          for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].str(), taken[i].first);
          for (auto& [tk, tp] : taken) {
            live[tk] = {tp, seq};
            order.insert({tp, seq++, tk});
          }
          break;
        }
        case 5:
          // Compacting anywhere leaves only live entries and changes no later result.
          h.compact();
          EXPECT_EQ(h.heap_len(), live.size());
          break;
        default: {
          EXPECT_EQ(h.contains(std::string_view(k)), live.count(k) == 1);
          auto top = h.peek();
          ASSERT_EQ(top.has_value(), !order.empty());
          if (top) {
            EXPECT_EQ(top->first.str(), std::get<2>(*order.begin()));
            std::optional<std::string> first;
            h.for_each([&](const TaskKey& item, const Priority&) {
              if (!first) first = item.str();
            });
            EXPECT_EQ(first, top->first.str()) << "a walk starts at the smallest item";
          }
          // Alone at its priority: no other live item shares it (stale ones may make it say
          // no when the answer is yes, never the other way).
          if (top && h.least_is_alone() && order.size() > 1) {
            EXPECT_NE(std::get<0>(*std::next(order.begin())), top->second);
          }
        }
      }
      ASSERT_EQ(h.size(), live.size());
    }
  }
}

}  // namespace
}  // namespace molvex
