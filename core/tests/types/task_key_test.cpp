/*
 * Checks the small value types around tasks: how a key is cut to its prefix, how priorities order,
 * how key copies share one text and its count, and how task states turn into text and back. The
 * tables pair an input with its exact expected result, so a change of rule shows up as a named
 * case. The tests share no state and can run in any order.
 */
#include "core/types/task_key.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>
#include <vector>

namespace molvex {
namespace {

struct SplitCase {
  std::string_view key;
  std::string_view prefix;
};

TEST(KeySplit, Table) {
  // The cases fit one rule: leading brackets and quotes go, the first word stays whatever it
  // holds, and later words between dashes stay while they are all letters. So "a-b_c-d" stops at
  // "b_c" and gives "a", "a--b" stops at the empty word, and "('x', 0)", having no dash, keeps its
  // tail.
  const SplitCase cases[] = {
      {"inc-5", "inc"},
      {"load-data-0", "load-data"},
      {"hello-world", "hello-world"},
      {"x", "x"},
      {"('x-2', 0)", "x"},
      {"('sum-aggregate-1a2b', 3)", "sum-aggregate"},
      {"('x', 0)", "x', 0)"},
      {"a--b", "a"},
      {"load-data-", "load-data"},
      {"sum-caf\xc3\xa9", "sum"},
      {"-x-y", "-x-y"},
      {"((\"'", ""},
      {"", ""},
      {"-x", "-x"},
      {"(-x", "-x"},
      {"a-b_c-d", "a"},
      {"a-B-Cd-e1", "a-B-Cd"},
      {"f-x.y", "f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_split(c.key), c.prefix) << "key: " << c.key;
  }
}

TEST(KeySplit, ReturnsViewIntoKey) {
  std::string key = "('load-data-3', 1)";
  // The result points into the key's own bytes, here "load-data" from the third character on, so
  // it is valid only as long as the key's text.
  std::string_view p = key_split(key);
  EXPECT_GE(p.data(), key.data());
  EXPECT_LE(p.data() + p.size(), key.data() + key.size());
}

// The first number decides and the second only breaks ties: {-1, 100} comes before {0, -100}
// although its second number is larger.
TEST(Priority, LexicographicOrder) {
  EXPECT_LT((Priority{0, 5}), (Priority{1, -7}));
  EXPECT_LT((Priority{3, -1}), (Priority{3, 0}));
  EXPECT_LT((Priority{5, 0}), (Priority{5, 1}));
  EXPECT_LT((Priority{-1, 100}), (Priority{0, -100}));
  EXPECT_EQ((Priority{2, 2}), (Priority{2, 2}));
}

TEST(TaskKey, SharesTextAndComparesByBytes) {
  TaskKey a("x-1");
  TaskKey b = a;
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a.use_count(), 2u);
  // Built from text of its own, so the address differs while equality and hash, which go by the
  // bytes, agree.
  TaskKey c(std::string("x-1"));
  EXPECT_NE(a.data(), c.data());
  EXPECT_EQ(a, c);
  EXPECT_EQ(a.hash(), c.hash());
  EXPECT_LT(TaskKey("a"), TaskKey("b"));
  EXPECT_EQ(TaskKey(), TaskKey(""));
  EXPECT_TRUE(TaskKey().empty());
  // A move hands over b's share instead of adding one, so the count stays at 2.
  TaskKey moved = std::move(b);
  EXPECT_EQ(moved, a);
  EXPECT_EQ(a.use_count(), 2u);
}

TEST(TaskKey, HashSetProbedByView) {
  std::unordered_set<TaskKey, TaskKeyHash, TaskKeyEq> set;
  set.insert(TaskKey("k-1"));
  set.insert(TaskKey("k-2"));
  // Finding a key by view needs the view to hash exactly as a TaskKey of the same text does.
  EXPECT_TRUE(set.contains(std::string_view("k-1")));
  EXPECT_FALSE(set.contains(std::string_view("k-3")));
}

// 400,000 copies are made and dropped on one shared count; an update lost between threads would
// leave it at something other than 1.
TEST(TaskKey, CopiesAcrossThreadsKeepCountExact) {
  TaskKey k("shared");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&k] {
      for (int i = 0; i < 100000; ++i) {
        TaskKey copy = k;
        (void)copy;
      }
    });
  }
  // The count is read only after every thread has ended, when k is the last holder.
  for (auto& t : threads) t.join();
  EXPECT_EQ(k.use_count(), 1u);
}

TEST(TaskStates, TextFormsAndRoundTrip) {
  // Listed in the order of the enum values, because the loop uses one index for both; a new or
  // moved state needs the same change here.
  const std::string_view sched[] = {"Released", "Waiting", "Queued", "NoWorker",
                                    "Processing", "Memory", "Erred", "Forgotten"};
  for (size_t i = 0; i < kSchedulerTaskStateCount; ++i) {
    auto s = static_cast<SchedulerTaskState>(i);
    EXPECT_EQ(to_string(s), sched[i]);
    SchedulerTaskState back{};
    // The return value matters most at i = 0, where back already holds the expected state before
    // parsing.
    ASSERT_TRUE(parse_state(sched[i], back));
    EXPECT_EQ(back, s);
  }
  const std::string_view worker[] = {"Released", "Waiting", "WaitingOnDisk", "Ready",
                                     "Executing", "Memory", "Disk", "Error"};
  for (size_t i = 0; i < kWorkerTaskStateCount; ++i) {
    auto s = static_cast<WorkerTaskState>(i);
    EXPECT_EQ(to_string(s), worker[i]);
    WorkerTaskState back{};
    ASSERT_TRUE(parse_state(worker[i], back));
    EXPECT_EQ(back, s);
  }
  // Parsing is case-sensitive: "Released" is a state, "released" is refused.
  SchedulerTaskState out{};
  EXPECT_FALSE(parse_state("released", out));
  EXPECT_EQ(fmt::format("{}", WorkerTaskState::WaitingOnDisk), "WaitingOnDisk");
  static_assert(sizeof(SchedulerTaskState) == 1 && sizeof(WorkerTaskState) == 1);
}

}  // namespace
}  // namespace molvex
