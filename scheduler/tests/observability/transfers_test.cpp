/*
 * Checks the report on pending transfers and the two reports that total traffic and spilling per
 * key prefix. The first gathers pending transfers into one row per data key and source, and takes
 * each row's age from the start events in the log, so its tests fill both by hand and move a fake
 * clock. The prefix reports add the figures of live workers to those kept for retired ones, then
 * sort by weight. A last test reads the empty reports through the routes.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "scheduler/observability/transfers.hpp"
#include "core/scheduler/test_access.hpp"
#include "state_fixture.hpp"

namespace molvex::observability {
namespace {

using namespace testing;
namespace ev = scheduler::ev;

// A state whose monotonic clock the test moves (start at 1 s).
struct ClockedState {
  // Must stay declared before st: members are initialised in declaration order, and the
  // initializer of st copies this pointer into its clock.
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(1'000'000'000);
  SchedulerState st{[this] {
    auto c = scheduler::SchedulerClock::system();
    // The clock holds its own shared pointer to the counter, so storing a new value through now
    // changes what the state reads next.
    c.monotonic_ns = [n = now] { return n->load(); };
    return c;
  }()};
};

// Entries are keyed by data key and target, so a second call with the same pair replaces the
// first. Without for_task the transfer counts as being for the key itself.
void pend(SchedulerState& st, const char* key, const char* from, const char* to, int64_t nbytes, uint64_t sends,
          const char* for_task = nullptr) {
  writable_model(st).pending_transfers[scheduler::TransferKey(TaskKey(key), WorkerAddress(to))] =
      scheduler::PendingTransfer{TaskKey(for_task ? for_task : key), WorkerAddress(from), nbytes, sends};
}

TEST(TransfersReport, RowsPerKeyAndSource) {
  ClockedState c;
  auto& st = c.st;
  pend(st, "x-1", "A", "C", 100, 1, "y-1");
  pend(st, "x-1", "A", "B", 100, 0);          // a count of 0 weighs 1
  pend(st, "x-1", "D", "E", 100, 3);          // same key from another source: its own row
  pend(st, "z-1", "A", "B", 10, 1);
  // The second argument is the time since the state was made, in microseconds: 500'000 is 500 ms.
  st.append_event(ev::TransferStart{TaskKey("x-1"), WorkerAddress("A"), WorkerAddress("C"), 100, {}}, 500'000);
  st.append_event(ev::TransferStart{TaskKey("x-1"), WorkerAddress("A"), WorkerAddress("B"), 100, {}}, 100'000);
  st.append_event(ev::TransferStart{TaskKey("x-1"), WorkerAddress("A"), WorkerAddress("B"), 100, {}}, 200'000);
  st.append_event(ev::TransferStart{TaskKey("z-1"), WorkerAddress("A"), WorkerAddress("B"), 10, {}}, 2'000'000);
  c.now->store(1'000'000'000 + 900'000'000);  // 900 ms after the state was made

  auto r = compute_transfers(st, 50);
  EXPECT_EQ(r->total, 4u);
  // Each transfer counts its size times its sends, with 0 taken as 1: 300 from D, 100 + 100 from A
  // for x-1, and 10 for z-1. Four transfers make three rows, since the two targets of x-1 from A
  // share one, and rows are sorted by these bytes, largest first.
  EXPECT_EQ(r->total_bytes, 300 + 200 + 10);
  ASSERT_EQ(r->transfers.size(), 3u);
  const auto& d = r->transfers[0];
  EXPECT_EQ(d.from_worker, "D");
  EXPECT_EQ(d.total_bytes, 300);
  EXPECT_EQ(d.oldest_age_ms, std::nullopt);  // no start retained
  const auto& a = r->transfers[1];
  EXPECT_EQ(a.from_worker, "A");
  EXPECT_EQ(a.to_workers, (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(a.total_bytes, 200);
  // The later start of (x-1, B) replaced the earlier; the oldest of B and C is 200 ms.
  EXPECT_EQ(a.oldest_age_ms, 700u);
  // A start after "now" (a clock that moved back) gives age 0.
  EXPECT_EQ(r->transfers[2].oldest_age_ms, 0u);
  std::string json = json_of(*r);
  // The object closes right after total_bytes, so an unknown age leaves its key out instead of
  // writing null.
  EXPECT_NE(json.find(R"({"data_key":"x-1","from_worker":"D","to_workers":["E"],"for_task":"x-1","nbytes":100,"total_bytes":300})"),
            std::string::npos)
      << json;

  // The totals cover all pending transfers, even when the limit leaves no rows.
  auto none = compute_transfers(st, 0);
  EXPECT_EQ(json_of(*none), R"({"timestamp_ms":0,"total":4,"returned":0,"total_bytes":510,"transfers":[]})");
}

TEST(TransfersReport, SaturatesHugeRows) {
  SchedulerState st;
  // Three sends of half the maximum would overflow int64_t, so the row has to stop at INT64_MAX.
  pend(st, "big", "A", "B", INT64_MAX / 2, 3);
  EXPECT_EQ(compute_transfers(st, 50)->transfers.at(0).total_bytes, INT64_MAX);
}

TEST(PrefixReports, NetAndDiskTotalsKeepRetiredWorkers) {
  SchedulerState st;
  TransferPrefixMetrics net;
  net.send_msgs = 0.5;
  net.send_logical_bytes = 10;
  net.recv_logical_bytes = 5;
  net.codecs.logical[3] = 7;
  // The same figures go in as retired and as live, so each inc total must come out doubled: 0.5 +
  // 0.5 messages and 7 + 7 in codec slot 3.
  writable_model(st).retired_transfer_prefixes[TaskKey("inc")] = net;
  auto& w = add_worker(st, "A");
  w.transfer_prefixes.emplace_back("inc", net);
  TransferPrefixMetrics small;
  small.recv_logical_bytes = 5;
  // Much sent but little received: add comes after inc in the transfer report, which goes by bytes
  // received, and first in the compression report, which weighs both directions.
  small.send_logical_bytes = 100;
  w.transfer_prefixes.emplace_back("add", small);
  SpillPrefixMetrics spill;
  spill.spill_logical_bytes = 30;
  w.spill_prefixes.emplace_back("only-spilled", spill);
  SpillPrefixMetrics tie;
  tie.unspill_logical_bytes = 30;
  writable_model(st).retired_spill_prefixes[TaskKey("also-spilled")] = tie;

  auto tp = compute_transfer_prefixes(st);
  // Two rows, because prefixes with spill figures alone do not belong in the transfer report.
  ASSERT_EQ(tp->prefixes.size(), 2u);
  EXPECT_EQ(tp->prefixes[0].first, "inc");  // recv 10 beats recv 5
  EXPECT_EQ(tp->prefixes[0].second.send_msgs, 1.0);
  EXPECT_EQ(tp->prefixes[0].second.codecs.logical[3], 14u);
  std::string tj = json_of(*tp);
  EXPECT_NE(tj.find(R"({"prefix":"inc","send_msgs":1.0,"send_keys":0,"send_logical_bytes":20,"send_wire_bytes":0,)"),
            std::string::npos)
      << tj;
  EXPECT_NE(tj.find(R"("codecs":{"logical":[0,0,0,14,0],"wire":[0,0,0,0,0],"count":[0,0,0,0,0]}})"), std::string::npos);

  auto cp = compute_compression_prefixes(st);
  std::vector<std::string> order;
  for (const auto& row : cp->prefixes) order.push_back(row.prefix);
  // Weights: add 105, inc 30, also-spilled 30, only-spilled 30 (equal weights by name).
  EXPECT_EQ(order, (std::vector<std::string>{"add", "also-spilled", "inc", "only-spilled"}));
  std::string cj = json_of(*cp);
  EXPECT_TRUE(cj.starts_with(R"({"timestamp_ms":0,"codecs":["raw","lz4","lz4+shuffle","zstd","zstd+shuffle"],"prefixes":[)")) << cj;
  EXPECT_NE(cj.find(R"({"prefix":"only-spilled","disk":{"spill_keys":0,"spill_logical_bytes":30,)"), std::string::npos) << cj;
  // A prefix with no spill figures has no "disk" key.
  EXPECT_NE(cj.find(R"("recv_deserialize_ns":0,"codecs":{"logical":[0,0,0,0,0],"wire":[0,0,0,0,0],"count":[0,0,0,0,0]}}},)"
                    R"({"prefix":"also-spilled","disk")"),
            std::string::npos);
}

TEST(PrefixReports, EmptyAndThroughRoutes) {
  ApiFixture f;
  EXPECT_EQ(f.get("/transfers").body.substr(0, 14), R"({"timestamp_ms)");
  // With nothing recorded the key is still there and holds an empty array.
  EXPECT_EQ(boost::json::parse(f.get("/transfers/prefixes").body).at("prefixes"), boost::json::array());
  EXPECT_EQ(boost::json::parse(f.get("/compression/prefixes").body).at("prefixes"), boost::json::array());
  auto t = boost::json::parse(f.get("/transfers", "limit=0").body);
  EXPECT_EQ(t.at("total"), 0);
  EXPECT_EQ(t.at("total_bytes"), 0);
}

}  // namespace
}  // namespace molvex::observability
