// Every invariant violation, produced by corrupting a consistent state, with its exact text.
#include <cmath>
#include <functional>

#include "fixture.hpp"
#include "core/scheduler/test_access.hpp"

namespace molvex::scheduler::testing {
namespace {

// The expected texts further down quote this graph literally: worker names, waiter sets, prefix
// ids, state counts and occupancy. Adding a task, reordering the additions or moving one to
// another worker can therefore change messages in cases that look unrelated.
class Validate : public SchedulerTest {
 public:
  // w1 holds m (wanted by c1); p runs on w1 with input m; w waits for p (and has m);
  // p2 runs on w2; r is Released, q Queued, e Erred, n NoWorker.
  void build() {
    // The case loop calls build() again for every entry on the same fixture object, so each build
    // has to begin from a fresh state. Damage left by one case would otherwise be reported by the
    // next.
    make();
    add_worker("w1");
    add_worker("w2");
    // The order matters. Prefix ids follow it, and the queue cases have 1 for r and 2 for q
    // written into their expected texts. Putting another key before q would shift those numbers.
    for (auto k : {"m", "r", "q", "e", "n", "p2"}) add_task(k);
    add_task("p", {"m"});
    add_task("w", {"m", "p"});
    // m has to be in memory on w1 before the transitions run, since p needs it as an input to
    // reach Processing there. It is also the only Memory task, which is why bumping the Memory
    // total by one is expected to read total=2 summed=1.
    hold("m", {"w1"}, 10);
    // This also creates the client record c1, which the client cases look up with find() and
    // dereference without checking.
    want("c1", "m");
    // No worker named gone is ever added, so w has nowhere to run and stays Waiting. The
    // restriction is needed because a task may be Processing while its input is still being
    // computed on the same worker, so w could otherwise follow p to w1.
    task("w").worker_restrictions = std::make_unique<std::vector<WorkerAddress>>(1, TaskKey("gone"));
    // p and p2 are pinned to different workers so that making p wait on p2 produces the
    // different-worker violation. It also leaves both workers busy, which the busy count of 2 and
    // the occupancy of 0.2 rely on.
    task("p2").worker_restrictions = std::make_unique<std::vector<WorkerAddress>>(1, TaskKey("w2"));
    task("p").worker_restrictions = std::make_unique<std::vector<WorkerAddress>>(1, TaskKey("w1"));
    run({{"p", S::Waiting}, {"w", S::Waiting}, {"p2", S::Waiting}, {"e", S::Erred}});
    // q and n are placed in their states directly instead of through transitions. The step
    // function is used rather than a plain assignment to the state field because the per-prefix
    // counts and the totals must keep agreeing with the tasks.
    machine_steps(*st).set_task_state(TaskKey("q"), S::Queued);
    // A Queued task must also be in the queued set and in its prefix's queue, with that queue's
    // head indexed. The state change alone would leave the baseline invalid.
    machine_steps(*st).push_queued(TaskKey("q"), Priority{});
    machine_steps(*st).set_task_state(TaskKey("n"), S::NoWorker);
    ASSERT_EQ(task("p").state, S::Processing);
    ASSERT_EQ(task("p2").state, S::Processing);
    ASSERT_EQ(task("w").state, S::Waiting);
    // The untouched state has to pass the whole check, so that a violation found later can only
    // come from the corruption applied after build().
    auto clean = try_validate_state(*st);
    // The streamed text is evaluated only when the assertion fails, so the empty optional is not
    // dereferenced on success.
    ASSERT_FALSE(clean) << clean->to_string();
  }
  // These helpers are public because the lambdas reach them through a Validate reference from
  // inside the subclass that TEST_F generates, and C++ does not allow protected access that way.
  TaskKey k(std::string_view s) { return TaskKey(s); }
  // Valid only after build(), as it reads the live task. The lambdas can call it because they run
  // later, but the expected strings are made before the first build and so spell the ids out as
  // numbers.
  uint32_t pid(std::string_view key) { return task(key).prefix_id; }
};

struct Corruption {
  const char* task;  // checked with the per-task checks; nullptr: the whole state
  // Runs after build() and edits the state in place, often bypassing the steps that keep both
  // sides of a link in agreement.
  std::function<void(Validate&)> corrupt;
  // Compared in full, including the detail lines and their order.
  std::string expected;
};

TEST_F(Validate, EachCorruptionReportsItsMessage) {
  // Only the first violation found is returned, so the texts also pin the order of the checks. The
  // first entry gives r both a waiter and a holder, yet expects just the waiters message. The task
  // checked matters too: adding m to p's waiting_on reads as a non-Processing dependency when p is
  // checked, and as a leftover in a dependent's waiting_on when m is checked.
  const std::vector<Corruption> cases = {
      // Released
      {"r", [](Validate& v) { v.task("r").waiters.insert(v.k("p")); v.task("r").who_has.insert(v.k("w1")); },
       "Released task has waiters (task: r)\n  - waiters: {\"p\"}"},
      {"r", [](Validate& v) { v.task("r").waiting_on.insert(v.k("m")); },
       "Released task has waiting_on (task: r)\n  - waiting_on: {\"m\"}"},
      {"r", [](Validate& v) { v.task("r").who_has.insert(v.k("w1")); },
       "Released task has who_has (task: r)\n  - who_has: {\"w1\"}"},
      {"r", [](Validate& v) { v.task("r").processing_on = v.k("w1"); },
       "Released task has processing_on (task: r)\n  - processing_on: Some(\"w1\")"},
      // Waiting
      {"w", [](Validate& v) { v.task("w").who_has.insert(v.k("w2")); },
       "Waiting task has who_has (task: w)\n  - who_has: {\"w2\"}"},
      {"w", [](Validate& v) { v.task("w").processing_on = v.k("w2"); },
       "Waiting task has processing_on (task: w)\n  - processing_on: Some(\"w2\")"},
      {"w", [](Validate& v) { v.task("w").waiting_on.insert(v.k("m")); },
       "Waiting task has dep both in memory and waiting_on (task: w)\n  - dep m is in memory but also in waiting_on"},
      {"w", [](Validate& v) { v.task("w").waiting_on.remove(v.k("p")); },
       "Waiting task has dep neither in memory nor waiting_on (task: w)\n  - dep p state=Processing, who_has={}"},
      {"w", [](Validate& v) { v.task("p").waiters.remove(v.k("w")); },
       "Waiting task not in dependency's waiters (task: w)\n  - dep p waiters: {}"},
      // Queued
      {"q", [](Validate& v) { v.task("q").waiting_on.insert(v.k("m")); },
       "Queued task has waiting_on (task: q)\n  - waiting_on: {\"m\"}"},
      {"q", [](Validate& v) { v.task("q").who_has.insert(v.k("w1")); },
       "Queued task has who_has (task: q)\n  - who_has: {\"w1\"}"},
      {"q", [](Validate& v) { v.task("q").processing_on = v.k("w1"); },
       "Queued task has processing_on (task: q)\n  - processing_on: Some(\"w1\")"},
      {"q", [](Validate& v) { writable_model(*v.st).queued.clear(); }, "Queued task not in queued set (task: q)"},
      {"q", [](Validate& v) { v.task("q").dependencies = SharedKeys({v.k("r")}); },
       "Queued task has dep not in memory (task: q)\n  - dep r state=Released"},
      // NoWorker
      {"n", [](Validate& v) { v.task("n").waiting_on.insert(v.k("m")); },
       "NoWorker task has waiting_on (task: n)\n  - waiting_on: {\"m\"}"},
      {"n", [](Validate& v) { v.task("n").processing_on = v.k("w1"); },
       "NoWorker task has processing_on (task: n)\n  - processing_on: Some(\"w1\")"},
      {"n", [](Validate& v) { v.task("n").who_has.insert(v.k("w1")); },
       "NoWorker task has who_has (task: n)\n  - who_has: {\"w1\"}"},
      {"n", [](Validate& v) { v.task("n").dependencies = SharedKeys({v.k("m"), v.k("e")}); },
       "NoWorker task has dep not in memory (task: n)\n  - dep e state=Erred"},
      // Processing
      {"p", [](Validate& v) { v.task("p").who_has.insert(v.k("w1")); },
       "Processing task has who_has (task: p)\n  - who_has: {\"w1\"}"},
      {"p", [](Validate& v) { v.task("p").processing_on.reset(); }, "Processing task has no processing_on (task: p)"},
      {"p", [](Validate& v) { v.task("p").processing_on = v.k("w9"); },
       "Processing task assigned to unknown worker (task: p)\n  - worker_id: w9"},
      {"p", [](Validate& v) { v.worker("w1").processing.erase(std::string_view("p")); },
       "Processing task not in worker's processing set (task: p)\n  - worker w1 processing: {}"},
      {"p", [](Validate& v) { v.task("p").waiting_on.insert(v.k("ghost")); },
       "Processing task waiting on unknown task (task: p)\n  - waiting_on contains unknown key ghost"},
      {"p", [](Validate& v) { v.task("p").waiting_on.insert(v.k("m")); },
       "Processing task waiting on non-Processing dep (task: p)\n  - waiting on m which is Memory"},
      {"p", [](Validate& v) { v.task("p").waiting_on.insert(v.k("p2")); },
       "Processing task waiting on dep on different worker (task: p)\n  - waiting on p2 which is on Some(\"w2\"), "
       "but this task is on w1"},
      {"p",
       [](Validate& v) {
         // m stays in Memory but its only holder becomes w2, while p runs on w1. Without the
         // clear, w1 would still count as a holder and p's input would be deliverable.
         v.task("m").who_has.clear();
         v.task("m").who_has.insert(v.k("w2"));
       },
       "Processing task has dep not deliverable to its worker (task: p)\n  - dep m state=Memory, who_has={\"w2\"} "
       "— not resident on w1, no transfer to it, not Processing there"},
      {"p", [](Validate& v) { v.task("m").waiters.remove(v.k("p")); },
       "Processing task not in dependency's waiters (task: p)\n  - dep m waiters: {\"w\"}"},
      {"p", [](Validate& v) { v.task("p").desires_result.insert(v.k("c1")); },
       "Processing task has client wanting result but no pending_data_request (task: p)\n  - client c1 in "
       "desires_result but not in pending_data_requests\n  - desires_result: {\"c1\"}\n  - pending_data_requests: {}"},
      // Memory
      {"m", [](Validate& v) { v.task("m").who_has.clear(); }, "Memory task has empty who_has (task: m)"},
      {"m", [](Validate& v) { v.task("m").processing_on = v.k("w1"); },
       "Memory task has processing_on (task: m)\n  - processing_on: Some(\"w1\")"},
      {"m", [](Validate& v) { v.task("m").waiting_on.insert(v.k("r")); },
       "Memory task has waiting_on (task: m)\n  - waiting_on: {\"r\"}"},
      {"m", [](Validate& v) { v.task("m").who_has.insert(v.k("w9")); },
       "Memory task has unknown worker in who_has (task: m)\n  - worker_id: w9"},
      {"m", [](Validate& v) { v.worker("w1").has_what.erase(std::string_view("m")); },
       "Memory task not in worker's has_what (task: m)\n  - worker w1 has_what: {}"},
      {"m", [](Validate& v) { v.task("p").waiting_on.insert(v.k("m")); },
       "Memory task still in dependent's waiting_on (task: m)\n  - dependent p waiting_on: {\"m\"}"},
      {"m",
       [](Validate& v) {
         // The two clients differ on purpose. pending_data_requests is not empty, but its entry is
         // for c2, so the check must match client by client: c1 has no request of its own and is
         // reported.
         v.task("m").desires_result.insert(v.k("c1"));
         v.task("m").pending_data_requests.insert(v.k("c2"), v.k("w1"));
       },
       "Memory task has client wanting result but no pending_data_request (task: m)\n  - client c1 in "
       "desires_result but not in pending_data_requests\n  - desires_result: {\"c1\"}\n  - pending_data_requests: "
       "{\"c2\": \"w1\"}"},
      // Erred
      {"e", [](Validate& v) { v.task("e").who_has.insert(v.k("w1")); },
       "Erred task has who_has (task: e)\n  - who_has: {\"w1\"}"},
      // Links, any state
      {"e", [](Validate& v) { v.task("e").waiting_on.insert(v.k("m")); },
       "waiting_on contains non-dependency (task: e)\n  - m not in dependencies []"},
      {"e", [](Validate& v) { v.task("e").waiters.insert(v.k("r")); },
       "waiters contains non-dependent (task: e)\n  - r not in dependents {}"},
      {"p", [](Validate& v) { v.task("m").dependents.remove(v.k("p")); },
       "dependency link not bidirectional (task: p)\n  - depends on m but not in its dependents"},
      {"r", [](Validate& v) { v.task("r").dependents.insert(v.k("e")); },
       "dependent link not bidirectional (task: r)\n  - e is dependent but doesn't have r in dependencies"},
      // Workers
      {nullptr, [](Validate& v) { v.worker("w2").has_what.insert(v.k("ghost")); },
       "Worker has_what contains unknown task\n  - worker w2 has unknown task ghost"},
      {nullptr, [](Validate& v) { v.worker("w2").has_what.insert(v.k("m")); },
       "Worker has_what not reflected in task who_has\n  - worker w2 has m, but task who_has: {\"w1\"}"},
      {nullptr, [](Validate& v) { v.worker("w2").processing.insert(v.k("ghost")); },
       "Worker processing contains unknown task\n  - worker w2 processing unknown task ghost"},
      {nullptr, [](Validate& v) { v.worker("w2").processing.insert(v.k("p")); },
       "Worker processing not reflected in task processing_on\n  - worker w2 processing p, but task "
       "processing_on: Some(\"w1\")"},
      {nullptr, [](Validate& v) { v.worker("w1").processing_unrunnable = 3; },
       "Worker processing_unrunnable count drifted from task scan\n  - worker w1 counter 3 but 0 processing tasks "
       "have non-empty waiting_on"},
      {nullptr, [](Validate& v) { writable_model(*v.st).busy_workers = 1; },
       "Busy worker count drifted from the workers\n  - counted 1 busy workers, 2 have tasks processing"},
      {nullptr, [](Validate& v) { writable_model(*v.st).total_occupancy = 1.5; },
       "Total occupancy drifted from the workers' occupancy\n  - total 1.5 but the 2 busy workers give 0.2"},
      // One busy worker: its own figure exactly, not within rounding.
      {nullptr,
       [](Validate& v) {
         // Takes p2 off w2 so that w1 is the only busy worker and the expected occupancy falls
         // from 0.2 to 0.1.
         machine_steps(*v.st).erase_processing(v.worker("w2"), v.k("p2"));
         // The task's side has to be undone as well. Left as Processing on w2, p2 would break the
         // rule that a processing task is in its worker's processing set, and a Released task may
         // not keep a processing_on.
         v.task("p2").processing_on.reset();
         machine_steps(*v.st).set_task_state(v.k("p2"), S::Released);
         // The smallest double above 0.1, printed as 0.10000000000000002. A comparison with any
         // tolerance would accept it, so this case fails if the exact comparison for a single
         // worker is loosened.
         writable_model(*v.st).total_occupancy = std::nextafter(0.1, 1.0);
       },
       "Total occupancy drifted from the workers' occupancy\n  - total 0.10000000000000002 but the 1 busy workers "
       "give 0.1"},
      // Clients
      {nullptr, [](Validate& v) { writable_model(*v.st).clients.find(std::string_view("c1"))->second.wants_what.insert(v.k("ghost")); },
       "Client wants_what contains unknown task\n  - client c1 wants unknown task ghost"},
      {nullptr, [](Validate& v) { writable_model(*v.st).clients.find(std::string_view("c1"))->second.wants_what.insert(v.k("r")); },
       "Client wants_what not reflected in task who_wants\n  - client c1 wants r, but task who_wants: {}"},
      // Prefixes
      {nullptr, [](Validate& v) { ++writable_model(*v.st).prefixes[v.pid("r")].state_counts[0]; },
       "prefix state_counts drifted from live task scan\n  - prefix=\"r\" state_index=0 counted=2 actual=1"},
      {nullptr, [](Validate& v) { ++writable_model(*v.st).state_totals[static_cast<size_t>(S::Memory)]; },
       "state totals drifted from the prefixes' counts\n  - state_index=5 total=2 summed=1"},
      {nullptr, [](Validate& v) { writable_model(*v.st).prefixes[v.pid("m")].dependents[v.k("p")] = 5; },
       "prefix dependents drifted from live task scan\n  - prefix=\"m\" dependent_prefix=\"p\" counted=5 actual=1"},
      {nullptr, [](Validate& v) { writable_model(*v.st).prefixes[v.pid("r")].dependents[v.k("zz")] = 2; },
       "prefix dependents drifted from live task scan\n  - prefix=\"r\" dependent_prefix=\"zz\" counted=2 actual=0"},
      // Queues
      {nullptr, [](Validate& v) { writable_model(*v.st).queued.push(v.k("w"), Priority{}); },
       "Queued set task is not in Queued state (task: w)\n  - state=Waiting"},
      {nullptr, [&](Validate& v) { writable_model(*v.st).prefix_queues[v.pid("q")].discard(v.k("q")); },
       "Queued task missing from prefix queue (task: q)\n  - prefix_id=" + std::to_string(2)},
      {nullptr, [](Validate& v) { writable_model(*v.st).prefix_queues[v.pid("r")].push(v.k("r"), Priority{}); },
       "Prefix queue task missing from queued set (task: r)\n  - prefix_id=1"},
      {nullptr,
       [](Validate& v) {
         // ghost goes into the queued set as well, because a key found only in a prefix queue is
         // reported as missing from the queued set, as the case for r shows. With both in place
         // the prefix comparison is reached, and since no task has this key the actual id prints
         // as None.
         writable_model(*v.st).queued.push(v.k("ghost"), Priority{});
         writable_model(*v.st).prefix_queues[3].push(v.k("ghost"), Priority{});
       },
       "Prefix queue task has wrong prefix (task: ghost)\n  - indexed_prefix_id=3 actual_prefix_id=None"},
      {nullptr, [](Validate& v) { writable_model(*v.st).prefix_queues[v.pid("r")].push(v.k("q"), Priority{}); },
       "Prefix queue task has wrong prefix (task: q)\n  - indexed_prefix_id=1 actual_prefix_id=Some(2)"},
      {nullptr, [](Validate& v) { writable_model(*v.st).queue_head_of[v.pid("q")] = Priority{9, 9}; },
       "Prefix queue head not indexed\n  - prefix_id=2"},
      {nullptr, [](Validate& v) { writable_model(*v.st).queue_head_of[7] = Priority{}; },
       "Queue head index out of step\n  - ordered=1 by_prefix=2"},
  };
  for (const auto& c : cases) {
    // Rebuilding per case keeps the corruptions independent, so entries can be added or reordered
    // freely.
    build();
    c.corrupt(*this);
    // A named task goes through the per-task checks alone, so the message is the one seen from
    // that task even if the same damage also breaks a rule for a neighbour or a worker.
    std::optional<ValidationError> err =
        c.task ? validate_task(*st, TaskKey(c.task), task(c.task)) : try_validate_state(*st);
    // Has to be an ASSERT, since the next line dereferences the optional. The expected text is
    // printed because the cases have no names to tell them apart.
    ASSERT_TRUE(err) << c.expected;
    EXPECT_EQ(err->to_string(), c.expected);
    if (c.task) {
      // The whole-state check finds a violation too (not necessarily this one first).
      EXPECT_TRUE(try_validate_state(*st)) << c.expected;
    }
  }
}

// Counterpart of the not-deliverable case: the input is again only on w2 while p runs on w1, but a
// pending transfer to w1 makes that legal.
TEST_F(Validate, TransferToTheWorkerMakesARemoteInputDeliverable) {
  build();
  task("m").who_has.clear();
  task("m").who_has.insert(TaskKey("w2"));
  // Both workers' has_what are moved along with who_has. The whole state is checked at the end,
  // and a one-sided move would be reported as a mismatch between worker and task.
  worker("w1").has_what.erase(std::string_view("m"));
  worker("w2").has_what.insert(TaskKey("m"));
  // Shows that p is in violation before the transfer exists, so the clean result below is due to
  // the transfer alone.
  ASSERT_TRUE(validate_task(*st, TaskKey("p"), task("p")));
  // The key pairs the input with the worker it is going to, so it must name w1, where p runs. The
  // value names w2, the worker that now holds m.
  writable_model(*st).pending_transfers.insert_or_assign(TransferKey{TaskKey("m"), TaskKey("w1")},
                                         PendingTransfer{TaskKey("p"), TaskKey("w2"), 10, 1});
  auto err = try_validate_state(*st);
  EXPECT_FALSE(err) << err->to_string();
}

// Two deviations the validator must tolerate, applied together to one state.
TEST_F(Validate, ForgottenSlotAndDependencyWithoutRecordAreNotViolations) {
  build();
  // Counts in the Forgotten slot are not compared with the live tasks, nor with the state totals,
  // which are left unchanged here. By contrast, the Released slot is reported when it is off by
  // just one.
  writable_model(*st).prefixes[pid("r")].state_counts[static_cast<size_t>(S::Forgotten)] = 99;
  // m and p must stay in the replacement list, because both still name w as a dependent and the
  // link is checked in both directions. The added key has no task record, so it is skipped; a
  // dependency with a record that is neither in memory nor in waiting_on would be a violation, as
  // the case for w and p shows.
  task("w").dependencies = SharedKeys({TaskKey("m"), TaskKey("p"), TaskKey("never-submitted")});
  auto err = try_validate_state(*st);
  EXPECT_FALSE(err) << err->to_string();
}

TEST_F(Validate, TextFormWithoutTaskOrDetailsIsTheMessageAlone) {
  // The extra parentheses are required: the preprocessor does not treat braces as grouping, so the
  // commas in the initializer would otherwise split the macro's arguments.
  EXPECT_EQ((ValidationError{"Some violation", {}, std::nullopt}.to_string()), "Some violation");
  // The initializer takes the details before the task, while the text puts the task first, on the
  // message line, and then each detail on its own indented line.
  EXPECT_EQ((ValidationError{"M", {"d1", "d2"}, std::string("k")}.to_string()), "M (task: k)\n  - d1\n  - d2");
}

}  // namespace
}  // namespace molvex::scheduler::testing
