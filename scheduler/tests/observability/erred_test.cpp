#include <gtest/gtest.h>

#include "observability/erred.hpp"
#include "state_fixture.hpp"

namespace molvex::observability {
namespace {

using namespace testing;
using T = SchedulerTaskState;
namespace ev = scheduler::ev;

TEST(ErredReport, Signatures) {
  struct Case {
    std::string_view text, sig;
  };
  for (auto c : {Case{"Traceback\n  line\nValueError: x\n", "ValueError: x"}, Case{"a\r\nKeyError: 'k'  \r\n\n  \n", "KeyError: 'k'"},
                 Case{"only", "only"}, Case{"", "<no message>"}, Case{" \n\t\n", "<no message>"}})
    EXPECT_EQ(error_signature(c.text), c.sig) << c.text;
}

TEST(ErredReport, EmptyGolden) {
  SchedulerState st;
  add_task(st, "ok-1", T::Memory);
  EXPECT_EQ(json_of(*compute_erred(st, 50)),
            R"({"timestamp_ms":0,"total":0,"returned":0,"tasks":[],"n_groups":0,"groups":[],"n_secondary":0})");
}

TEST(ErredReport, RowsGroupsAndSamples) {
  SchedulerState st;
  auto fail = [&](const char* key, const char* text) -> scheduler::TaskState& {
    auto& t = add_task(st, key, T::Erred);
    if (text) t.set_exception(wire::SharedBytes(std::string_view(text)));
    return t;
  };
  fail("f-1", "tb\nValueError: bad\n");
  fail("f-2", "other tb\nValueError: bad");
  fail("g-1", "tb\nValueError: bad\n");
  fail("h-1", "KeyError: 'q'\n");
  fail("dep-1", nullptr);  // failed because an input failed: no text of its own
  add_task(st, "w-1", T::Waiting, 0, {"h-1"});
  add_task(st, "m-1", T::Memory, 0, {"h-1"});
  st.tasks.find(std::string_view("h-1"))->second.dependents.insert(TaskKey("gone"));
  st.append_event(ev::TaskErred{TaskKey("f-2"), WorkerAddress("wA")});
  st.append_event(ev::TaskErred{TaskKey("h-1"), WorkerAddress("wA")});
  st.append_event(ev::TaskErred{TaskKey("h-1"), WorkerAddress("wB")});

  auto r = compute_erred(st, 50);
  EXPECT_EQ(r->total, 5u);
  EXPECT_EQ(r->n_secondary, 1u);
  ASSERT_EQ(r->n_groups, 2u);
  const auto& bad = r->groups[0];
  EXPECT_EQ(bad.signature, "ValueError: bad");
  EXPECT_EQ(bad.count, 3u);
  EXPECT_EQ(bad.n_root, 1u);
  // The first task with a recorded worker is the sample, whatever the table order.
  EXPECT_EQ(bad.sample_key, "f-2");
  EXPECT_EQ(bad.sample_worker, "wA");
  EXPECT_EQ(bad.traceback, "other tb\nValueError: bad");
  EXPECT_EQ(bad.prefixes, (std::vector<std::pair<std::string, uint64_t>>{{"f", 2}, {"g", 1}}));

  ASSERT_FALSE(r->tasks.empty());
  EXPECT_EQ(r->tasks[0].key, "h-1");  // the most blocking first
  EXPECT_EQ(r->tasks[0].n_dependents, 3u);
  EXPECT_EQ(r->tasks[0].n_dependents_blocked, 1u);
  std::string json = json_of(*r);
  EXPECT_NE(json.find(R"({"key":"h-1","worker":"wB","n_dependents":3,"n_dependents_blocked":1,"exception_text":"KeyError: 'q'\n"})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"({"key":"dep-1","n_dependents":0,"n_dependents_blocked":0})"), std::string::npos);
  EXPECT_NE(json.find(R"({"signature":"KeyError: 'q'","count":1,"n_root":1,"prefixes":[{"name":"h","count":1}],)"
                      R"("sample_key":"h-1","sample_worker":"wB","traceback":"KeyError: 'q'\n"})"),
            std::string::npos);

  auto two = compute_erred(st, 2);
  EXPECT_EQ(two->tasks.size(), 2u);
  EXPECT_EQ(two->total, 5u);
  EXPECT_EQ(two->n_groups, 2u);
}

TEST(ErredReport, AtMostTwentyGroupsShown) {
  SchedulerState st;
  for (int i = 0; i < 25; ++i)
    add_task(st, "e-" + std::to_string(i), T::Erred).set_exception(wire::SharedBytes(std::string_view("E" + std::to_string(i))));
  auto r = compute_erred(st, 0);
  EXPECT_EQ(r->n_groups, 25u);
  EXPECT_EQ(r->groups.size(), 20u);
  EXPECT_TRUE(r->tasks.empty());
}

}  // namespace
}  // namespace molvex::observability
