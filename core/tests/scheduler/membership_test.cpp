// Workers registering, reporting heartbeats and leaving: what is rescheduled, recomputed,
// lost, re-routed and re-issued.
#include "fixture.hpp"
#include "core/scheduler/handlers.hpp"
#include "core/scheduler/test_access.hpp"

namespace molvex::scheduler::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class Membership : public SchedulerTest {
 public:
  // Registers through the scheduler's own entry point, so the returned messages include whatever
  // work the registration released. The failure text dereferences fatal_error(), which is
  // evaluated only when the expectation fails, that is, when the scheduler has stopped.
  Outboxes join(std::string_view w, uint64_t nthreads = 1, std::optional<uint64_t> limit = std::nullopt) {
    Outboxes out = add_worker_with_transitions(*st, TaskKey(w), nthreads, 1000, limit, std::string("m5.large"));
    EXPECT_FALSE(st->stopped()) << *st->fatal_error();
    return out;
  }
  // Counterpart of join: the returned messages are the recomputations, redirected requests and
  // re-issued transfers that the departure caused.
  Outboxes leave(std::string_view w) {
    Outboxes out = remove_worker(*st, TaskKey(w));
    EXPECT_FALSE(st->stopped()) << *st->fatal_error();
    return out;
  }
};

TEST_F(Membership, RegistrationAssignsTasksThatWereReadyWithoutWorkers) {
  writable_model(*st).speculate_depth = 0;  // b waits in Waiting, not placed ahead on w1
  add_task("a");
  add_task("b", {"a"});
  want("c1", "a");
  want("c1", "b");
  // Only b is recommended, yet a is expected in Waiting too: its dependency is pulled along. With
  // no worker registered, neither can go further.
  run({{"b", S::Waiting}});
  ASSERT_EQ(task("a").state, S::Waiting);
  EXPECT_EQ(st->model().n_workers->load(), 0u);

  // Four threads would have room for both tasks, but b needs the result of a, so a single
  // ComputeTask goes out and b stays behind.
  Outboxes out = join("w1", 4);
  EXPECT_THAT(lines(out.workers), ElementsAre("w1: ComputeTask a"));
  EXPECT_EQ(task("b").state, S::Waiting);
  EXPECT_EQ(st->model().n_workers->load(), 1u);
  EXPECT_EQ(st->model().worker_count_signal->load(), 1u);
  EXPECT_EQ(st->model().total_threads, 4u);
  EXPECT_EQ(worker("w1").instance_type, "m5.large");
  // One task on four threads leaves capacity, so the worker still counts as idle after receiving
  // work.
  EXPECT_TRUE(st->model().idle.contains(TaskKey("w1")));
  EXPECT_EQ(events_of<ev::WorkerAdded>().size(), 1u);
}

// A thread count no worker can have would wrap the scheduler's total of threads: the
// registration is refused and logged, and the workers already known stay as they were.
TEST_F(Membership, AnAbsurdThreadCountIsRefusedAtRegistration) {
  join("w1", 4);
  // The smallest refused value and the largest possible one. Added to the 4 threads of w1,
  // UINT64_MAX would wrap the unsigned total to 3.
  for (uint64_t n : {kMaxWorkerThreads + 1, UINT64_MAX}) {
    // A new capture for each value, so that the expected count of 1 applies to each refusal
    // separately.
    LogCapture log;
    Outboxes out = join("w2", n);
    EXPECT_TRUE(out.workers.empty() && out.clients.empty());
    EXPECT_EQ(log.count(fmt::format("Worker w2 refused: it registered with {} threads, more than the {} a worker may have",
                                    n, kMaxWorkerThreads)),
              1u);
    EXPECT_FALSE(st->model().workers.contains(TaskKey("w2")));
    EXPECT_EQ(st->model().total_threads, 4u);
    EXPECT_EQ(st->model().n_workers->load(), 1u);
  }
  // The limit itself is accepted, and the same address can register after having been refused, so
  // a refusal leaves nothing behind that blocks it.
  join("w2", kMaxWorkerThreads);
  EXPECT_EQ(st->model().total_threads, 4u + kMaxWorkerThreads);
}

// Sets up both kinds of work a worker can lose: m is a finished value with its only replica on w1,
// and p is still processing there.
TEST_F(Membership, ReRegistrationStartsTheWorkerAfreshAndReschedulesItsWork) {
  join("w1", 2);
  add_task("m");
  add_task("p");
  want("c1", "m");
  want("c1", "p");
  hold("m", {"w1"}, 10);
  run({{"p", S::Waiting}});
  ASSERT_EQ(task("p").state, S::Processing);
  LogCapture log;
  // Same address, different thread count, without a removal in between. The old record has to be
  // taken out of the totals first: 3 threads are expected afterwards, not 2 + 3 = 5.
  Outboxes out = join("w1", 3);
  EXPECT_EQ(log.count("Worker w1 re-registered; discarding its previous state"), 1u);
  EXPECT_EQ(log.count("Task m lost only replica, will recompute"), 1u);
  // Both run again on the fresh record.
  EXPECT_THAT(lines(out.workers), UnorderedElementsAre("w1: ComputeTask m", "w1: ComputeTask p"));
  // The 10 bytes of m belonged to the discarded record; m is only being computed again and holds
  // nothing yet.
  EXPECT_EQ(worker("w1").held_bytes, 0);
  EXPECT_EQ(worker("w1").nthreads, 3u);
  EXPECT_EQ(st->model().total_threads, 3u);
  EXPECT_EQ(st->model().workers.size(), 1u);
}

TEST_F(Membership, HeartbeatCopiesFiguresAndCountsOnlyIncreasesOfErrorLines) {
  join("w1");
  struct Beat {
    uint64_t error_log_count;
    uint64_t total_after;
  };
  // Each beat is compared with the one before it, not with the highest so far. 5 adds 5, 7 adds 2,
  // the drop to 2 adds nothing but becomes the new base, and 4 then adds 2, giving 9.
  const Beat beats[] = {{5, 5}, {7, 7}, {2, 7}, {4, 9}};
  for (const auto& b : beats) {
    WorkerMetrics m;
    m.error_log_count = b.error_log_count;
    m.memory_bytes = 123;
    m.ready_count = 4;
    m.bytes_sent = 77;
    m.cgroup_memory_max = 9;
    m.transfer_prefixes = {{"x", TransferPrefixMetrics{}}};
    // Moves on before each beat, so the last_seen check after the loop matches only if the final
    // beat updated it.
    t.mono += 1'000'000'000;
    handle_heartbeat(*st, TaskKey("w1"), std::move(m));
    EXPECT_EQ(st->model().worker_error_log_lines, b.total_after);
  }
  const SchedWorkerState& w = worker("w1");
  EXPECT_EQ(w.last_seen, t.mono);
  EXPECT_EQ(w.heartbeat.memory_bytes, 123u);
  EXPECT_EQ(w.heartbeat.ready_count, 4u);
  EXPECT_EQ(w.heartbeat.reported_bytes_sent, 77u);
  // The beats reported 9, but this figure is not taken over from a heartbeat and stays 0.
  EXPECT_EQ(w.heartbeat.cgroup_memory_max, 0u);
  ASSERT_EQ(w.transfer_prefixes.size(), 1u);
  // An unregistered worker's heartbeat changes nothing.
  WorkerMetrics m;
  m.error_log_count = 100;
  handle_heartbeat(*st, TaskKey("ghost"), m);
  EXPECT_EQ(st->model().worker_error_log_lines, 9u);
}

TEST_F(Membership, RemovalRecomputesLostValuesAndFailsLostScatteredData) {
  join("w1");
  join("w2");
  add_task("only");
  add_task("both");
  want("c1", "only");
  want("c1", "both");
  hold("only", {"w1"}, 10);
  hold("both", {"w1", "w2"}, 10);
  // s-in is never reported as received, so it is still Processing when w1 leaves. s-mem below gets
  // its receipt and reaches Memory, which leads to a different error text.
  handle_scatter_data(*st, TaskKey("c2"), {ScatterDataSpec{TaskKey("s-in"), {}, 1}},
                      std::vector<WorkerAddress>{TaskKey("w1")});
  handle_scatter_data(*st, TaskKey("c2"), {ScatterDataSpec{TaskKey("s-mem"), {}, 1}},
                      std::vector<WorkerAddress>{TaskKey("w1")});
  handle_data_received(*st, {TaskKey("s-mem")}, TaskKey("client:c2"), TaskKey("w1"));
  ASSERT_EQ(task("s-mem").state, S::Memory);
  ASSERT_EQ(task("s-in").state, S::Processing);

  LogCapture log;
  Outboxes out = leave("w1");
  // The one processing task is s-in; the three held values are only, both and s-mem.
  EXPECT_EQ(log.count("Removing worker w1 (processing=1, has_what=3)"), 1u);
  EXPECT_EQ(task("both").state, S::Memory);
  EXPECT_EQ(task("both").who_has.size(), 1u);
  EXPECT_TRUE(task("both").who_has.contains(TaskKey("w2")));
  EXPECT_EQ(task("only").state, S::Processing);  // recomputed on w2
  EXPECT_EQ(*task("only").processing_on, "w2");
  // Scattered values came from a client and have no computation to repeat, so they end in Erred,
  // while the ordinary task above is run again.
  EXPECT_EQ(task("s-in").state, S::Erred);
  EXPECT_EQ(task("s-mem").state, S::Erred);
  EXPECT_THAT(lines(out.clients),
              UnorderedElementsAre("c2: TaskErred s-in Scattered data s-in was lost before reaching a worker",
                                   "c2: TaskErred s-mem Scattered data s-mem was lost after worker receipt"));
  EXPECT_THAT(lines(out.workers), ElementsAre("w2: ComputeTask only"));
  EXPECT_EQ(st->model().total_threads, 1u);
  EXPECT_FALSE(st->model().idle.contains(TaskKey("w1")));
  // Removing an address that is not registered only records the event.
  const size_t removed = events_of<ev::WorkerRemoved>().size();
  // w1 has already left an event of this kind, hence the comparison with the earlier count instead
  // of with 1.
  out = leave("nobody");
  EXPECT_TRUE(out.workers.empty() && out.clients.empty());
  EXPECT_EQ(events_of<ev::WorkerRemoved>().size(), removed + 1);
}

TEST_F(Membership, RemovalRedirectsClientRequestsAndReissuesTransfersFromTheDepartedSource) {
  join("w1");
  join("w2");
  join("w3");
  add_task("d");
  want("c1", "d");
  hold("d", {"w1", "w2"}, 50);
  // d is on its way from w1 to w3.
  WorkerOutbox sends;
  // The order is issued directly, without scheduling a task. x is never added; it serves only as a
  // label that must survive the re-issue.
  machine_steps(*st).issue_or_defer_send(TaskKey("w1"), TaskKey("d"), 50, TaskKey("w3"), TaskKey("x"), sends);
  ASSERT_EQ(worker("w3").pending_count, 1u);
  // A client waits for d from w1.
  handle_client_desires(*st, TaskKey("c9"), {TaskKey("d")});
  // The request has to point at w1 beforehand, otherwise the redirection to w2 would prove
  // nothing.
  ASSERT_EQ(*task("d").pending_data_requests.get(TaskKey("c9")), "w1");

  Outboxes out = leave("w1");
  const auto said = lines(out.workers);
  EXPECT_THAT(said, ::testing::Contains("w2: GetData [d] for c9"));
  EXPECT_THAT(said, ::testing::Contains("w2: SendData [d] -> w3"));
  EXPECT_EQ(*task("d").pending_data_requests.get(TaskKey("c9")), "w2");
  // Transfers are keyed by task and destination, so a new source changes the entry for d and w3
  // instead of adding a second one.
  const PendingTransfer& pt = st->model().pending_transfers.find(TransferKey{TaskKey("d"), TaskKey("w3")})->second;
  EXPECT_EQ(pt.from_worker, "w2");
  EXPECT_EQ(pt.for_task, "x");
  // The in-flight order was counted once, then re-issued once.
  EXPECT_EQ(worker("w3").pending_count, 1u);
  // 50 and not 100: the bytes of the order from w1 are released before, or replaced when, the
  // order from w2 is counted.
  EXPECT_EQ(worker("w3").pending_in, 50);
  EXPECT_EQ(st->model().total_pending_bytes, 50);
  EXPECT_FALSE(try_validate_state(*st));
}

TEST_F(Membership, RemovalDropsOrdersTowardsTheWorkerAndFoldsItsPrefixFigures) {
  join("w1");
  join("w2");
  add_task("d");
  want("c1", "d");
  hold("d", {"w1"}, 30);
  WorkerOutbox sends;
  // Here the departing worker is the destination, so unlike a lost source there is nothing to
  // re-issue: the entry, its lease and its 30 pending bytes all have to go.
  machine_steps(*st).issue_or_defer_send(TaskKey("w1"), TaskKey("d"), 30, TaskKey("w2"), std::nullopt, sends);
  WorkerMetrics m;
  TransferPrefixMetrics row;
  row.send_keys = 3;
  m.transfer_prefixes = {{"x", row}};
  handle_heartbeat(*st, TaskKey("w2"), m);
  leave("w2");
  EXPECT_TRUE(st->model().pending_transfers.empty());
  EXPECT_TRUE(st->model().transfer_leases.empty());
  EXPECT_EQ(st->model().total_pending_bytes, 0);
  // The row reported by w2 outlives its worker record: its figures are kept under the same prefix
  // among the retired ones.
  ASSERT_TRUE(st->model().retired_transfer_prefixes.contains(TaskKey("x")));
  EXPECT_EQ(st->model().retired_transfer_prefixes.find(TaskKey("x"))->second.send_keys, 3u);
}

}  // namespace
}  // namespace molvex::scheduler::testing
