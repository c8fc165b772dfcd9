/*
 * Checks the detail report of one task: its own row, what it waits on, and the trees of tasks
 * downstream and upstream of it. The tests build a SchedulerState by hand with add_task, append
 * events where the worker column matters, then call compute_task_detail and compare rows or JSON
 * text. Tree tests flatten their rows with keys_of. The last test checks the worker column on
 * random graphs against scanned_worker, a slower walk of the event log kept here as the reference.
 */
#include <gtest/gtest.h>

#include <random>

#include "scheduler/observability/task_detail.hpp"
#include "core/scheduler/test_access.hpp"
#include "state_fixture.hpp"

namespace molvex::observability {
namespace {

using namespace testing;
using T = SchedulerTaskState;
namespace ev = scheduler::ev;

// Packs each row into key@depth<parent, with "-" where there is no parent, so one vector
// comparison checks order, depth and parent together: e3@1<d9 is e3 at depth 1, reached through
// d9.
std::vector<std::string> keys_of(const std::vector<TaskTreeRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.task.key + "@" + std::to_string(r.depth) + "<" + r.parent_key.value_or("-"));
  return out;
}

// An unknown key must differ from a task with nothing to show: the function returns null, and the
// route answers 404 with an empty body.
TEST(TaskDetail, UnknownKeyIsAbsent) {
  SchedulerState st;
  EXPECT_EQ(compute_task_detail(st, "nope"), nullptr);
  ApiFixture f;
  auto a = f.get("/task/nope");
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.body, "");
}

// The whole text is compared, so key order and the form of the defaults are fixed too: no worker
// is null, no measured duration is -1.0, and a task without a failure has no exception_text key at
// all.
TEST(TaskDetail, LoneTaskGolden) {
  SchedulerState st;
  add_task(st, "solo-1", T::Released, 12);
  EXPECT_EQ(json_of(*compute_task_detail(st, "solo-1")),
            R"({"timestamp_ms":0,"task":{"key":"solo-1","prefix":"solo","state":"Released","nbytes":12,"worker":null,)"
            R"("n_dependencies":0,"n_dependents":0,"duration_avg":-1.0},"waiting_on":[],"dependents_tree":[],"dependency_tree":[]})");
}

// A task that raised in its worker: the record holds the exception pickled for the client
// (`ZeroDivisionError("division by zero")`, protocol 5) and the worker's traceback; the
// detail shows the text, and its waiting dependent shows what it waits on.
TEST(TaskDetail, FailedTaskGoldenShowsTheWorkersText) {
  using namespace std::literals;
  SchedulerState st;
  auto& failed = add_task(st, "div-1", T::Erred, 0);
  // The literal is split in places because a hex escape takes in every hex digit after it, and
  // would swallow the 9, the b of builtins or the d of division. The sv suffix keeps the zero
  // bytes, where a plain C string would end at the first one.
  failed.set_exception(wire::SharedBytes(
      "\x80\x05\x95" "9\x00\x00\x00\x00\x00\x00\x00\x8c\x08" "builtins\x94\x8c\x11ZeroDivisionError\x94\x93\x94\x8c\x10"
      "division by zero\x94\x85\x94R\x94."sv));
  failed.set_traceback(Shared<std::string>(std::string(
      "Traceback (most recent call last):\n  File \"job.py\", line 3, in div\n    return x / 0\n"
      "ZeroDivisionError: division by zero\n")));
  add_task(st, "sum-1", T::Waiting, 0, {"div-1"});
  // The expected text has n_dependents 1 for div-1, so this link back to sum-1 has to count
  // exactly once.
  writable_model(st).tasks.find(std::string_view("div-1"))->second.dependents.insert(TaskKey("sum-1"));
  EXPECT_EQ(json_of(*compute_task_detail(st, "div-1")),
            R"({"timestamp_ms":0,"task":{"key":"div-1","prefix":"div","state":"Erred","nbytes":0,"worker":null,)"
            R"("n_dependencies":0,"n_dependents":1,"duration_avg":-1.0,)"
            R"("exception_text":"Traceback (most recent call last):\n  File \"job.py\", line 3, in div\n    return x / 0\n)"
            R"(ZeroDivisionError: division by zero\n"},"waiting_on":[],)"
            R"("dependents_tree":[{"task":{"key":"sum-1","prefix":"sum","state":"Waiting","nbytes":0,"worker":null,)"
            R"("n_dependencies":1,"n_dependents":0,"duration_avg":-1.0},"depth":0,"parent_key":null,"has_more_deps":false}],)"
            R"("dependency_tree":[]})");
}

// root <- ten dependents d0..d9 of sizes 0..9; d9 has 5 dependents, and d8 reaches "shared"
// as d9 does (a diamond).
TEST(TaskDetail, DependentsTreeFansOutThreeLargest) {
  SchedulerState st;
  add_task(st, "root", T::Memory);
  for (int i = 0; i < 10; ++i) add_task(st, "d" + std::to_string(i), T::Waiting, i, {"root"});
  add_task(st, "shared", T::Waiting, 1, {"d9", "d8"});
  // With sizes 100 to 103 these outrank shared, whose size is 1, so the three places under d9 go
  // to e3, e2 and e1. That leaves shared to be reached through d8, which has no other dependent.
  for (int i = 0; i < 4; ++i) add_task(st, "e" + std::to_string(i), T::Waiting, 100 + i, {"d9"});
  auto r = compute_task_detail(st, "root");
  ASSERT_NE(r, nullptr);
  // Rows come level by level: the three largest dependents of root, then the children of d9, then
  // those of d8.
  EXPECT_EQ(keys_of(r->dependents_tree),
            (std::vector<std::string>{"d9@0<-", "d8@0<-", "d7@0<-", "e3@1<d9", "e2@1<d9", "e1@1<d9", "shared@1<d8"}));
  EXPECT_TRUE(r->dependents_tree[0].has_more_deps);   // five dependents
  EXPECT_FALSE(r->dependents_tree[1].has_more_deps);  // one
  EXPECT_TRUE(r->dependency_tree.empty());

  // Upstream from "shared": its two inputs, then root once (reached first under d9).
  auto up = compute_task_detail(st, "shared");
  EXPECT_EQ(keys_of(up->dependency_tree), (std::vector<std::string>{"d9@0<-", "d8@0<-", "root@1<d9"}));
  // Upstream the node counts its inputs: root has ten dependents but no inputs.
  EXPECT_FALSE(up->dependency_tree[2].has_more_deps);

  std::string json = json_of(*up);
  EXPECT_NE(json.find(R"("depth":0,"parent_key":null,"has_more_deps":false})"), std::string::npos) << json;
}

TEST(TaskDetail, TreesAndWaitingOnStopAtTwenty) {
  SchedulerState st;
  // A chain of 30 and a waiting-on set of 25 (keys unknown to the table still give rows).
  add_task(st, "c0", T::Memory);
  // Upstream from c29 the rows run from c28 at depth 0 to c9 at depth 19, where the cap of twenty
  // rows ends the walk with nine links still to go.
  for (int i = 1; i < 30; ++i) add_task(st, "c" + std::to_string(i), T::Waiting, 0, {"c" + std::to_string(i - 1)});
  auto& last = (*writable_model(st).tasks.find(std::string_view("c29"))).second;
  for (int i = 0; i < 25; ++i) last.waiting_on.insert(TaskKey("u" + std::to_string(i)));
  auto r = compute_task_detail(st, "c29");
  EXPECT_EQ(r->dependency_tree.size(), 20u);
  EXPECT_EQ(r->dependency_tree.back().depth, 19u);
  // An ASSERT, because the next line indexes the first element.
  ASSERT_EQ(r->waiting_on.size(), 20u);
  EXPECT_EQ(r->waiting_on[0].state, "Unknown");
}

// The event-log fallback: newest placed / task_completed / task_erred of the key wins, other
// kinds are passed over, and a row with a holder never looks.
TEST(TaskDetail, WorkerFromNewestFittingEvent) {
  SchedulerState st;
  add_task(st, "t-1", T::Released);
  add_task(st, "held-1", T::Memory).who_has.insert(WorkerAddress("holder"));
  add_task(st, "top", T::Waiting, 0, {"t-1", "held-1"});
  // Append order is age. The completion is newer than the placement and so names the worker; the
  // DataFreed after it is newer still but of a kind that does not count.
  st.append_event(ev::Placed{TaskKey("t-1"), WorkerAddress("old"), scheduler::NoDeps{}});
  st.append_event(ev::TaskCompleted{TaskKey("t-1"), WorkerAddress("newer"), 1, 1});
  st.append_event(ev::DataFreed{TaskKey("t-1"), WorkerAddress("not-this")});
  st.append_event(ev::TaskErred{TaskKey("held-1"), WorkerAddress("not-this")});
  auto r = compute_task_detail(st, "top");
  ASSERT_EQ(r->dependency_tree.size(), 2u);
  for (const auto& row : r->dependency_tree) {
    if (row.task.key == "t-1") {
      EXPECT_EQ(row.task.worker, "newer");
    } else {
      EXPECT_EQ(row.task.worker, "holder");
    }
  }
  EXPECT_EQ(r->task.worker, std::nullopt);  // no event of its own
}

// The per-row walk as first described: newest to oldest, first fitting event.
std::optional<std::string> scanned_worker(const SchedulerState& st, const std::string& key) {
  // The index is unsigned, so test and decrement are one step: the body sees size - 1 down to 0,
  // and an empty log skips it.
  for (size_t i = st.model().event_log.size(); i-- > 0;) {
    const auto& kind = st.model().event_log[i].kind;
    // An event can involve the key and still match none of the three kinds below; the walk then
    // goes on to older events.
    if (!scheduler::involves_key(kind, key)) continue;
    if (const auto* p = std::get_if<ev::Placed>(&kind)) return std::string(p->worker.view());
    if (const auto* c = std::get_if<ev::TaskCompleted>(&kind)) return std::string(c->worker.view());
    if (const auto* e = std::get_if<ev::TaskErred>(&kind)) return std::string(e->worker.view());
  }
  return std::nullopt;
}

TEST(TaskDetail, OneWalkAgreesWithPerRowScans) {
  for (unsigned seed = 0; seed < 20; ++seed) {
    std::mt19937 rng(seed);
    // The log keeps 40 events and 100 are appended below, so the oldest 60 drop out and both walks
    // must cope with tasks whose fitting event is gone.
    SchedulerState st(scheduler::SchedulerClock::system(), 40);
    const int n = 30;
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> deps;
      // Inputs come from lower numbers only, so the graph has no cycles and each input is in the
      // table before its dependent is added.
      for (int j = 0; j < i; ++j)
        if (rng() % 6 == 0) deps.push_back("t" + std::to_string(j));
      auto& t = add_task(st, "t" + std::to_string(i), static_cast<T>(rng() % 7), rng() % 5, deps);
      // About a third of the tasks get a holder, so workers come from the record as well as from
      // the log.
      if (rng() % 3 == 0) t.who_has.insert(WorkerAddress("h" + std::to_string(i)));
      for (auto& d : deps)
        if (rng() % 2) t.waiting_on.insert(TaskKey(d));
    }
    for (int e = 0; e < 100; ++e) {
      TaskKey k("t" + std::to_string(rng() % n));
      WorkerAddress w("w" + std::to_string(rng() % 5));
      switch (rng() % 5) {
        case 0: st.append_event(ev::Placed{k, w, scheduler::NoDeps{}}); break;
        case 1: st.append_event(ev::TaskCompleted{k, w, 1, 1}); break;
        case 2: st.append_event(ev::TaskErred{k, w}); break;
        case 3: st.append_event(ev::DataFreed{k, w}); break;
        // This event carries k in its last field, not as its data key, and must not supply a
        // worker for k.
        default: st.append_event(ev::TransferStart{TaskKey("x"), w, w, 1, k}); break;
      }
    }
    for (int i = 0; i < n; ++i) {
      auto r = compute_task_detail(st, "t" + std::to_string(i));
      // These pointers reach into r, which lives until the end of the iteration.
      std::vector<const TaskInfo*> rows{&r->task};
      for (auto& x : r->waiting_on) rows.push_back(&x);
      for (auto& x : r->dependents_tree) rows.push_back(&x.task);
      for (auto& x : r->dependency_tree) rows.push_back(&x.task);
      for (const auto* row : rows) {
        auto base = make_task_info(st, row->key);
        // A worker known from the task record wins. The log is consulted only when the record
        // gives none and the task is in the table.
        auto want = base.worker || base.state == "Unknown" ? base.worker : scanned_worker(st, row->key);
        ASSERT_EQ(row->worker, want) << "seed " << seed << " task t" << i << " row " << row->key;
      }
    }
  }
}

}  // namespace
}  // namespace molvex::observability
