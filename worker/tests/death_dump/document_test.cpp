/*
 * Builds worker states by hand and checks the JSON document that a SIGTERM dump makes of them.
 * Most tests fill a WorkerStateProbe, run it through full(), and read members back; two compare
 * the whole sorted text, so a renamed, added or dropped member shows up there. Time is injected as
 * a function, which lets the scan budget be tested by counting clock reads instead of waiting.
 */
#include "worker/death_dump/document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/death_dump/dump_json.hpp"
// Dumps of states no event sequence builds cheaply (thousands of values, odd sizes).
#include "core/worker/state_probe.hpp"

namespace molvex::worker {
namespace {

namespace json = boost::json;

// Sets only the key, state and two key sets. It does not enter the task into executing, ready or
// waiting_on_disk; a test that needs that must do it itself.
WorkerTaskData task(const char* key, WorkerTaskState state, std::initializer_list<const char*> deps = {},
                    std::initializer_list<const char*> release = {}) {
  WorkerTaskData t;
  t.key = TaskKey(key);
  t.state = state;
  for (const char* d : deps) t.dependencies.insert(TaskKey(d));
  for (const char* r : release) t.release_on_complete.insert(TaskKey(r));
  return t;
}

// The stored value is a single byte whatever the size says, so large sizes cost no memory. With
// nullopt the value is held without an entry in nbytes.
void hold(testing::WorkerStateProbe& st, const char* key, std::optional<int64_t> size) {
  st.data.emplace(TaskKey(key), DataValue(wire::Bytes(1, 0)));
  if (size) st.nbytes[TaskKey(key)] = *size;
}

// Time stands still, so a scan's deadline is never reached and results depend on the state alone.
std::function<uint64_t()> still_clock() {
  return [] { return uint64_t{1'000}; };
}

// Builds the dump with a lock wait of 0 and, unless told otherwise, empty snapshot and counters
// and a clock that never expires.
json::value full(const WorkerStateData& st, const SigtermSnapshot& snap = {}, const TransferCountersCopy& c = {},
                  std::function<uint64_t()> clock = still_clock()) {
  return build_locked_dump(st, snap, c, 0, clock);
}

// Keeps the array's order, since the order is part of what the tests check. to_number accepts a
// signed or unsigned stored integer, so the dump's choice of integer kind does not matter here.
std::vector<std::pair<std::string, int64_t>> top(const json::value& dump, const char* which) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& e : dump.at(which).as_array())
    out.emplace_back(std::string(e.at("key").as_string()), e.at("nbytes").to_number<int64_t>());
  return out;
}

// The derived figures follow from the inputs below: 2500 / 8000 = 0.3125, 2500 - 1500 = 1000, 2000
// / 4000 = 0.5, 2000 - 1500 = 500, and 500 less the 11 known transient bytes gives 489. The
// pressure uses the snapshot's fresh 2000 bytes, not the 1800 kept in the state, which appear only
// as worker_process_rss_bytes.
TEST(DeathDumpDocument, GoldenSortedCompactForm) {
  testing::WorkerStateProbe st(TaskKey("tcp://10.0.0.1:7"), 2);
  st.memory_limit = 4000;
  st.managed_bytes = 1500;
  st.process_memory_bytes = 1800;
  st.tasks.emplace(TaskKey("x"), task("x", WorkerTaskState::Memory));
  hold(st, "x", 1500);
  SigtermSnapshot snap{123, 42, 2000, 5, CgroupMemory{8000, 3000, 2500}, AllocatorFigures{1, 2, 3, 4, 5, 6}};
  // The first five counters differ from one another, so a value landing in the wrong transfer
  // member changes the expected text.
  TransferCountersCopy c{7, 8, 9, 10, 11, {1, 1, 1, 1, 1, 1}};
  EXPECT_EQ(
      to_sorted_compact_json(build_locked_dump(st, snap, c, 77, still_clock())),
      R"({"active_io":{"freed_while_receiving":0,"freed_while_spilling":0,"freed_while_unspilling":0,)"
      R"("landed_while_freed":0,"receiving_to_disk":0,"restored_while_spilling":0,"restored_while_unspilling":0,)"
      R"("spilling":0,"spilling_bytes":0,"unspilling":0,"unspilling_bytes":0},)"
      R"("kind":"molvex_worker_sigterm_dump",)"
      R"("memory":{"allocator":{"allocated_bytes":4,"arena_bytes":1,"free_bytes":5,)"
      R"("kind":"glibc_mallinfo2_limited","mmap_bytes":3,"mmap_regions":2,"releasable_top_bytes":6,)"
      R"("scope":"glibc allocator snapshot; may under-report non-main thread arenas"},)"
      R"("cgroup_current_bytes":3000,"cgroup_memory_max_bytes":8000,"cgroup_nonreclaimable_bytes":2500,)"
      R"("cgroup_nonreclaimable_fraction":0.3125,"cgroup_nonreclaimable_minus_managed_bytes":1000,)"
      R"("fresh_effective_memory_bytes":2000,"fresh_rss_bytes":2000,"inbound_in_flight_bytes":5,)"
      R"("known_transient_bytes":11,"limit_bytes":4000,"managed_bytes":1500,"pressure_fraction":0.5,)"
      R"("rss_minus_managed_bytes":500,"rss_minus_managed_minus_transient_bytes":489,)"
      R"("spill_compressed_bytes":1,"spill_serialized_bytes":1,"transfer_send_compressed_bytes":1,)"
      R"("transfer_send_serialized_bytes":1,"unspill_current_compressed_bytes":1,"unspill_decompressed_bytes":1,)"
      R"("worker_process_rss_bytes":1800},)"
      R"("pid":42,)"
      R"("samples":{"executing":[],"ready":[],"receiving_to_disk":[],"spilling":[],"unspilling":[],)"
      R"("waiting":[],"waiting_on_disk":[]},)"
      R"("signal":"SIGTERM",)"
      R"("spill":{"compress_ns":0,"current_spilled_bytes":0,"data_in_memory_bytes":1500,"decompress_ns":0,)"
      R"("deserialize_ns":0,"fsync_ns":0,"read_ns":0,"serialize_ns":0,"spill_bytes":0,"spill_compressed_bytes":0,)"
      R"("spill_count":0,"spillable_estimate_bytes":1500,"spillable_estimate_count":1,)"
      R"("spillable_estimate_scanned":1,"spillable_estimate_truncated":false,"unspill_bytes":0,)"
      R"("unspill_compressed_bytes":0,"unspill_count":0,"write_ns":0},)"
      R"("state":{"data":1,"data_sizes":1,"dependents":0,"executing":0,"nthreads":2,"pause_count":0,)"
      R"("paused":false,"paused_since":null,"pending_sends":0,"ready":0,"spilled":0,"tasks":1,)"
      R"("transfer_startstops":0,"unspill_startstops":0,"waiting":0,"waiting_on_disk":0},)"
      R"("state_lock_acquired":true,"state_lock_timeout_ms":50,"state_lock_wait_ns":77,)"
      R"("task_state_counts":{"disk":0,"error":0,"executing":0,"memory":1,"ready":0,"released":0,)"
      R"("waiting":0,"waiting_on_disk":0},)"
      R"("task_state_samples":{"disk":[],"error":[],"executing":[],"memory":["x"],"ready":[],"released":[],)"
      R"("waiting":[],"waiting_on_disk":[]},)"
      R"("timestamp_ns":123,)"
      R"("top_in_memory":[{"key":"x","nbytes":1500}],"top_in_memory_scanned":1,"top_in_memory_truncated":false,)"
      R"("top_spilled":[],"top_spilled_scanned":0,"top_spilled_truncated":false,)"
      R"("transfer":{"counter_bytes_received":9,"deserialize_ns":0,"recv_bytes":0,"recv_count":0,"recv_ns":0,)"
      R"("send_bytes":8,"send_count":10,"send_ns":11,"send_serialize_ns":7},)"
      R"("worker":"tcp://10.0.0.1:7"})");
}

TEST(DeathDumpDocument, TopListsKeepTheTwentyLargestThenKeyOrder) {
  testing::WorkerStateProbe st(TaskKey("w"), 1);
  // Keys run from k101 to k125 with sizes 1 to 25. Adding 100 keeps every number three digits
  // wide, so key order and numeric order agree.
  for (int i = 1; i <= 25; ++i) hold(st, ("k" + std::to_string(100 + i)).c_str(), i);
  hold(st, "k-tie-b", 24);
  hold(st, "k-tie-a", 24);
  hold(st, "unsized", std::nullopt);
  auto d = full(st);
  auto t = top(d, "top_in_memory");
  ASSERT_EQ(t.size(), 20u);
  EXPECT_EQ(t[0], (std::pair<std::string, int64_t>{"k125", 25}));
  // Three values share size 24. They come in key order, and '-' sorts before the digits, so both
  // tie keys precede k124.
  EXPECT_EQ(t[1], (std::pair<std::string, int64_t>{"k-tie-a", 24}));
  EXPECT_EQ(t[2], (std::pair<std::string, int64_t>{"k-tie-b", 24}));
  EXPECT_EQ(t[3], (std::pair<std::string, int64_t>{"k124", 24}));
  // Index 0 holds 25, indexes 1 to 3 hold 24, and index 4 starts at 23, so index 19 holds 23 - 15
  // = 8.
  EXPECT_EQ(t[19].second, 8);
  EXPECT_EQ(d.at("top_in_memory_scanned").as_uint64(), 27u);  // the unsized value is not counted

  // Spilled values are ranked by the size in their entry, and the in-memory values already held do
  // not appear among them.
  st.spilled[TaskKey("s1")] = SpilledEntry{"/p1", 10};
  st.spilled[TaskKey("s2")] = SpilledEntry{"/p2", 30};
  auto s = top(full(st), "top_spilled");
  EXPECT_EQ(s, (std::vector<std::pair<std::string, int64_t>>{{"s2", 30}, {"s1", 10}}));
}

// A value counts as spillable when it has at least 1024 bytes, is not already spilling, has no
// pending send, and is neither a dependency of an executing, ready or waiting-on-disk task nor in
// the release set of an executing one.
TEST(DeathDumpDocument, SpillableEstimateLeavesOutWhatIsNeeded) {
  testing::WorkerStateProbe st(TaskKey("w"), 1);
  struct Case {
    const char* key;
    int64_t size;
    bool counted;
  };
  // 1023 and 1024 sit on either side of the size threshold; the 4096-byte rows are large enough
  // that only their role decides. The two roc rows differ just in the state of the task naming
  // them: executing holds the value back, ready does not.
  const std::vector<Case> cases = {
      {"small", 1023, false},         {"free", 1024, true},         {"spilling", 4096, false},
      {"wanted", 4096, false},        {"dep-exec", 4096, false},    {"dep-ready", 4096, false},
      {"dep-disk", 4096, false},      {"roc-exec", 4096, false},    {"roc-ready-only", 4096, true},
  };
  for (const auto& c : cases) hold(st, c.key, c.size);
  st.spilling.insert(TaskKey("spilling"));
  st.pending_sends[TaskKey("wanted")] = {TaskKey("client")};
  // Each task is entered both in the task table and in the collection matching its state, as the
  // two have to agree.
  st.tasks.emplace(TaskKey("E"), task("E", WorkerTaskState::Executing, {"dep-exec"}, {"roc-exec"}));
  st.executing.insert(TaskKey("E"));
  st.tasks.emplace(TaskKey("R"), task("R", WorkerTaskState::Ready, {"dep-ready"}, {"roc-ready-only"}));
  st.ready.add(TaskKey("R"), Priority{});
  st.tasks.emplace(TaskKey("D"), task("D", WorkerTaskState::WaitingOnDisk, {"dep-disk"}));
  st.waiting_on_disk.add(TaskKey("D"), Priority{});
  auto spill = full(st).at("spill");
  // The two are "free" and "roc-ready-only", which also make up the byte sum of 1024 + 4096 =
  // 5120.
  EXPECT_EQ(spill.at("spillable_estimate_count").as_uint64(), 2u);
  EXPECT_EQ(spill.at("spillable_estimate_bytes").as_uint64(), 1024u + 4096u);
  // Scanned covers all values looked at, including those turned down, so it exceeds the count.
  EXPECT_EQ(spill.at("spillable_estimate_scanned").as_uint64(), cases.size());
  EXPECT_FALSE(spill.at("spillable_estimate_truncated").as_bool());
}

// A clock that reads `start` for its first `n` reads and then jumps 20 ms ahead.
std::function<uint64_t()> expiring_after(int n) {
  // The counter is shared through a pointer because std::function copies its callable: copies made
  // while passing the clock along still advance one common count.
  auto reads = std::make_shared<int>(0);
  // The post-increment makes reads 1 to n return 0 and read n + 1 the later time. With n = 4 the
  // fifth read is the first to return 20'000'000, exactly the budget, so reaching the deadline
  // already counts as expired.
  return [reads, n] { return (*reads)++ < n ? uint64_t{0} : uint64_t{20'000'000}; };
}

TEST(DeathDumpDocument, ScansShareTheTwentyMillisecondBudget) {
  testing::WorkerStateProbe st(TaskKey("w"), 1);
  // 200 values are enough for a fourth check at 192, since the clock is consulted once every 64
  // values.
  for (int i = 0; i < 200; ++i) hold(st, ("v" + std::to_string(i)).c_str(), 2000 + i);
  for (int i = 0; i < 5; ++i) st.spilled[TaskKey("s" + std::to_string(i))] = SpilledEntry{"/p", 1};

  // Read 1 sets the deadline; checks at 0, 64 and 128 pass; the one at 192 finds it expired.
  auto d = full(st, {}, {}, expiring_after(4));
  EXPECT_TRUE(d.at("top_in_memory_truncated").as_bool());
  // Three full strides of 64 were visited before the check at 192 stopped the scan.
  EXPECT_EQ(d.at("top_in_memory_scanned").as_uint64(), 192u);
  // A cut-short scan still reports the largest of what it did see, here a full list of twenty.
  EXPECT_EQ(top(d, "top_in_memory").size(), 20u);
  // The later scans stop at their first check.
  EXPECT_TRUE(d.at("top_spilled_truncated").as_bool());
  EXPECT_EQ(d.at("top_spilled_scanned").as_uint64(), 0u);
  EXPECT_TRUE(d.at("top_spilled").as_array().empty());
  const auto& spill = d.at("spill");
  EXPECT_TRUE(spill.at("spillable_estimate_truncated").as_bool());
  EXPECT_EQ(spill.at("spillable_estimate_scanned").as_uint64(), 0u);
  // Counts are not budgeted.
  EXPECT_EQ(d.at("state").at("data").as_uint64(), 200u);

  // The same state with a clock that stands still is scanned to the end, which shows that the
  // truncation above came from time and not from the amount of data.
  auto untouched = full(st, {}, {}, still_clock());
  EXPECT_FALSE(untouched.at("top_in_memory_truncated").as_bool());
  EXPECT_EQ(untouched.at("top_spilled_scanned").as_uint64(), 5u);
  EXPECT_EQ(untouched.at("spill").at("spillable_estimate_scanned").as_uint64(), 200u);
}

// The count covers all 60 tasks while the sample stops at 50. Which fifty are picked is not
// checked, only that they come out sorted.
TEST(DeathDumpDocument, SamplesAreTheFirstFiftyFoundSorted) {
  testing::WorkerStateProbe st(TaskKey("w"), 1);
  for (int i = 0; i < 60; ++i) {
    std::string k = "m" + std::to_string(i);
    st.tasks.emplace(TaskKey(k), task(k.c_str(), WorkerTaskState::Memory));
  }
  auto d = full(st);
  EXPECT_EQ(d.at("task_state_counts").at("memory").as_uint64(), 60u);
  const auto& sample = d.at("task_state_samples").at("memory").as_array();
  ASSERT_EQ(sample.size(), 50u);
  // Strictly less between neighbours also rules out duplicates. The order is that of strings, so
  // m10 comes before m2.
  for (size_t i = 1; i < sample.size(); ++i) EXPECT_LT(sample[i - 1].as_string(), sample[i].as_string());
}

TEST(DeathDumpDocument, FractionsAndLimitsWithoutDenominators) {
  testing::WorkerStateProbe st(TaskKey("w"), 1);
  st.cgroup_memory_max = 6000;  // kept from an earlier heartbeat
  SigtermSnapshot snap;
  // The fresh reading has usage but no limit. The limit then falls back to the one kept in the
  // state, while the usage still comes from the reading.
  snap.cgroup = CgroupMemory{std::nullopt, 100, 50};
  auto m = full(st, snap).at("memory");
  EXPECT_TRUE(m.at("limit_bytes").is_null());
  EXPECT_TRUE(m.at("pressure_fraction").is_null());
  EXPECT_TRUE(m.at("allocator").is_null());
  EXPECT_EQ(m.at("cgroup_memory_max_bytes").as_uint64(), 6000u);  // the kept limit
  EXPECT_EQ(m.at("cgroup_current_bytes").as_uint64(), 100u);      // usage from the fresh reading

  // A limit of 0 must give a null fraction instead of a division by zero. The kept limit is reset
  // so that 6000 cannot serve as denominator.
  snap.cgroup = CgroupMemory{0, 100, 50};
  st.cgroup_memory_max.reset();
  EXPECT_TRUE(full(st, snap).at("memory").at("cgroup_nonreclaimable_fraction").is_null());
}

TEST(DeathDumpDocument, MinimalFormHoldsOnlyItsMembers) {
  SigtermSnapshot snap{9, 3, 100, -0, std::nullopt, std::nullopt};
  // Takes the worker's address as text and no state, so it can be built when the state lock was
  // not obtained. The wait of 50'000'000 ns equals the 50 ms timeout in the expected text. With no
  // cgroup reading the usage figures are 0, but the limit and fraction are null.
  auto d = build_minimal_dump("tcp://h:1", snap, TransferCountersCopy{}, 50'000'000);
  EXPECT_EQ(to_sorted_compact_json(d),
            R"({"kind":"molvex_worker_sigterm_dump","memory":{"allocator":null,"cgroup_current_bytes":0,)"
            R"("cgroup_memory_max_bytes":null,"cgroup_nonreclaimable_bytes":0,"cgroup_nonreclaimable_fraction":null,)"
            R"("fresh_rss_bytes":100,"inbound_in_flight_bytes":0,"known_transient_bytes":0,)"
            R"("spill_compressed_bytes":0,"spill_serialized_bytes":0,"transfer_send_compressed_bytes":0,)"
            R"("transfer_send_serialized_bytes":0,"unspill_current_compressed_bytes":0,"unspill_decompressed_bytes":0},)"
            R"("pid":3,"signal":"SIGTERM","state_lock_acquired":false,"state_lock_timeout_ms":50,)"
            R"("state_lock_wait_ns":50000000,"timestamp_ns":9,)"
            R"("transfer":{"counter_bytes_received":0,"send_bytes":0,"send_count":0,"send_ns":0,"send_serialize_ns":0},)"
            R"("worker":"tcp://h:1"})");
}

// A whole double has to keep ".0" so that a reader sees a floating-point number and not an
// integer; Boost.JSON's own serializer would write 1.0 in exponent form.
TEST(DumpJson, WholeDoublesKeepTheirPoint) {
  EXPECT_EQ(to_sorted_compact_json(json::value(1.0)), "1.0");
  EXPECT_EQ(to_sorted_compact_json(json::value(0.1)), "0.1");
}

}  // namespace
}  // namespace molvex::worker
