// Reports from workers (finished, erred, data arrived), a client's requests for results and
// releases of keys, and the restart protocol.
#include "fixture.hpp"
#include "core/metrics/metrics.hpp"
#include "core/scheduler/handlers.hpp"
#include "core/scheduler/test_access.hpp"

namespace molvex::scheduler::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Fills in the parts the tests vary, namely key, size and timings; the other fields hold fixed
// values.
TaskFinishedSpec done(std::string_view key, int64_t nbytes, std::vector<Startstop> startstops = {}) {
  return TaskFinishedSpec{TaskKey(key), nbytes, {}, 7, std::move(startstops), {}};
}

// Times are in nanoseconds. The start is not 0, so the length has to come from the difference:
// compute(2) runs from 1'000 to 2'000'001'000.
Startstop compute(uint64_t seconds) { return Startstop{StartstopAction::Compute, 1'000, 1'000 + seconds * 1'000'000'000}; }

// Calls the report handlers directly and checks both the model and the messages they return.
class Results : public SchedulerTest {
 public:
  // A task Processing on the worker, wanted by c1.
  void processing(std::string_view key, std::string_view w, std::vector<std::string> deps = {}) {
    // A worker that is already there is kept as it is, so a test can add it first with its own
    // thread count.
    if (!st->model().workers.contains(TaskKey(w))) add_worker(w);
    add_task(key, std::move(deps));
    want("c1", key);
    run({{key, S::Waiting}});
    // ASSERT leaves this helper, not the test that called it: a failure is recorded but the caller
    // carries on. The state is checked first because processing_on is dereferenced on the next
    // line.
    ASSERT_EQ(task(key).state, S::Processing);
    ASSERT_EQ(*task(key).processing_on, w);
  }
  Outboxes finished(std::string_view w, std::vector<TaskFinishedSpec> specs) {
    Outboxes out = handle_tasks_finished(*st, TaskKey(w), std::move(specs));
    // The streamed part is evaluated only on failure, so fatal_error() is not dereferenced while
    // the scheduler is running.
    EXPECT_FALSE(st->stopped()) << *st->fatal_error();
    return out;
  }
};

TEST_F(Results, FinishReportsMoveTasksToMemoryAndTeachDurations) {
  add_worker("w1", 4);  // room for four root tasks at once
  // All four are placed while w1 is the only worker. Were w2 added earlier, some could land there
  // and the helper's check of processing_on would fail.
  processing("x-1", "w1");
  processing("x-2", "w1");
  processing("x-3", "w1");
  processing("x-4", "w1");
  const uint32_t pid = task("x-1").prefix_id;
  // Baselines for the two metrics, so the checks below rest on differences and not on the counters
  // starting at 0.
  const uint64_t completed = st->model().metrics->tasks_completed.load();
  const uint64_t timed = st->model().metrics->handle_task_finished.count.load();

  // A report from a worker that does not run the task is stale: only the timer counts it.
  add_worker("w2");
  LogCapture log;
  Outboxes out = finished("w2", {done("x-1", 5, {compute(2)})});
  EXPECT_TRUE(out.clients.empty());
  EXPECT_EQ(task("x-1").state, S::Processing);
  EXPECT_EQ(log.count("Ignoring stale TaskFinished for x-1 from w2"), 1u);
  EXPECT_EQ(st->model().metrics->tasks_completed.load(), completed);
  EXPECT_EQ(st->model().metrics->handle_task_finished.count.load(), timed + 1);

  // The averages, byte totals and stream sizes are running values, so the steps depend on their
  // order and on the stale report having left nothing behind: its 5 bytes would make the first
  // total 15 instead of 10.
  struct Step {
    const char* key;
    std::vector<Startstop> startstops;
    int64_t nbytes;
    double duration_avg;
    int64_t cumulative_nbytes;
    size_t stream;
  };
  // The first measurement is taken as it is, 2.0. Later ones weigh a tenth: 0.9 x 2.0 + 0.1 x 4.0
  // = 2.2. The transfer entry of x-2 does not count towards its duration.
  const Step steps[] = {
      {"x-1", {compute(2)}, 10, 2.0, 10, 1},
      {"x-2", {Startstop{StartstopAction::Transfer, 0, 5}, compute(4)}, 20, 2.2, 30, 2},
      // No compute entry: the average stays, the bytes still count.
      {"x-3", {Startstop{StartstopAction::Transfer, 0, 5}}, 30, 2.2, 60, 3},
      // No startstops at all: no task-stream record.
      {"x-4", {}, 40, 2.2, 100, 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.key);
    out = finished("w1", {done(s.key, s.nbytes, s.startstops)});
    EXPECT_EQ(task(s.key).state, S::Memory);
    EXPECT_EQ(task(s.key).nbytes, s.nbytes);
    EXPECT_THAT(lines(out.clients), ElementsAre(std::string("c1: KeyInMemory ") + s.key));
    EXPECT_NEAR(st->model().prefixes[pid].duration_avg, s.duration_avg, 1e-12);
    EXPECT_EQ(st->model().prefixes[pid].cumulative_nbytes, s.cumulative_nbytes);
    EXPECT_EQ(st->model().task_stream.size(), s.stream);
  }
  // The sum of the two compute times, 2 s + 4 s; the average above is weighted and cannot be
  // derived from it.
  EXPECT_NEAR(st->model().prefixes[pid].cumulative_duration, 6.0, 1e-12);
  EXPECT_EQ(st->model().metrics->tasks_completed.load(), completed + 4);
  EXPECT_EQ(worker("w1").held_bytes, 100);
  const auto completes = events_of<ev::TaskCompleted>();
  // Four events for five reports, as the stale one emits none. The first shows the duration in
  // microseconds: 2 s is 2'000'000.
  ASSERT_EQ(completes.size(), 4u);
  EXPECT_EQ(completes[0], (ev::TaskCompleted{TaskKey("x-1"), TaskKey("w1"), 2'000'000, 10}));
}

// The full traceback is stored on the task, while the task stream carries a one-line summary. The
// failure also spreads to a dependent wanted by another client.
TEST_F(Results, ErrorReportStoresTheFailureAndSummarisesTheTraceback) {
  struct Case {
    std::string traceback;
    std::optional<std::string> summary;
  };
  // The summary is the last line that is not blank, without its line ending (\r\n included) but
  // with its indentation. A traceback that is empty or all white space has no summary.
  const Case cases[] = {
      {"Traceback:\n  File x\n    ValueError: bad\n\n", "    ValueError: bad"},
      {"one\r\ntwo\r\n", "two"},
      {"last line without ending", "last line without ending"},
      {"\n  \n\t\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.traceback);
    make();
    processing("t", "w1");
    // dep needs t, which is still running, so it cannot have produced anything when the error
    // arrives. It becomes Erred with it, and c2 hears the exception of t under the key dep.
    add_task("dep", {"t"});
    want("c2", "dep");
    run({{"dep", S::Waiting}});
    Outboxes out = handle_task_erred(*st, TaskKey("t"), TaskKey("w1"), wire::SharedBytes(std::string_view("exc")),
                                     c.traceback);
    ASSERT_FALSE(st->stopped()) << *st->fatal_error();
    EXPECT_EQ(task("t").state, S::Erred);
    EXPECT_EQ(task("dep").state, S::Erred);
    EXPECT_EQ(task("t").traceback()->get(), c.traceback);
    EXPECT_THAT(lines(out.clients), UnorderedElementsAre("c1: TaskErred t exc", "c2: TaskErred dep exc"));
    auto stream = writable_model(*st).task_stream.drain();
    // One record although two tasks are now Erred: dep never ran, so it has no entry in the
    // stream.
    ASSERT_EQ(stream.size(), 1u);
    EXPECT_TRUE(stream[0].erred);
    EXPECT_EQ(stream[0].exception_text, c.summary);
    EXPECT_EQ(stream[0].startstops[0].action, StartstopAction::Erred);
  }
  // From a worker that does not run it: ignored.
  make();
  processing("t", "w1");
  add_worker("w2");
  Outboxes out = handle_task_erred(*st, TaskKey("t"), TaskKey("w2"), {}, "");
  EXPECT_TRUE(out.clients.empty());
  EXPECT_EQ(task("t").state, S::Processing);
}

// Follows one order through its life. An arrival does two separate things: it records the receiver
// as a holder, and it retires one send if the reported source matches the order's source.
TEST_F(Results, DataArrivalsRecordHoldersRetireOrdersAndFreeWhatIsNotNeeded) {
  add_worker("w1");
  add_worker("w2");
  add_task("m");
  want("c1", "m");
  hold("m", {"w1"}, 100);
  // An order for m from w1 to w2 counted twice in flight.
  machine_steps(*st).issue_or_defer_send(TaskKey("w1"), TaskKey("m"), 100, TaskKey("w2"), std::nullopt, *std::make_unique<WorkerOutbox>());
  // The count of sends, the two figures on w2 and the cluster total are raised together, 2 x 100
  // bytes, because they describe the same two sends and are lowered together as arrivals come in.
  writable_model(*st).pending_transfers.find(TransferKey{TaskKey("m"), TaskKey("w2")})->second.sends = 2;
  worker("w2").pending_in = 200;
  worker("w2").pending_count = 2;
  writable_model(*st).total_pending_bytes = 200;

  // From another source: the order stays as it is, the holder is still recorded.
  Outboxes out = handle_data_received(*st, keys({"m"}), TaskKey("w3"), TaskKey("w2"));
  // The order names w1 as its source, so a report naming w3 must not use up one of its sends.
  EXPECT_EQ(st->model().pending_transfers.find(TransferKey{TaskKey("m"), TaskKey("w2")})->second.sends, 2u);
  EXPECT_EQ(worker("w2").pending_count, 2u);
  EXPECT_TRUE(task("m").who_has.contains(TaskKey("w2")));
  EXPECT_EQ(worker("w2").held_bytes, 100);

  // From the ordered source: one send retired, the other still in flight; counted once in
  // held bytes. Unknown keys are freed on the receiver.
  out = handle_data_received(*st, keys({"m", "ghost"}), TaskKey("w1"), TaskKey("w2"));
  EXPECT_THAT(lines(out.workers), ElementsAre("w2: FreeKeys [ghost]"));
  EXPECT_EQ(st->model().pending_transfers.find(TransferKey{TaskKey("m"), TaskKey("w2")})->second.sends, 1u);
  // One send of 100 bytes comes off the 200. held_bytes stays at 100 because w2 was already
  // recorded as a holder by the previous report.
  EXPECT_EQ(worker("w2").pending_in, 100);
  EXPECT_EQ(worker("w2").pending_count, 1u);
  EXPECT_EQ(worker("w2").held_bytes, 100);
  // The last send brings the count to 0, which removes both the order and its lease.
  out = handle_data_received(*st, keys({"m"}), TaskKey("w1"), TaskKey("w2"));
  EXPECT_TRUE(st->model().pending_transfers.empty());
  EXPECT_TRUE(st->model().transfer_leases.empty());
  EXPECT_EQ(worker("w2").pending_in, 0);
  EXPECT_EQ(st->model().total_pending_bytes, 0);

  // A receiver that is no longer registered never becomes a holder.
  out = handle_data_received(*st, keys({"m"}), TaskKey("w1"), TaskKey("gone"));
  EXPECT_FALSE(task("m").who_has.contains(TaskKey("gone")));
  EXPECT_THAT(lines(out.workers), ElementsAre("gone: FreeKeys [m]"));
  EXPECT_FALSE(try_validate_state(*st));
}

// No record for s is made beforehand: the scatter request creates it and the arrival report moves
// it to memory. The source is written client:c1, since the value comes from the client and not
// from a worker.
TEST_F(Results, ScatteredValueConfirmedByItsTargetReachesMemory) {
  add_worker("w1");
  std::vector<ScatterDataSpec> data{ScatterDataSpec{TaskKey("s"), {}, 64}};
  handle_scatter_data(*st, TaskKey("c1"), data, std::nullopt);
  Outboxes out = handle_data_received(*st, keys({"s"}), TaskKey("client:c1"), TaskKey("w1"));
  ASSERT_FALSE(st->stopped()) << *st->fatal_error();
  EXPECT_EQ(task("s").state, S::Memory);
  EXPECT_THAT(lines(out.clients), ElementsAre("c1: KeyInMemory s"));
  EXPECT_EQ(worker("w1").held_bytes, 64);
}

// One request with five keys, each in a different situation or sharing a holder. a and b go into a
// single GetData although "later" stands between them, "later" is parked on its task, and "bad"
// and "nope" are answered at once with errors.
TEST_F(Results, ResultRequestsGroupPerHolderWaitForAssignmentOrFail) {
  add_worker("w1");
  add_task("a");
  add_task("b");
  want("c1", "a");
  want("c1", "b");
  hold("a", {"w1"}, 1);
  hold("b", {"w1"}, 1);
  add_task("later");  // Released: no worker yet
  add_task("bad");
  // Set before the move to Erred, so that the stored exception is there to be sent to clients that
  // ask for the key.
  task("bad").set_exception(wire::SharedBytes(std::string_view("E")));
  run({{"bad", S::Erred}});
  LogCapture log;
  Outboxes out = handle_client_desires(*st, TaskKey("c9"), keys({"a", "later", "b", "bad", "nope"}));
  ASSERT_FALSE(try_validate_state(*st));
  EXPECT_THAT(lines(out.workers), ElementsAre("w1: GetData [a, b] for c9"));
  EXPECT_THAT(lines(out.clients),
              ElementsAre("c9: TaskErred bad E", "c9: TaskErred nope Task nope is not known to the scheduler"));
  // A parked request lives in desires_result, while pending_data_requests also names the worker
  // that was asked. Assignment reads the first to know whom to serve.
  EXPECT_TRUE(task("later").desires_result.contains(TaskKey("c9")));
  EXPECT_EQ(*task("a").pending_data_requests.get(TaskKey("c9")), "w1");
  EXPECT_EQ(log.count("state=Released, no worker yet"), 1u);

  // Assignment sends the request on its own; the value forwarded keeps the client's want.
  want("c9", "later");
  out = Outboxes(run({{"later", S::Waiting}}));
  // The order matters: the worker is told to compute the key before it is asked for the result.
  EXPECT_THAT(lines(out.workers), ElementsAre("w1: ComputeTask later", "w1: GetData [later] for c9"));
  // Delivery clears both records of the request by c9, so the same value is not sent to it twice.
  // The interest of c1 is kept in who_wants and is not touched.
  out = handle_data_for_client(*st, TaskKey("a"), SerializedValue{}, TaskKey("c9"), {});
  EXPECT_EQ(out.clients.find("c9")->size(), 1u);
  EXPECT_FALSE(task("a").desires_result.contains(TaskKey("c9")));
  EXPECT_FALSE(task("a").pending_data_requests.contains(TaskKey("c9")));
  EXPECT_TRUE(task("a").who_wants.contains(TaskKey("c1")));
}

TEST_F(Results, RequestForAValueInMemoryWithNoHolderIsAnsweredWithAnError) {
  // A model the validation would reject; the answer must still end the client's wait.
  VALIDATE_ENABLED.store(false);
  add_task("m");
  // Sets the state alone, which leaves who_has empty: no worker can be asked for the value.
  machine_steps(*st).set_task_state(TaskKey("m"), S::Memory);
  Outboxes out = handle_client_desires(*st, TaskKey("c1"), keys({"m"}));
  EXPECT_THAT(lines(out.clients), ElementsAre("c1: TaskErred m Task m is in memory but no worker holds it"));
  EXPECT_TRUE(out.workers.empty());
  // The error counts as the answer, so no request is left waiting on the task.
  EXPECT_TRUE(task("m").desires_result.empty());
}

// Covers the two reasons a record stays, a client's want and a dependent that needs it. A key goes
// when both are gone, and letting go of it can free its inputs in the same call.
TEST_F(Results, ReleasingKeysFreesWhatNobodyNeeds) {
  add_worker("w1");
  add_task("m");
  add_task("dep", {"m"});
  add_task("solo");
  add_task("r");
  want("c1", "m");
  want("c1", "dep");
  want("c1", "solo");
  want("c1", "r");
  hold("m", {"w1"}, 5);
  // solo is in progress and wanted throughout; nothing below may cancel it.
  run({{"dep", S::Waiting}, {"solo", S::Waiting}});
  ASSERT_EQ(task("dep").state, S::Processing);

  // m still has a waiter (dep runs on it): only the wants change.
  Outboxes out = handle_client_releases_keys(*st, TaskKey("c1"), keys({"m", "r", "unknown"}));
  EXPECT_TRUE(has_task("m"));
  EXPECT_FALSE(has_task("r"));  // Released, no dependents: forgotten at once
  EXPECT_TRUE(task("m").who_wants.empty());
  // Releasing dep frees dep and then m.
  out = handle_client_releases_keys(*st, TaskKey("c1"), keys({"dep"}));
  EXPECT_FALSE(has_task("dep"));
  EXPECT_FALSE(has_task("m"));
  // The cancel comes first: dropping dep removes the last waiter of m, and only then can the data
  // of m be freed on w1.
  EXPECT_THAT(lines(out.workers), ElementsAre("w1: CancelCompute dep", "w1: FreeKeys [m]"));
  // After both calls the client record must list solo and nothing else, so released keys leave
  // this side of the relation as well as who_wants.
  EXPECT_TRUE(st->model().clients.find(TaskKey("c1"))->second.wants_what.contains(TaskKey("solo")));
  EXPECT_EQ(st->model().clients.find(TaskKey("c1"))->second.wants_what.size(), 1u);
}

// The client that asked gets RestartComplete once no worker is left to wait for, while other
// clients hear ClusterRestarted straight away. With no workers the answer is immediate.
TEST_F(Results, RestartCompletesAfterEveryWorkerConfirmsOrLeaves) {
  struct Case {
    int workers;
    std::vector<std::string> steps;  // "clear wN" or "leave wN"
    std::vector<bool> complete_after;
  };
  // complete_after[i] belongs to steps[i]. The last case repeats "clear w1": a second confirmation
  // from the same worker must not stand in for w2, so the restart ends when w2 leaves.
  const Case cases[] = {
      {0, {}, {}},
      {2, {"clear w1", "clear w2"}, {false, true}},
      {2, {"leave w2", "clear w1"}, {false, true}},
      {2, {"clear w1", "clear w1", "leave w2"}, {false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workers);
    make();
    for (int i = 1; i <= c.workers; ++i) add_worker(fmt::format("w{}", i));
    st->add_client(TaskKey("other"));
    if (c.workers > 0) {
      add_task("x-1");
      want("c1", "x-1");
      run({{"x-1", S::Waiting}});
    }
    // A learned duration has to survive the restart, whereas the pulled_for entry added next has
    // to be dropped with the tasks.
    writable_model(*st).prefixes[machine_steps(*st).get_or_create_prefix("x-1")].duration_avg = 3.5;
    writable_model(*st).pulled_for.insert_or_assign(TaskKey("x-9"), TaskKey("w1"));
    Outboxes out = handle_restart(*st, TaskKey("c1"), 42);
    EXPECT_EQ(st->model().tasks.size(), 0u);
    EXPECT_EQ(st->model().n_tasks->load(), 0u);
    EXPECT_TRUE(st->model().pulled_for.empty());
    EXPECT_DOUBLE_EQ(st->model().prefixes[0].duration_avg, 3.5);
    // Any work a worker had is forgotten, so all of them must be listed as idle again.
    EXPECT_EQ(st->model().idle.size(), static_cast<size_t>(c.workers));
    std::vector<std::string> expect_workers;
    for (int i = 1; i <= c.workers; ++i) expect_workers.push_back(fmt::format("w{}: ClearState", i));
    EXPECT_EQ(lines(out.workers), expect_workers);
    std::vector<std::string> said = lines(out.clients);
    EXPECT_EQ(std::count(said.begin(), said.end(), "other: ClusterRestarted"), 1);
    // The number passed to handle_restart comes back in the reply, which ties the reply to the
    // request.
    const bool at_once = std::count(said.begin(), said.end(), "c1: RestartComplete 42") == 1;
    EXPECT_EQ(at_once, c.workers == 0);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      // Takes the name after the space, so "clear w1" gives w1.
      const std::string w = c.steps[i].substr(c.steps[i].find(' ') + 1);
      ClientOutbox clients;
      if (c.steps[i].rfind("clear", 0) == 0) {
        clients = handle_state_cleared(*st, TaskKey(w), 3, 1).clients;
      } else {
        // A departure takes two calls, in this order: the worker is removed first, then the
        // restarts that were waiting for it are completed. The second call returns the replies to
        // clients.
        remove_worker(*st, TaskKey(w));
        clients = complete_restarts_no_longer_waiting_on(*st, TaskKey(w));
      }
      // Compares the whole outbox, so a completion sent too early or a second time fails as well
      // as one that is absent.
      EXPECT_EQ(lines(clients), c.complete_after[i] ? std::vector<std::string>{"c1: RestartComplete 42"}
                                                    : std::vector<std::string>{})
          << c.steps[i];
    }
    // Holds for the case without workers too: a restart that completes at once must not leave an
    // entry behind.
    EXPECT_TRUE(st->model().pending_restarts.empty());
    EXPECT_FALSE(try_validate_state(*st));
  }
}

}  // namespace
}  // namespace molvex::scheduler::testing
