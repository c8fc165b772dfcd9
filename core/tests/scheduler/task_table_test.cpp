// The task table hands out records that stay where they are while they live, and a record
// made in place starts as a default one, also in a slot an erased record left behind.

#include "core/scheduler/task_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace molvex::scheduler {
namespace {

struct Record {
  std::string text;
  std::vector<int> items;
  int number = 0;
};

TEST(TaskTable, ARecordMadeInPlaceStartsDefaultEvenInTheSlotOfAnErasedOne) {
  TaskTable<Record> table;
  // Past one chunk of slots, so that reuse and a second chunk are both reached.
  constexpr int kKeys = 5000;
  std::vector<Record*> made;
  for (int i = 0; i < kKeys; ++i) {
    auto [r, inserted] = table.emplace_default(TaskKey(fmt::format("k-{}", i)));
    ASSERT_TRUE(inserted);
    EXPECT_TRUE(r->text.empty() && r->items.empty() && r->number == 0);
    r->text = fmt::format("v-{}", i);
    r->items.assign(3, i);
    r->number = i;
    made.push_back(r);
  }
  ASSERT_EQ(table.size(), static_cast<size_t>(kKeys));

  // A key already present gives its own record back, untouched, and adds nothing.
  const auto before = table.key_set_version();
  auto [again, inserted_again] = table.emplace_default(TaskKey("k-7"));
  EXPECT_FALSE(inserted_again);
  EXPECT_EQ(again, made[7]);
  EXPECT_EQ(again->text, "v-7");
  EXPECT_EQ(table.key_set_version(), before);

  // Erased records free their slots; new keys take them and find nothing of the old values.
  for (int i = 0; i < kKeys; i += 2) table.erase(table.find(TaskKey(fmt::format("k-{}", i))));
  for (int i = 0; i < kKeys / 2; ++i) {
    auto [r, inserted] = table.emplace_default(TaskKey(fmt::format("n-{}", i)));
    ASSERT_TRUE(inserted);
    EXPECT_TRUE(r->text.empty() && r->items.empty() && r->number == 0) << i;
    r->number = -i;
  }
  // The records kept never moved and kept their values.
  for (int i = 1; i < kKeys; i += 2) {
    auto it = table.find(TaskKey(fmt::format("k-{}", i)));
    ASSERT_NE(it, table.end());
    EXPECT_EQ(&it->second, made[static_cast<size_t>(i)]);
    EXPECT_EQ(it->second.number, i);
  }
  EXPECT_EQ(table.size(), static_cast<size_t>(kKeys));
}

}  // namespace
}  // namespace molvex::scheduler
