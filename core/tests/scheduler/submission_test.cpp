// Graph submission and scattered data: records and links made, wants recorded and answered,
// graphs that can never run failing at once, and scatter placement and refusals.
#include "fixture.hpp"
#include "core/scheduler/handlers.hpp"

namespace molvex::scheduler::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Repeated names in deps are passed on as given, so dropping duplicates is left to the handler
// under test. The run spec is a non-empty placeholder, which sets these tasks apart from scattered
// ones, whose run_spec() is empty.
TaskSpec spec(std::string_view key, std::vector<std::string> deps = {}, Priority p = {0, 0}) {
  TaskSpec s;
  s.key = TaskKey(key);
  s.run_spec = wire::SharedBytes(std::string_view("run"));
  for (auto& d : deps) s.dependencies.emplace_back(d);
  s.priority = p;
  return s;
}

// Keeps the order of the keys, so callers can check order with ElementsAre and not just
// membership.
std::vector<std::string> texts(const std::vector<TaskKey>& ks) {
  std::vector<std::string> out;
  for (const auto& k : ks) out.push_back(k.str());
  return out;
}

class Submission : public SchedulerTest {
 public:
  // Submits and returns the messages produced. The streamed text is evaluated only when the
  // expectation fails, so fatal_error() is not dereferenced while the state is healthy.
  Outboxes submit(std::vector<TaskSpec> specs, std::vector<TaskKey> wanted, std::string_view client = "c1") {
    Outboxes out = handle_update_graph(*st, TaskKey(client), std::move(specs), wanted);
    EXPECT_FALSE(st->stopped()) << *st->fatal_error();
    return out;
  }
};

TEST_F(Submission, DependenciesKeepFirstOccurrenceAndLinkInASecondPass) {
  std::vector<std::string> twenty;
  // i % 7 over 20 entries names x-0 to x-5 three times and x-6 twice, so seven distinct
  // dependencies must remain.
  for (int i = 0; i < 20; ++i) twenty.push_back(fmt::format("x-{}", i % 7));
  // The dependent comes before its dependencies in the list.
  std::vector<TaskSpec> specs = {spec("t", {"a", "b", "a", "c", "b"}), spec("u", twenty), spec("a"), spec("b"),
                                 spec("c")};
  for (int i = 0; i < 7; ++i) specs.push_back(spec(fmt::format("x-{}", i)));
  submit(std::move(specs), {});
  EXPECT_THAT(texts(*task("t").dependencies), ElementsAre("a", "b", "c"));
  EXPECT_THAT(texts(*task("u").dependencies), ElementsAre("x-0", "x-1", "x-2", "x-3", "x-4", "x-5", "x-6"));
  EXPECT_TRUE(task("a").dependents.contains(TaskKey("t")));
  // Nothing was wanted, so the records exist and are linked but no task is set going.
  EXPECT_EQ(task("t").state, S::Released);
  // t, u, a, b and c plus the seven x tasks make 12; repeated dependencies add no records.
  EXPECT_EQ(st->model().n_tasks->load(), 12u);
  EXPECT_EQ(st->model().graph_submissions, 1u);
}

TEST_F(Submission, ManyDependentsFlagSetAtTheTwentiethDependent) {
  std::vector<TaskSpec> specs = {spec("root")};
  // d-0 to d-18 are 19 dependents, one short of the threshold. The twentieth comes in a later
  // submission, so links to an already existing record must count too.
  for (int i = 0; i < 19; ++i) specs.push_back(spec(fmt::format("d-{}", i), {"root"}));
  submit(std::move(specs), {});
  EXPECT_FALSE(task("root").many_dependents);
  submit({spec("d-19", {"root"})}, {});
  EXPECT_TRUE(task("root").many_dependents);
}

TEST_F(Submission, PrefixEdgesCountedOncePerLinkAndNotWithinAPrefix) {
  // x-1 to y-1 crosses prefixes and counts once under x. x-2 also depends on x-1, but both have
  // prefix x, so that link adds no entry and the map keeps size 1.
  submit({spec("x-1"), spec("y-1", {"x-1"}), spec("x-2", {"x-1"})}, {});
  const PrefixState& x = st->model().prefixes[st->model().prefix_ids.find(std::string_view("x"))->second];
  ASSERT_EQ(x.dependents.size(), 1u);
  EXPECT_EQ(x.dependents.find(std::string_view("y"))->second, 1u);
  // The same pair again: the record exists, nothing is linked twice.
  submit({spec("y-1", {"x-1"})}, {});
  EXPECT_EQ(x.dependents.find(std::string_view("y"))->second, 1u);
}

TEST_F(Submission, WantedKeysAnsweredByStateAfterTheTransitionsMessages) {
  add_worker("w1");
  // Client c0 wants m and e so that they run and settle before c1 asks. x is wanted by nobody and
  // is forced to Erred below, which gives a failure with no text to report.
  submit({spec("m"), spec("e"), spec("x")}, keys({"m", "e"}), "c0");
  handle_tasks_finished(*st, TaskKey("w1"), {TaskFinishedSpec{TaskKey("m"), 8, {}, 0, {}, {}}});
  handle_task_erred(*st, TaskKey("e"), TaskKey("w1"), wire::SharedBytes(std::string_view("boom")), "tb");
  run({{"x", S::Erred}});  // erred with no exception stored
  ASSERT_EQ(task("m").state, S::Memory);
  ASSERT_EQ(task("e").state, S::Erred);

  // "bad" fails inside the transitions: its message comes first.
  // A wanted key that names no task is answered with an error rather than remembered: its
  // future would wait for ever.
  Outboxes out = submit({spec("n"), spec("bad", {"ghost"})}, keys({"bad", "n", "m", "e", "x", "unknown"}), "c1");
  // After bad, the answers follow the order of the wanted list: m, e, x, unknown. x has an empty
  // text after its key. n is missing here because it has just been sent to w1, and its answer
  // comes once it settles.
  EXPECT_THAT(lines(out.clients), ElementsAre("c1: TaskErred bad Task bad depends on ghost, which was never submitted",
                                              "c1: KeyInMemory m", "c1: TaskErred e boom", "c1: TaskErred x ",
                                              "c1: TaskErred unknown Task unknown is not known to the scheduler"));
  EXPECT_THAT(lines(out.workers), ElementsAre("w1: ComputeTask n"));
  EXPECT_FALSE(st->model().clients.find(TaskKey("c1"))->second.wants_what.contains(TaskKey("unknown")));
  EXPECT_TRUE(task("m").who_wants.contains(TaskKey("c1")));
}

TEST_F(Submission, ResubmittingAKeyKeepsItsGraphFieldsAndLinks) {
  add_worker("w1");
  submit({spec("a"), spec("b"), spec("t", {"a"})}, keys({"t"}));
  ASSERT_EQ(task("a").state, S::Processing);
  // t again, now naming b: the existing record keeps its dependency on a.
  submit({spec("t", {"b"}, {9, 9})}, keys({"t"}));
  EXPECT_THAT(texts(*task("t").dependencies), ElementsAre("a"));
  EXPECT_FALSE(task("b").dependents.contains(TaskKey("t")));
  EXPECT_EQ(task("t").priority(), (Priority{0, 0}));
  EXPECT_EQ(st->model().n_tasks->load(), 3u);
  EXPECT_FALSE(try_validate_state(*st));
}

TEST_F(Submission, KnownClientKeepsItsWantsOnRegistration) {
  submit({spec("a")}, keys({"a"}));
  // Registering a client again must find the existing record. A fresh one would have an empty
  // wants_what while the task still listed c1 as wanting it.
  st->add_client(TaskKey("c1"));
  EXPECT_TRUE(st->model().clients.find(TaskKey("c1"))->second.wants_what.contains(TaskKey("a")));
  // So its leaving still releases the task.
  handle_client_releases_keys(*st, TaskKey("c1"), keys({"a"}));
  EXPECT_FALSE(has_task("a"));
}

// Each case gives a graph, the keys the client wants, the keys that must remain as Erred, and the
// text that all of those carry. A dependent such as b carries the text of the task that failed
// first, here a, and not one about itself.
TEST_F(Submission, GraphsThatCanNeverRunFailAtOnce) {
  struct Case {
    const char* name;
    std::vector<TaskSpec> specs;
    std::vector<std::string> wanted;
    std::vector<std::string> erred;  // with the failure text of their first entry
    const char* text;
  };
  const std::vector<Case> cases = {
      {"missing", {spec("a", {"ghost"}), spec("b", {"a"}), spec("ok")}, {"b", "ok"}, {"a", "b"},
       "Task a depends on ghost, which was never submitted"},
      {"self", {spec("s", {"s"}), spec("t", {"s"})}, {"t"}, {"s", "t"}, "Task s depends on itself"},
      // p and r fail too, and go at once: once the cycle's links are gone nothing refers to them.
      {"cycle", {spec("p", {"r"}), spec("q", {"p"}), spec("r", {"q"}), spec("top", {"q"})}, {"top"},
       {"q", "top"}, "Task q is part of a dependency cycle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    add_worker("w1");
    std::vector<TaskKey> wanted;
    for (auto& w : c.wanted) wanted.emplace_back(w);
    Outboxes out = submit(c.specs, wanted);
    // The missing case also keeps ok, which can run: 2 + 1 = 3 records. The self and cycle cases
    // leave just their two erred records.
    EXPECT_EQ(st->model().tasks.size(), c.erred.size() + (std::string(c.name) == "missing" ? 1 : 0));
    for (const auto& k : c.erred) {
      EXPECT_EQ(task(k).state, S::Erred) << k;
      ASSERT_TRUE(task(k).exception());
      EXPECT_THAT(std::string(task(k).exception()->view()), ::testing::HasSubstr(c.text));
    }
    // Every wanted task that failed is reported to the client, once.
    const auto said = lines(out.clients);
    for (const auto& k : c.wanted)
      if (std::find(c.erred.begin(), c.erred.end(), k) != c.erred.end()) {
        // The space after the key keeps one key from matching a longer key that starts with it.
        // Wanted keys that did not fail, such as ok, are skipped by the condition above.
        EXPECT_EQ(std::count_if(said.begin(), said.end(),
                                [&](const std::string& l) { return l.rfind("c1: TaskErred " + k + " ", 0) == 0; }),
                  1)
            << k;
      }
    // Releasing every want leaves nothing behind.
    handle_client_releases_keys(*st, TaskKey("c1"), wanted);
    // In the missing case a was not wanted itself and stayed for b's sake, so releasing b must
    // take a with it.
    EXPECT_EQ(st->model().tasks.size(), 0u);
    EXPECT_FALSE(try_validate_state(*st));
  }
}

// Workers are added and targets listed with w2 first, yet placement goes by address: s-0 to w1,
// s-1 to w2, then round again with s-2 to w1.
TEST_F(Submission, ScatterRoundRobinsOverTargetsInAddressOrder) {
  add_worker("w2");
  add_worker("w1");
  std::vector<ScatterDataSpec> data(3);
  for (int i = 0; i < 3; ++i) {
    data[i].key = TaskKey(fmt::format("s-{}", i));
    data[i].nbytes = 10 + i;
  }
  Outboxes out = handle_scatter_data(*st, TaskKey("c1"), data,
                                     std::vector<WorkerAddress>{TaskKey("w2"), TaskKey("w1")});
  ASSERT_FALSE(st->stopped());
  std::vector<std::string> got;
  for (const auto& [w, msgs] : out.workers)
    for (const auto& m : msgs) {
      const auto& rd = std::get<worker_msg::ReceiveData>(m.variant());
      ASSERT_EQ(rd.keys.size(), 1u);
      // The data comes from the client, so the sender is named by the client's key with a prefix
      // and not by a worker address.
      EXPECT_EQ(rd.from_worker, "client:c1");
      got.push_back(w.str() + " " + std::get<0>(rd.keys[0]).str());
    }
  EXPECT_THAT(got, UnorderedElementsAre("w1 s-0", "w1 s-2", "w2 s-1"));
  // A scattered key counts as processing on its receiving worker, though there is nothing to
  // compute and so no run spec.
  EXPECT_EQ(task("s-1").state, S::Processing);
  EXPECT_EQ(*task("s-1").processing_on, "w2");
  EXPECT_FALSE(task("s-1").run_spec());
  EXPECT_TRUE(worker("w2").processing.contains(TaskKey("s-1")));
  EXPECT_FALSE(try_validate_state(*st));
}

TEST_F(Submission, ScatterRefusalsErrEveryItem) {
  struct Case {
    std::vector<std::string> keys;
    std::optional<std::vector<std::string>> targets;
    bool with_worker;
    std::string text;
  };
  // Duplicates are listed once per extra occurrence, in input order: a, a, b, b, a gives a, b, a.
  // One bad key or target refuses the whole scatter, so x fails along with old. An empty target
  // list is answered like having no workers, even with w1 registered.
  const Case cases[] = {
      {{"a", "a", "b", "b", "a"}, std::nullopt, true, R"(Cannot scatter duplicate keys: ["a", "b", "a"])"},
      {{"x", "old"}, std::nullopt, true, R"(Cannot scatter to existing keys: ["old"])"},
      {{"x"}, std::vector<std::string>{"w1", "nope", "q\""}, true, R"(Unknown scatter workers: ["nope", "q\""])"},
      {{"x"}, std::nullopt, false, "No workers available for scatter"},
      {{"x"}, std::vector<std::string>{}, true, "No workers available for scatter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    make();
    if (c.with_worker) add_worker("w1");
    // Gives the existing-key case its clash. It is also the one task that may remain after a
    // refusal, hence the size of 1 below.
    add_task("old");
    std::vector<ScatterDataSpec> data;
    for (auto& k : c.keys) data.push_back(ScatterDataSpec{TaskKey(k), {}, 1});
    std::optional<std::vector<WorkerAddress>> targets;
    if (c.targets) {
      targets.emplace();
      for (auto& t : *c.targets) targets->emplace_back(t);
    }
    LogCapture log;
    Outboxes out = handle_scatter_data(*st, TaskKey("c1"), data, targets);
    EXPECT_TRUE(out.workers.empty());
    std::vector<std::string> expected;
    // One error per item sent, not per distinct key: the first case expects five messages, three
    // of them for a.
    for (auto& k : c.keys) expected.push_back("c1: TaskErred " + k + " " + c.text);
    EXPECT_EQ(lines(out.clients), expected);
    EXPECT_EQ(st->model().tasks.size(), 1u);
    // A refused scatter still registers its client, unlike the empty scatter at the end.
    EXPECT_TRUE(st->model().clients.contains(TaskKey("c1")));
    if (c.text == "No workers available for scatter") {
      EXPECT_EQ(log.count("scatter from c1 dropped because no target workers are registered"), 1u);
    }
  }
  // An empty scatter does nothing at all.
  make();
  // c9 is a name not used before, so finding it among the clients would show that the empty call
  // had registered it.
  Outboxes out = handle_scatter_data(*st, TaskKey("c9"), {}, std::nullopt);
  EXPECT_TRUE(out.clients.empty());
  EXPECT_FALSE(st->model().clients.contains(TaskKey("c9")));
}

}  // namespace
}  // namespace molvex::scheduler::testing
