/*
 * Checks the list of all workers and the detail of one worker. The list tests compare a default
 * row word for word and then single fields of a filled one, which fixes key order, row order and
 * the count per prefix. The detail tests put keys straight into a worker's sets, or failures into
 * the event log, and check how compute_worker_detail sorts, limits and totals its three lists.
 * Keys without a task record are used on purpose, since a worker's sets may name tasks the table
 * does not have. The last test covers the routes.
 */
#include <gtest/gtest.h>

#include "scheduler/observability/workers.hpp"
#include "core/scheduler/test_access.hpp"
#include "state_fixture.hpp"

namespace molvex::observability {
namespace {

using namespace testing;
using scheduler::Event;
namespace ev = scheduler::ev;

TEST(WorkersReport, RowsSortedByAddressBytesWithEveryKeyInOrder) {
  SchedulerState st;
  auto& a = add_worker(st, "tcp://h:9");
  a.memory_limit = 1000;
  a.occupancy = 1.5;
  a.bytes_produced = -3;
  a.heartbeat.cpu_percent = 12.5;
  a.heartbeat.bytes_sent = 7;
  a.heartbeat.paused = true;
  a.heartbeat.allocator_releasable_top_bytes = 42;
  a.processing.insert(TaskKey("inc-1"));
  a.has_what.insert(TaskKey("inc-2"));
  // The quote has to survive both the split into prefixes and the JSON escaping.
  a.has_what.insert(TaskKey("x\"y"));
  add_worker(st, "tcp://h:10");
  // Inserted with :9 first, the reverse of the row order, so the report shows whether it keeps the
  // idle set's own order.
  writable_model(st).idle.insert(WorkerAddress("tcp://h:9"));
  writable_model(st).idle.insert(WorkerAddress("tcp://h:10"));

  auto report = compute_workers(st);
  // "...:10" sorts before "...:9" (bytes, not numbers); the idle set keeps its own order.
  const std::string empty_row =
      R"({"address":"tcp://h:10","cpu_percent":0.0,"memory_bytes":0,"managed_memory_bytes":0,"data_count":0,)"
      R"("processing":0,"in_memory":0,"occupancy":0.0,"bytes_produced":0,"bytes_received":0,"bytes_sent":0,)"
      R"("tasks_with_data":0,"spilled_count":0,"spilled_bytes":0,"spill_count":0,"spill_write_ns":0,)"
      R"("unspill_count":0,"unspill_bytes":0,"unspill_read_ns":0,"ready_count":0,"executing_count":0,)"
      R"("waiting_on_disk_count":0,"waiting_count":0,"paused":false,"active_io":false,)"
      R"("inbound_in_flight_bytes":0,"transfer_send_serialized_bytes":0,"transfer_send_compressed_bytes":0,)"
      R"("spill_serialized_bytes":0,"spill_compressed_bytes":0,"unspill_current_compressed_bytes":0,)"
      R"("unspill_decompressed_bytes":0,"transient_memory_bytes":0,"allocator_arena_bytes":0,)"
      R"("allocator_allocated_bytes":0,"allocator_free_bytes":0,"allocator_mmap_bytes":0,)"
      R"("allocator_releasable_top_bytes":0,"memory_limit":null,"prefixes":{},"prefixes_truncated":false})";
  std::string got = json_of(*report);
  // A worker with nothing set fixes the name, order and default of every key in a row;
  // memory_limit is null until one is given.
  const std::string head = R"({"timestamp_ms":0,"idle":["tcp://h:9","tcp://h:10"],"workers":[)" + empty_row + ",";
  ASSERT_EQ(got.rfind(head, 0), 0u) << got;

  auto doc = boost::json::parse(got);
  // The filled worker is the second row, because '1' sorts before '9' in the byte after "h:".
  const auto& row = doc.at("workers").at(1).as_object();
  EXPECT_EQ(row.at("address"), "tcp://h:9");
  EXPECT_EQ(row.at("cpu_percent").as_double(), 12.5);
  EXPECT_EQ(row.at("processing"), 1);
  EXPECT_EQ(row.at("in_memory"), 2);
  EXPECT_EQ(row.at("tasks_with_data"), 2);
  EXPECT_EQ(row.at("bytes_produced"), -3);
  EXPECT_EQ(row.at("bytes_sent"), 7);
  EXPECT_EQ(row.at("paused"), true);
  EXPECT_EQ(row.at("allocator_releasable_top_bytes"), 42);
  EXPECT_EQ(row.at("memory_limit"), 1000);
  EXPECT_EQ(row.at("occupancy").as_double(), 1.5);
  // A key with a quote is split and escaped like any other.
  EXPECT_EQ(row.at("prefixes"), boost::json::parse(R"({"inc":{"processing":1,"memory":1},"x\"y":{"processing":0,"memory":1}})"));
}

// The bound is on processing and held keys together: 30000 + 20000 = 50000 is still broken down,
// and one key more empties the map and sets the flag. The plain counts stay exact either way.
TEST(WorkersReport, PerPrefixBreakdownStopsAboveFiftyThousandKeys) {
  struct Case {
    size_t processing, held;
    bool truncated;
  };
  for (auto c : {Case{30000, 20000, false}, Case{30000, 20001, true}}) {
    SchedWorkerState w;
    w.address = WorkerAddress("w");
    for (size_t i = 0; i < c.processing; ++i) w.processing.insert(TaskKey("p-" + std::to_string(i)));
    for (size_t i = 0; i < c.held; ++i) w.has_what.insert(TaskKey("m-" + std::to_string(i)));
    auto row = worker_progress(w);
    EXPECT_EQ(row.prefixes_truncated, c.truncated) << c.held;
    // Two entries when not truncated, one for p and one for m.
    EXPECT_EQ(row.prefixes.size(), c.truncated ? 0u : 2u);
    EXPECT_EQ(row.processing, c.processing);
    EXPECT_EQ(row.in_memory, c.held);
    EXPECT_EQ(row.tasks_with_data, c.held);
  }
}

std::vector<std::string> keys_of(const std::vector<WorkerTaskRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.key);
  return out;
}

TEST(WorkerDetailReport, ListsSortedAndBoundedWithStandInsForTasksThatLeft) {
  SchedulerState st;
  auto& w = add_worker(st, "tcp://a:1");
  add_task(st, "big-1", SchedulerTaskState::Memory, 500, {});
  add_task(st, "small-1", SchedulerTaskState::Memory, 5, {});
  add_task(st, "tie-b", SchedulerTaskState::Memory, 50, {});
  add_task(st, "tie-a", SchedulerTaskState::Memory, 50, {"big-1", "small-1"});
  // The duration is set on the prefix named tie-a, so the tie-a row shows 0.25 while the row of
  // gone-1, which has no record, shows -1.0.
  writable_model(st).prefixes[machine_steps(st).get_or_create_prefix("tie-a")].duration_avg = 0.25;
  // gone-1 is held by the worker but was not added as a task, so its row is made up from the list
  // it stands in: state Memory, size 0, no relations.
  for (auto k : {"big-1", "small-1", "tie-b", "tie-a", "gone-1"}) w.has_what.insert(TaskKey(k));
  // Inserted out of order, so the sorted result below cannot come from insertion order.
  for (auto k : {"run-c", "run-a", "run-b"}) {
    add_task(st, k, SchedulerTaskState::Processing);
    w.processing.insert(TaskKey(k));
  }

  auto r = compute_worker_detail(st, "tcp://a:1", 50);
  ASSERT_TRUE(r);
  EXPECT_EQ(keys_of(r->processing), (std::vector<std::string>{"run-a", "run-b", "run-c"}));
  // Size descending (signed), ties by key; a key gone from the task table counts as 0.
  EXPECT_EQ(keys_of(r->in_memory), (std::vector<std::string>{"big-1", "tie-a", "tie-b", "small-1", "gone-1"}));
  EXPECT_NE(json_of(*r).find(R"({"key":"tie-a","state":"Memory","nbytes":50,"n_dependencies":2,"n_dependents":0,"duration_avg":0.25})"), std::string::npos);
  EXPECT_NE(json_of(*r).find(R"({"key":"gone-1","state":"Memory","nbytes":0,"n_dependencies":0,"n_dependents":0,"duration_avg":-1.0})"), std::string::npos);
  EXPECT_EQ(r->processing_total, 3u);
  EXPECT_EQ(r->in_memory_total, 5u);

  // Limit 0: full totals, empty lists.
  auto none = compute_worker_detail(st, "tcp://a:1", 0);
  EXPECT_TRUE(none->processing.empty() && none->in_memory.empty() && none->erred.empty());
  EXPECT_EQ(none->in_memory_total, 5u);

  // The address must match in full: neither another port nor a mere beginning of the address finds
  // the worker.
  EXPECT_EQ(compute_worker_detail(st, "tcp://a:2", 50), nullptr);
  EXPECT_EQ(compute_worker_detail(st, "tcp://a:", 50), nullptr);
}

// Four rules meet here. A failure that has left the log gives no row, a task that failed twice
// counts for the later worker, a task no longer in Erred is left out, and erred_total counts what
// remains.
TEST(WorkerDetailReport, ErredTasksBelongToTheWorkerOfTheirLatestFailureStillInTheLog) {
  SchedulerState st(scheduler::SchedulerClock::system(), 4);
  add_worker(st, "A");
  add_worker(st, "B");
  add_task(st, "moved", SchedulerTaskState::Erred);
  add_task(st, "stays", SchedulerTaskState::Erred);
  add_task(st, "released", SchedulerTaskState::Released);
  add_task(st, "pushed-out", SchedulerTaskState::Erred);
  auto erred = [&](const char* key, const char* worker) {
    st.append_event(ev::TaskErred{TaskKey(key), WorkerAddress(worker)});
  };
  erred("pushed-out", "A");  // the log holds 4: this one falls out
  erred("moved", "A");
  erred("stays", "A");
  erred("released", "A");
  // After this the log holds moved on A, stays on A, released on A and moved on B. The newest
  // entry for moved names B, so A keeps stays alone.
  erred("moved", "B");

  auto a = compute_worker_detail(st, "A", 50);
  EXPECT_EQ(keys_of(a->erred), (std::vector<std::string>{"stays"}));
  EXPECT_EQ(a->erred_total, 1u);
  auto b = compute_worker_detail(st, "B", 50);
  EXPECT_EQ(keys_of(b->erred), (std::vector<std::string>{"moved"}));
  EXPECT_NE(json_of(*b).find(R"({"key":"moved","state":"Erred")"), std::string::npos);
}

// Ten keys are taken from the set and then sorted among themselves, so they need not be the ten
// smallest of the 60000. The test therefore checks order and count but not which keys come back.
TEST(WorkerDetailReport, AHugeSetGathersOnlyTheLimitThenSortsIt) {
  SchedulerState st;
  auto& w = add_worker(st, "A");
  for (int i = 0; i < 60000; ++i) w.processing.insert(TaskKey("k-" + std::to_string(i)));
  auto r = compute_worker_detail(st, "A", 10);
  ASSERT_EQ(r->processing.size(), 10u);
  EXPECT_TRUE(std::is_sorted(r->processing.begin(), r->processing.end(),
                             [](const auto& x, const auto& y) { return x.key < y.key; }));
  EXPECT_EQ(r->processing_total, 60000u);
  // None of these keys has a task record, so the state comes from the set the key was found in.
  EXPECT_EQ(r->processing[0].state, "Processing");
}

TEST(WorkersRoutes, AnsweredThroughTheRouteTable) {
  ApiFixture f;
  add_worker(f.state, "tcp://x:1");
  auto list = f.get("/workers");
  EXPECT_EQ(list.status, 200u);
  EXPECT_EQ(boost::json::parse(list.body).at("workers").as_array().size(), 1u);

  struct Case {
    std::string path, query;
    unsigned status;
  };
  // The address holds colons and slashes, so it is percent-encoded to fit in one path segment, and
  // the route has to decode it before the lookup. A limit of 5000 is accepted, not refused.
  for (const auto& c : {Case{"/workers/tcp%3A%2F%2Fx%3A1", "", 200}, Case{"/workers/tcp%3A%2F%2Fx%3A2", "", 404},
                        Case{"/workers/tcp%3A%2F%2Fx%3A1", "limit=5000", 200}}) {
    auto a = f.get(c.path, c.query);
    EXPECT_EQ(a.status, c.status) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(a.body, "");
    }
  }
}

}  // namespace
}  // namespace molvex::observability
