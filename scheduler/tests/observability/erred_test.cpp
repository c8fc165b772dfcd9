/*
 * Checks how tasks in the Erred state become a report of rows and groups. The tests fill a
 * scheduler state by hand, call compute_erred with a row limit, and compare the result's fields or
 * its JSON text. Two sources feed the report: the task's record, which holds the exception and the
 * traceback, and the event log, whose TaskErred events name the worker. A task can have either one
 * without the other, and several tests depend on that difference.
 */
#include <gtest/gtest.h>

#include "scheduler/observability/erred.hpp"
#include "core/scheduler/test_access.hpp"
#include "state_fixture.hpp"

namespace molvex::observability {
namespace {

using namespace testing;
using namespace std::literals;
using T = SchedulerTaskState;
namespace ev = scheduler::ev;

// What a worker sends for `raise ValueError("bad input 4")` and `raise KeyError("q")` in a
// task: the exception pickled for the client (protocol 5; the bytes hold line feeds), and
// the traceback text.
constexpr std::string_view kPickledBadInput4 =
    "\x80\x05\x95\x2d\x00\x00\x00\x00\x00\x00\x00\x8c\x08builtins\x94\x8c\x0aValueError\x94\x93\x94\x8c\x0b"
    "bad input 4\x94\x85\x94\x52\x94\x2e"sv;
// The sv suffix takes the length from the literal, so the view runs on past the zero bytes inside
// it. A view made from a plain character pointer would end at the first zero.
constexpr std::string_view kPickledKeyErrorQ =
    "\x80\x05\x95\x21\x00\x00\x00\x00\x00\x00\x00\x8c\x08builtins\x94\x8c\x08KeyError\x94\x93\x94\x8c\x01q"
    "\x94\x85\x94\x52\x94\x2e"sv;
// Plain text without a zero byte, so it needs no sv suffix. The last line is the expected group
// signature, and the line feed after it must not count as a line of its own.
constexpr std::string_view kBadInput4Traceback =
    "Traceback (most recent call last):\n"
    "  File \"/home/u/job.py\", line 7, in parse\n"
    "    raise ValueError(f\"bad input {x}\")\n"
    "ValueError: bad input 4\n";
constexpr std::string_view kKeyErrorTraceback =
    "Traceback (most recent call last):\n"
    "  File \"/home/u/job.py\", line 12, in load\n"
    "    return table[name]\n"
    "           ~~~~~^^^^^^\n"
    "KeyError: 'q'\n";

// Writes only the record: no TaskErred event is appended, so the task has no worker until a test
// appends one. The returned reference is the record add_task made in st, so it must not be used
// once st is gone.
scheduler::TaskState& fail_with(SchedulerState& st, const std::string& key, std::string_view pickled,
                                std::string_view traceback) {
  auto& t = add_task(st, key, T::Erred);
  t.set_exception(wire::SharedBytes(pickled));
  t.set_traceback(Shared<std::string>(std::string(traceback)));
  return t;
}

// The signature is the last line that holds more than white space, with the blanks and carriage
// return at its end cut off. In the second case the lines "  " and "" are passed over, and
// "KeyError: 'k'  \r" becomes "KeyError: 'k'". Text with no such line, empty or all blank, gives
// the fixed "<no message>".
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
  // A task that is not in the Erred state must leave every count at 0. With an empty table the
  // golden would not show that other states are filtered out.
  add_task(st, "ok-1", T::Memory);
  EXPECT_EQ(json_of(*compute_erred(st, 50)),
            R"({"timestamp_ms":0,"total":0,"returned":0,"tasks":[],"n_groups":0,"groups":[],"n_secondary":0})");
}

TEST(ErredReport, RowsGroupsAndSamples) {
  SchedulerState st;
  auto fail = [&](const char* key, const char* text) -> scheduler::TaskState& {
    // A null text leaves both the exception and the traceback unset, so the task lands in
    // n_secondary and in no group.
    if (!text) return add_task(st, key, T::Erred);
    return fail_with(st, key, kPickledKeyErrorQ, text);
  };
  fail("f-1", "tb\nValueError: bad\n");
  // Differs from f-1 in its first line and has no final line feed, yet has the same last line.
  // Grouping goes by signature and not by whole text, so f-1, f-2 and g-1 form one group of 3.
  fail("f-2", "other tb\nValueError: bad");
  fail("g-1", "tb\nValueError: bad\n");
  fail("h-1", "KeyError: 'q'\n");
  fail("dep-1", nullptr);  // failed because an input failed: no text of its own
  add_task(st, "w-1", T::Waiting, 0, {"h-1"});
  add_task(st, "m-1", T::Memory, 0, {"h-1"});
  // Adds a dependent that has no record in the table. It still counts in n_dependents but cannot
  // count as blocked, and the lookup has to cope with the missing key.
  writable_model(st).tasks.find(std::string_view("h-1"))->second.dependents.insert(TaskKey("gone"));
  st.append_event(ev::TaskErred{TaskKey("f-2"), WorkerAddress("wA")});
  st.append_event(ev::TaskErred{TaskKey("h-1"), WorkerAddress("wA")});
  // The second event for h-1 names another worker. The later one wins, so the row and the group
  // sample below show wB.
  st.append_event(ev::TaskErred{TaskKey("h-1"), WorkerAddress("wB")});

  auto r = compute_erred(st, 50);
  EXPECT_EQ(r->total, 5u);
  EXPECT_EQ(r->n_secondary, 1u);
  ASSERT_EQ(r->n_groups, 2u);
  const auto& bad = r->groups[0];
  EXPECT_EQ(bad.signature, "ValueError: bad");
  EXPECT_EQ(bad.count, 3u);
  // Of the three members only f-2 has a TaskErred event, so n_root is 1 while count is 3. Two
  // events for the same task, as with h-1, still add just 1.
  EXPECT_EQ(bad.n_root, 1u);
  // The first task with a recorded worker is the sample, whatever the table order.
  EXPECT_EQ(bad.sample_key, "f-2");
  EXPECT_EQ(bad.sample_worker, "wA");
  EXPECT_EQ(bad.traceback, "other tb\nValueError: bad");
  EXPECT_EQ(bad.prefixes, (std::vector<std::pair<std::string, uint64_t>>{{"f", 2}, {"g", 1}}));

  ASSERT_FALSE(r->tasks.empty());
  EXPECT_EQ(r->tasks[0].key, "h-1");  // the most blocking first
  // The three are w-1, m-1 and the unknown "gone". Only w-1 is still waiting for its input, which
  // makes n_dependents_blocked 1.
  EXPECT_EQ(r->tasks[0].n_dependents, 3u);
  EXPECT_EQ(r->tasks[0].n_dependents_blocked, 1u);
  std::string json = json_of(*r);
  EXPECT_NE(json.find(R"({"key":"h-1","worker":"wB","n_dependents":3,"n_dependents_blocked":1,"exception_text":"KeyError: 'q'\n"})"),
            std::string::npos)
      << json;
  // Fields without a value are left out of the row and not written as null: dep-1 has neither
  // worker nor exception_text.
  EXPECT_NE(json.find(R"({"key":"dep-1","n_dependents":0,"n_dependents_blocked":0})"), std::string::npos);
  EXPECT_NE(json.find(R"({"signature":"KeyError: 'q'","count":1,"n_root":1,"prefixes":[{"name":"h","count":1}],)"
                      R"("sample_key":"h-1","sample_worker":"wB","traceback":"KeyError: 'q'\n"})"),
            std::string::npos);

  // The limit cuts the rows alone. Totals and groups are still taken over all five tasks.
  auto two = compute_erred(st, 2);
  EXPECT_EQ(two->tasks.size(), 2u);
  EXPECT_EQ(two->total, 5u);
  EXPECT_EQ(two->n_groups, 2u);
}

TEST(ErredReport, AtMostTwentyGroupsShown) {
  SchedulerState st;
  // Each text is a single line, E0 to E24, so each task has a signature of its own and 25 groups
  // arise. n_groups reports them all although the list stops at 20.
  for (int i = 0; i < 25; ++i)
    fail_with(st, "e-" + std::to_string(i), kPickledKeyErrorQ, "E" + std::to_string(i));
  auto r = compute_erred(st, 0);
  EXPECT_EQ(r->n_groups, 25u);
  EXPECT_EQ(r->groups.size(), 20u);
  EXPECT_TRUE(r->tasks.empty());
}

// Failures as a worker reports them: rows and groups show the traceback text, never the
// pickled exception, and tasks that failed alike form one group.
TEST(ErredReport, RealFailuresShowTheWorkersText) {
  SchedulerState st;
  fail_with(st, "parse-1", kPickledBadInput4, kBadInput4Traceback);
  fail_with(st, "parse-2", kPickledBadInput4, kBadInput4Traceback);
  fail_with(st, "load-1", kPickledKeyErrorQ, kKeyErrorTraceback);
  // parse-1 gets no event, so parse-2 becomes the sample of their group even though it was added
  // second.
  st.append_event(ev::TaskErred{TaskKey("parse-2"), WorkerAddress("tcp://10.0.0.5:4100")});
  st.append_event(ev::TaskErred{TaskKey("load-1"), WorkerAddress("tcp://10.0.0.6:4100")});

  std::string json = json_of(*compute_erred(st, 50));
  EXPECT_EQ(json.find("builtins"), std::string::npos) << json;
  EXPECT_NE(json.find(R"({"key":"parse-2","worker":"tcp://10.0.0.5:4100","n_dependents":0,"n_dependents_blocked":0,)"
                      R"("exception_text":"Traceback (most recent call last):\n  File \"/home/u/job.py\", line 7, in parse\n)"
                      R"(    raise ValueError(f\"bad input {x}\")\nValueError: bad input 4\n"})"),
            std::string::npos)
      << json;
  // The match runs from n_groups to the closing brace of the report, which fixes the order of the
  // groups, the larger one first, and leaves no room for an extra field.
  EXPECT_NE(json.find(R"("n_groups":2,"groups":[{"signature":"ValueError: bad input 4","count":2,"n_root":1,)"
                      R"("prefixes":[{"name":"parse","count":2}],"sample_key":"parse-2","sample_worker":"tcp://10.0.0.5:4100",)"
                      R"("traceback":"Traceback (most recent call last):\n  File \"/home/u/job.py\", line 7, in parse\n)"
                      R"(    raise ValueError(f\"bad input {x}\")\nValueError: bad input 4\n"},)"
                      R"({"signature":"KeyError: 'q'","count":1,"n_root":1,"prefixes":[{"name":"load","count":1}],)"
                      R"("sample_key":"load-1","sample_worker":"tcp://10.0.0.6:4100","traceback":"Traceback (most recent call last):\n)"
                      R"(  File \"/home/u/job.py\", line 12, in load\n    return table[name]\n           ~~~~~^^^^^^\nKeyError: 'q'\n"}],)"
                      R"("n_secondary":0})"),
            std::string::npos)
      << json;
}

// A task whose record holds a pickled exception but no text has nothing to show: it is
// counted as secondary, and its row has no exception_text.
TEST(ErredReport, PickledBytesAloneAreNotText) {
  SchedulerState st;
  add_task(st, "x-1", T::Erred).set_exception(wire::SharedBytes(kPickledBadInput4));
  auto r = compute_erred(st, 50);
  EXPECT_EQ(r->n_secondary, 1u);
  EXPECT_EQ(r->n_groups, 0u);
  ASSERT_EQ(r->tasks.size(), 1u);
  EXPECT_FALSE(r->tasks[0].exception_text);
}

}  // namespace
}  // namespace molvex::observability
