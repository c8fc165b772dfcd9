#include "collections/lazy.hpp"

#include <gtest/gtest.h>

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
  EXPECT_TRUE(s.allocated());
  EXPECT_EQ(s.to_string(), "{\"x\"}");
  EXPECT_TRUE(s.remove(std::string_view("x")));
  EXPECT_FALSE(s.allocated());  // last element gone: storage freed
  s.insert(TaskKey("a"));
  s.insert(TaskKey("b"));
  auto taken = s.take();
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_FALSE(s.allocated());
  EXPECT_EQ(s.size(), 0u);
}

TEST(LazySetTest, TextFormEscapes) {
  LazySet<std::string> s;
  s.insert("say \"hi\"\\\n");
  EXPECT_EQ(s.to_string(), "{\"say \\\"hi\\\"\\\\\\n\"}");
}

TEST(LazyMapTest, Operations) {
  LazyMap<TaskKey, TaskKey> m;
  EXPECT_EQ(m.get(std::string_view("c")), nullptr);
  EXPECT_EQ(m.to_string(), "{}");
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

}  // namespace
}  // namespace molvex
