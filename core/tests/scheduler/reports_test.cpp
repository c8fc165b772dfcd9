// The stall snapshot's text, task rows, per-prefix transfer totals and the adaptive worker
// target.
#include "fixture.hpp"
#include "core/scheduler/handlers.hpp"
#include "core/scheduler/reports.hpp"
#include "core/scheduler/test_access.hpp"

namespace molvex::scheduler::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Returns the lines without their line breaks; empty text gives an empty vector. Text after the
// last break records a failure and is left out of the result.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    EXPECT_NE(nl, std::string::npos) << "every line ends with a line break";
    // Without this exit nl + 1 would wrap round to 0 and the loop would start again from the top,
    // for ever.
    if (nl == std::string::npos) break;
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Tests compare the report text literally, so a change of wording, spacing or row order in the
// snapshot has to be repeated in the strings here.
class Reports : public SchedulerTest {
 public:
  // Puts a task in Processing on `w` by hand (no placement, no checks).
  void place(std::string_view key, std::string_view w) {
    // The state, processing_on and the worker's processing set must agree, because the snapshot
    // opens with a validation error when a Processing task is absent from its worker's set.
    machine_steps(*st).set_task_state(TaskKey(key), S::Processing);
    task(key).processing_on = TaskKey(w);
    machine_steps(*st).add_processing(worker(w), TaskKey(key));
  }
  // Takes a new snapshot on each call, so it sees changes made since the last one. A row that is
  // absent comes back as an empty string, which makes the caller's comparison fail.
  std::string line_starting(std::string_view head) {
    for (auto& l : split_lines(stall_snapshot(*st)))
      if (l.rfind(head, 0) == 0) return l;
    return "";
  }
};

// With nothing registered, the transfer, worker and suspect sections are left out entirely instead
// of being printed empty.
TEST_F(Reports, EmptySchedulerSnapshotIsOneStateLine) {
  EXPECT_EQ(stall_snapshot(*st),
            "state: tasks=0 workers=0 clients=0 queued=0 pending_transfers=0 pending_bytes=0 total_pending_bytes=0 "
            "pending_incoming_count=0 outbound_queued=0 outbound_bytes=0\n");
}

// Builds one regular transfer and one written straight into the model, so that the invariant
// counters, the orphan row and the two byte totals all have something different to show. The
// workers are added as w2, w1 to show that the table sorts them.
TEST_F(Reports, SnapshotOfPendingTransfersWorkersAndSuspects) {
  add_worker("w2");
  add_worker("w1");
  add_task("a");
  add_task("b");
  want("c1", "a");
  hold("a", {"w1"}, 100);
  // a: w1 -> w2 in flight for 1.5 s; b: w2 -> w1 neither leased nor parked, sends 0.
  WorkerOutbox sends;
  // This path does the accounting: w2 gets 100 pending bytes and a pending count of 1, which are
  // the figures in its table row.
  machine_steps(*st).issue_or_defer_send(TaskKey("w1"), TaskKey("a"), 100, TaskKey("w2"), std::nullopt, sends);
  // The test clock counts nanoseconds, so this step becomes age=1.500s in the snapshot.
  t.span += 1'500'000'000;
  // Writing the map directly skips the counters. pending_bytes adds up the entries, 100 + 7 = 107,
  // while total_pending_bytes stays at 100. The entry has no lease, hence orphaned=1, and w2 does
  // not hold b, hence source_missing_data=1.
  writable_model(*st).pending_transfers.insert_or_assign(TransferKey{TaskKey("b"), TaskKey("w1")},
                                         PendingTransfer{TaskKey("b"), TaskKey("w2"), 7, 0});
  // w2 runs b as far as the scheduler knows, but reports nothing in hand.
  place("b", "w2");
  // Heartbeat figures fill the worker_ready and paused columns of w1. It has no task assigned by
  // the scheduler, so it is not listed as a suspect; w2 is, with one task assigned and a heartbeat
  // that shows none.
  worker("w1").heartbeat.ready_count = 2;
  worker("w1").heartbeat.paused = true;

  EXPECT_THAT(
      split_lines(stall_snapshot(*st)),
      ElementsAre(
          "state: tasks=2 workers=2 clients=1 queued=0 pending_transfers=2 pending_bytes=107 total_pending_bytes=100 "
          "pending_incoming_count=1 outbound_queued=0 outbound_bytes=0",
          "pending_transfer_invariants: started=1 queued=0 started_and_queued=0 orphaned=1 dead_source=0 dead_dest=0 "
          "source_missing_data=1 dest_already_has_data=0 oldest_started_age=1.500s",
          R"(pending_transfer_orphans: ["b w2->w1"])", R"(pending_transfer_started_samples: ["a w1->w2 age=1.500s"])",
          "workers: addr sched_proc worker_ready worker_exec worker_wait worker_disk pending_in pending_count "
          "outbound_q outbound_bytes paused active_io",
          "  w1 0 2 0 0 0 0 0 0 0 true false", "  w2 1 0 0 0 0 100 1 0 0 false false",
          R"(suspect_workers: scheduler_has_processing_but_worker_reports_idle=["w2"])",
          R"(suspect_worker_processing_samples: worker=w2 total=1 samples=["b"])",
          "pending_transfer_groups: src -> dest count bytes sample_key", "  w1 -> w2 count=1 bytes=100 sample=a",
          "  w2 -> w1 count=1 bytes=7 sample=b"));

  // A broken model is reported first.
  worker("w2").processing.clear();
  // b still names w2 in processing_on, but the set of w2 is now empty. The error comes before the
  // state line, so it is looked for at index 0.
  const auto lines = split_lines(stall_snapshot(*st));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("validation_error: Processing task not in worker's processing set (task: b)", 0), 0u);
}

// Fourteen workers make 15 lines: the state line, the table header, twelve rows at indexes 2 to 13
// and the count of the rest. The rows are w and w00 to w10, which leaves w11 and w12 as the "2
// more".
TEST_F(Reports, WorkerTableShowsTwelveLowestAddressesInByteOrder) {
  // Added from highest to lowest, so a table in order of insertion would fail.
  for (int i = 12; i >= 0; --i) add_worker(fmt::format("w{:02}", i));
  add_worker("w");  // a prefix of the others sorts first
  const auto lines = split_lines(stall_snapshot(*st));
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[2], "  w 0 0 0 0 0 0 0 0 0 false false");
  EXPECT_EQ(lines[3].rfind("  w00 ", 0), 0u);
  EXPECT_EQ(lines[13].rfind("  w10 ", 0), 0u);
  EXPECT_EQ(lines[14], "  ... 2 more workers");
}

// A remote dependency is one held elsewhere than on the worker that runs the task; it is also a
// missing transfer when nothing is bringing it there. With 5 inputs and 2 on their way, all five
// are remote and d-2 to d-4 are missing.
TEST_F(Reports, RemoteDependencyRowsSampleTwelveAndCountTheRest) {
  add_worker("w1");
  add_worker("w2");
  struct Case {
    int deps;
    int in_transfer;
    std::string missing;
    std::string remote;
  };
  // The longer rows need the x delimiter, since the text (+2 more)" contains the pair of
  // characters that ends a plain raw string. They also fix the sample order: d-10 follows d-9, as
  // in the dependency list, where byte order would put it after d-1.
  const Case cases[] = {
      {5, 2, R"(processing_missing_transfers: ["t on w1 missing_transfer_for=[\"d-2\", \"d-3\", \"d-4\"]"])",
       R"(processing_with_remote_deps: ["t on w1 remote_deps=[\"d-0\", \"d-1\", \"d-2\", \"d-3\", \"d-4\"]"])"},
      {14, 0,
       R"x(processing_missing_transfers: ["t on w1 missing_transfer_for=[\"d-0\", \"d-1\", \"d-2\", \"d-3\", \"d-4\", \"d-5\", \"d-6\", \"d-7\", \"d-8\", \"d-9\", \"d-10\", \"d-11\"] (+2 more)"])x",
       R"x(processing_with_remote_deps: ["t on w1 remote_deps=[\"d-0\", \"d-1\", \"d-2\", \"d-3\", \"d-4\", \"d-5\", \"d-6\", \"d-7\", \"d-8\", \"d-9\", \"d-10\", \"d-11\"] (+2 more)"])x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deps);
    make();
    add_worker("w1");
    add_worker("w2");
    std::vector<std::string> deps;
    for (int i = 0; i < c.deps; ++i) {
      deps.push_back(fmt::format("d-{}", i));
      add_task(deps.back());
      want("c1", deps.back());
      hold(deps.back(), {"w2"}, 1);
    }
    add_task("t", deps);
    // Placed by hand so that no transfer is ordered on the way; those issued in the loop below are
    // then the ones the report finds.
    place("t", "w1");
    WorkerOutbox sends;
    for (int i = 0; i < c.in_transfer; ++i)
      machine_steps(*st).issue_or_defer_send(TaskKey("w2"), TaskKey(deps[i]), 1, TaskKey("w1"), TaskKey("t"), sends);
    EXPECT_EQ(line_starting("processing_missing_transfers: "), c.missing);
    EXPECT_EQ(line_starting("processing_with_remote_deps: "), c.remote);
  }
}

TEST_F(Reports, ReadyWaitingSamplesAndTaskRows) {
  add_task("r");
  want("c1", "r");
  run({{"r", S::Waiting}});  // no worker: ready and waiting
  EXPECT_EQ(line_starting("ready_waiting_samples: "), R"(ready_waiting_samples: ["r"])");
  TaskStateInfo info = task_to_info(task("r"));
  EXPECT_EQ(info.state, "Waiting");
  EXPECT_THAT(info.who_wants, ElementsAre(TaskKey("c1")));
  // q is never run or wanted, so its row shows a fresh record: the dependency is there from
  // creation, while who_wants and processing_on are empty.
  add_task("q", {"r"});
  info = task_to_info(task("q"));
  EXPECT_THAT(info.who_wants, IsEmpty());
  EXPECT_THAT(info.dependencies, ElementsAre(TaskKey("r")));
  EXPECT_EQ(info.processing_on, std::nullopt);
}

// Counts of workers that have left live on in retired_transfer_prefixes and are added to those of
// present workers. For x that is w1, w2 and the retired entry: 2 + 2 + 2 keys, 3 x 0.5 messages
// and 3 x 3 codec uses. y comes from w2 alone.
TEST_F(Reports, TransferTotalsSumRetiredAndPresentWorkers) {
  EXPECT_TRUE(transfer_prefix_totals(*st).empty());
  add_worker("w1");
  add_worker("w2");
  TransferPrefixMetrics a;
  a.send_keys = 2;
  a.recv_msgs = 0.5;
  a.codecs.count[1] = 3;
  worker("w1").transfer_prefixes = {{"x", a}};
  worker("w2").transfer_prefixes = {{"x", a}, {"y", a}};
  writable_model(*st).retired_transfer_prefixes[TaskKey("x")] = a;
  auto totals = transfer_prefix_totals(*st);
  // The size is checked before the lookups because operator[] would add a zero entry for an absent
  // prefix.
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals[TaskKey("x")].send_keys, 6u);
  EXPECT_DOUBLE_EQ(totals[TaskKey("x")].recv_msgs, 1.5);
  EXPECT_EQ(totals[TaskKey("x")].codecs.count[1], 9u);
  EXPECT_EQ(totals[TaskKey("y")].send_keys, 2u);
}

TEST_F(Reports, ClusterMemoryCountsTheInProcessMachineOnce) {
  constexpr uint64_t GB = 1'000'000'000;
  struct Worker {
    const char* address;
    uint64_t total;  // as registered: the limit when there is one, else the machine
    bool limit;
  };
  struct Case {
    const char* name;
    std::vector<Worker> workers;
    uint64_t expected;
  };
  // An in-process worker without a limit reports the whole machine, so three of 64 GB count as 64,
  // not 192. Limits add up, 2 + 3 = 5, unless an unlimited one beside them already covers the
  // machine. Networked workers are summed, 64 + 32 = 96.
  const std::vector<Case> cases = {
      {"no workers", {}, 0},
      {"in-process, no limits", {{"inproc://1", 64 * GB, false}, {"inproc://2", 64 * GB, false}, {"inproc://3", 64 * GB, false}}, 64 * GB},
      {"in-process, limits", {{"inproc://1", 2 * GB, true}, {"inproc://2", 3 * GB, true}}, 5 * GB},
      {"in-process, one limited beside unlimited", {{"inproc://1", 2 * GB, true}, {"inproc://2", 64 * GB, false}, {"inproc://3", 64 * GB, false}}, 64 * GB},
      {"networked, no limits", {{"tcp://10.0.0.1:4000", 64 * GB, false}, {"tcp://10.0.0.2:4000", 32 * GB, false}}, 96 * GB},
      {"both", {{"tcp://10.0.0.1:4000", 32 * GB, false}, {"inproc://1", 64 * GB, false}, {"inproc://2", 64 * GB, false}}, 96 * GB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    for (const auto& w : c.workers) {
      SchedWorkerState& ws = add_worker(w.address);
      ws.memory_total = w.total;
      if (w.limit) ws.memory_limit = w.total;
    }
    EXPECT_EQ(cluster_memory_total(*st), c.expected);
  }
}

class Target : public SchedulerTest {};

TEST_F(Target, AdaptiveTargetTable) {
  constexpr uint64_t GB = 1'000'000'000;
  struct Worker {
    uint64_t nthreads;
    int processing;  // tasks running there
    int64_t held;
    uint64_t capacity;
    bool limit;  // capacity given as memory_limit, else as memory_total
  };
  struct Case {
    const char* name;
    double duration;  // of prefix x; below 0: not measured
    int ready;        // Waiting with nothing to wait for, no worker could take them
    int queued;       // counted as Queued in the prefix
    std::vector<Worker> workers;
    uint64_t expected;
  };
  // 100 s of queued work gives 10 workers of 2 threads, or 5 s per thread; 6 s of ready work gives
  // 2 workers. Under memory pressure 25 of 40 GB are held and the four workers double to 8. Idle
  // workers go when the rest can hold the data, but with 3 GB held and 4 GB left after a removal
  // the idle one stays.
  const std::vector<Case> cases = {
      {"no workers, 3 ready of 2 s", 2.0, 3, 0, {}, 2},
      {"no workers, 1 ready unmeasured", -1.0, 1, 0, {}, 1},
      {"no workers, nothing to do", 2.0, 0, 0, {}, 0},
      {"4 workers 8 threads, 100 queued of 1 s", 1.0, 0, 100, {{2, 0, 0, GB, true}, {2, 0, 0, GB, true}, {2, 0, 0, GB, true}, {2, 0, 0, GB, true}}, 10},
      {"memory pressure", 1.0, 0, 0, {{1, 1, 7 * GB, 10 * GB, true}, {1, 1, 6 * GB, 10 * GB, true}, {1, 1, 6 * GB, 10 * GB, true}, {1, 1, 6 * GB, 10 * GB, true}}, 8},
      {"two idle workers removable", 0.001, 0, 0, {{1, 1, 2 * GB, 16 * GB, true}, {1, 1, 1 * GB, 16 * GB, true}, {1, 0, 0, 16 * GB, true}, {1, 0, 1 * GB, 16 * GB, false}}, 2},
      {"idle worker whose memory is needed", 0.001, 0, 0, {{1, 1, 3 * GB, 4 * GB, true}, {1, 0, 0, 4 * GB, true}}, 2},
      {"every worker busy", 0.001, 0, 0, {{1, 1, 0, GB, true}, {1, 1, 0, GB, true}, {1, 1, 0, GB, true}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    const uint32_t pid = machine_steps(*st).get_or_create_prefix("x");
    writable_model(*st).prefixes[pid].duration_avg = c.duration;
    // Set in the counter alone, with no task records behind it: the target reads queued work from
    // the prefix's state counts.
    writable_model(*st).prefixes[pid].state_counts[static_cast<size_t>(S::Queued)] = c.queued;
    // These tasks must reach Waiting before the workers are added below; with a worker present
    // they could be assigned and would no longer count as ready.
    for (int i = 0; i < c.ready; ++i) {
      add_task(fmt::format("x-r{}", i));
      want("c1", fmt::format("x-r{}", i));
      run({{fmt::format("x-r{}", i), S::Waiting}});
    }
    for (size_t i = 0; i < c.workers.size(); ++i) {
      const Worker& w = c.workers[i];
      const std::string address = fmt::format("w{}", i);
      add_worker(address, w.nthreads);
      SchedWorkerState& ws = worker(address);
      if (w.limit)
        ws.memory_limit = w.capacity;
      else
        ws.memory_total = w.capacity;
      ws.held_bytes = w.held;
      for (int k = 0; k < w.processing; ++k) ws.processing.insert(TaskKey(fmt::format("x-p{}-{}", i, k)));
    }
    EXPECT_EQ(adaptive_target(*st), c.expected);
  }
}

}  // namespace
}  // namespace molvex::scheduler::testing
