// Transfer orders between workers: the room test, parking and draining in FIFO order,
// cancellation of parked and in-flight orders, and every road of a failure report. Each
// scenario ends with the model validated and, once its orders are settled, every transfer
// counter back at 0 and every table empty.
#include "fixture.hpp"
#include "core/scheduler/handlers.hpp"
#include "core/metrics/metrics.hpp"
#include "core/scheduler/test_access.hpp"

namespace molvex::scheduler::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Transfers : public SchedulerTest {
 protected:
  WorkerOutbox out;

  void issue(std::string_view src, std::string_view key, int64_t n, std::string_view dest,
             std::optional<std::string_view> for_task = std::nullopt) {
    machine_steps(*st).issue_or_defer_send(TaskKey(src), TaskKey(key), n, TaskKey(dest),
                            for_task ? std::optional<TaskKey>(TaskKey(*for_task)) : std::nullopt, out);
    validated();
  }
  void drop(std::string_view key, std::string_view dest) {
    machine_steps(*st).drop_pending_transfer(TaskKey(key), TaskKey(dest), out);
    validated();
  }
  // The worker messages of the report land in `out`; the client messages are returned.
  ClientOutbox failed(std::vector<std::string> keys, std::string_view src, std::string_view dest,
                      std::string_view reason) {
    std::vector<TaskKey> ks(keys.begin(), keys.end());
    Outboxes o = st->handle_transfer_failed(ks, TaskKey(src), TaskKey(dest), reason);
    EXPECT_FALSE(st->stopped()) << *st->fatal_error();
    validated();
    out.merge(std::move(o.workers));
    return std::move(o.clients);
  }
  void validated() {
    auto v = try_validate_state(*st);
    EXPECT_FALSE(v.has_value()) << v->to_string();
  }
  std::vector<std::string> sent() {
    auto l = lines(out);
    out = WorkerOutbox();
    return l;
  }
  const PendingTransfer* pending(std::string_view key, std::string_view dest) {
    auto it = st->model().pending_transfers.find(TransferKey{TaskKey(key), TaskKey(dest)});
    return it == st->model().pending_transfers.end() ? nullptr : &it->second;
  }
  bool leased(std::string_view key, std::string_view dest) {
    return st->model().transfer_leases.contains(TransferKey{TaskKey(key), TaskKey(dest)});
  }
  // Values held by `holders`, one task per key.
  void data(std::initializer_list<std::string_view> keys, std::vector<std::string> holders, int64_t nbytes) {
    for (auto k : keys) {
      add_task(k);
      hold(k, holders, nbytes);
    }
  }
  // x (30 bytes) is held on s; t needs it and may run only on d, so placing t orders x
  // from s to d.
  Outboxes t_on_d_orders_x_from_s() {
    add_worker("s");
    add_worker("d");
    add_task("x");
    add_task("t", {"x"});
    want("c", "t");
    hold("x", {"s"}, 30);
    task("t").worker_restrictions = std::make_unique<std::vector<WorkerAddress>>(1, TaskKey("d"));
    return run({{"t", S::Waiting}});
  }
  void expect_quiet() {
    EXPECT_TRUE(st->model().pending_transfers.empty());
    EXPECT_TRUE(st->model().transfer_leases.empty());
    EXPECT_TRUE(st->model().transfer_destinations.empty());
    EXPECT_EQ(st->model().total_pending_bytes, 0);
    for (const auto& [a, w] : st->model().workers) {
      EXPECT_EQ(w.pending_in, 0) << a.str();
      EXPECT_EQ(w.pending_count, 0u) << a.str();
      EXPECT_TRUE(w.outbound.empty()) << a.str();
      EXPECT_EQ(w.outbound_bytes, 0) << a.str();
    }
  }
};

TEST_F(Transfers, RoomTest) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    std::optional<uint64_t> credit;
    std::optional<uint64_t> memory_limit;
    int64_t pending_in;
    uint64_t pending_count;
    int64_t n;
    bool room;
  };
  const Case cases[] = {
      {"no credit, no limit: never parks", std::nullopt, std::nullopt, 1'000'000'000, 50, kMax, true},
      {"credit used up", 2, std::nullopt, 10, 2, 1, false},
      {"credit left", 2, std::nullopt, 10, 1, 1, true},
      {"credit 0 is no limit", 0, std::nullopt, 10, 100, 1, true},
      {"nothing in flight: any size", std::nullopt, 1000, 0, 0, 1'000'000, true},
      {"up to a fifth of the limit", std::nullopt, 1000, 150, 1, 50, true},
      {"past a fifth of the limit", std::nullopt, 1000, 150, 1, 51, false},
      {"the fifth is truncated", std::nullopt, 1004, 150, 1, 51, false},
      {"credit decides first", 1, 1'000'000, 1, 1, 1, false},
      {"largest limit", std::nullopt, UINT64_MAX, 1, 1, 3'000'000'000'000'000'000, true},
      {"sum saturates", std::nullopt, UINT64_MAX, kMax, 1, kMax, false},
  };
  add_worker("d");
  for (const auto& c : cases) {
    writable_model(*st).transfer_credit_count = c.credit;
    worker("d").memory_limit = c.memory_limit;
    worker("d").pending_in = c.pending_in;
    worker("d").pending_count = c.pending_count;
    EXPECT_EQ(st->has_room(TaskKey("d"), c.n), c.room) << c.name;
  }
  EXPECT_TRUE(st->has_room(TaskKey("unregistered"), kMax));
}

TEST_F(Transfers, CreditParksTheThirdOrderUntilOneCompletes) {
  writable_model(*st).transfer_credit_count = 2;
  add_worker("s");
  add_worker("d");
  data({"x1", "x2", "x3"}, {"s"}, 10);
  issue("s", "x1", 10, "d", "t");
  issue("s", "x2", 10, "d");
  issue("s", "x3", 10, "d");
  EXPECT_THAT(sent(), ElementsAre("s: SendData [x1] -> d", "s: SendData [x2] -> d"));
  EXPECT_TRUE(leased("x1", "d") && leased("x2", "d"));
  EXPECT_FALSE(leased("x3", "d"));
  ASSERT_NE(pending("x3", "d"), nullptr);
  EXPECT_EQ(pending("x1", "d")->for_task, TaskKey("t"));
  EXPECT_EQ(pending("x2", "d")->for_task, TaskKey("x2"));
  EXPECT_EQ(worker("d").pending_count, 2u);
  EXPECT_EQ(worker("d").pending_in, 20);
  EXPECT_EQ(worker("d").outbound_bytes, 10);
  EXPECT_EQ(st->model().total_pending_bytes, 20);
  EXPECT_EQ(worker("s").heartbeat.bytes_sent, 20u);
  EXPECT_EQ(events_of<ev::TransferStart>().size(), 2u);

  drop("x1", "d");
  EXPECT_THAT(sent(), ElementsAre("s: SendData [x3] -> d"));
  EXPECT_TRUE(leased("x3", "d"));
  EXPECT_EQ(worker("d").pending_count, 2u);
  EXPECT_TRUE(worker("d").outbound.empty());

  drop("x2", "d");
  drop("x3", "d");
  expect_quiet();
}

TEST_F(Transfers, NewOrderOvertakesParkedOneAndParkedOnesLeaveInOrder) {
  add_worker("s");
  add_worker("d").memory_limit = 1000;
  data({"a"}, {"s"}, 150);
  data({"b"}, {"s"}, 100);
  data({"c"}, {"s"}, 10);
  data({"e"}, {"s"}, 5);
  issue("s", "a", 150, "d");  // nothing in flight: sent
  issue("s", "b", 100, "d");  // 250 > 200: parked
  issue("s", "c", 10, "d");   // tested on its own: 160 fits
  issue("s", "e", 5, "d");    // fits too, still ahead of b
  EXPECT_THAT(sent(), ElementsAre("s: SendData [a] -> d", "s: SendData [c] -> d", "s: SendData [e] -> d"));
  EXPECT_EQ(worker("d").outbound.size(), 1u);
  EXPECT_EQ(worker("d").pending_in, 165);

  // Cancelling e leaves 160 in flight: b (260) still does not fit and nothing moves.
  drop("e", "d");
  EXPECT_THAT(sent(), IsEmpty());
  // a completes: 10 + 100 fits.
  drop("a", "d");
  EXPECT_THAT(sent(), ElementsAre("s: SendData [b] -> d"));
  EXPECT_EQ(worker("d").pending_in, 110);
  drop("b", "d");
  drop("c", "d");
  expect_quiet();
}

TEST_F(Transfers, LargeParkedOrderBlocksSmallerOnesBehindIt) {
  add_worker("s");
  add_worker("d").memory_limit = 1000;
  data({"a"}, {"s"}, 100);
  data({"c"}, {"s"}, 60);
  data({"big"}, {"s"}, 150);
  data({"small"}, {"s"}, 45);
  issue("s", "a", 100, "d");
  issue("s", "c", 60, "d");
  issue("s", "big", 150, "d");    // 310: parked
  issue("s", "small", 45, "d");   // 205: parked behind big
  EXPECT_THAT(sent(), ElementsAre("s: SendData [a] -> d", "s: SendData [c] -> d"));
  // c completes: small would fit now (145) but waits behind big (250).
  drop("c", "d");
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_EQ(worker("d").outbound.size(), 2u);
  // a completes: big goes (nothing in flight), then small fits beside it (195).
  drop("a", "d");
  EXPECT_THAT(sent(), ElementsAre("s: SendData [big] -> d", "s: SendData [small] -> d"));
  drop("big", "d");
  drop("small", "d");
  expect_quiet();
}

TEST_F(Transfers, CancellingParkedAndInFlightOrders) {
  writable_model(*st).transfer_credit_count = 1;
  add_worker("s");
  add_worker("d");
  data({"x", "y"}, {"s"}, 40);
  issue("s", "x", 40, "d");
  issue("s", "y", 40, "d");  // parked behind the credit
  ASSERT_THAT(sent(), ElementsAre("s: SendData [x] -> d"));
  // x times out with s its only holder: re-sent from s, counted twice.
  failed({"x"}, "s", "d", "transfer timed out after 121.0s without DataReceived or TransferFailed");
  ASSERT_EQ(pending("x", "d")->sends, 2u);
  ASSERT_EQ(worker("d").pending_count, 2u);
  sent();

  // Cancelling the parked order touches only the queue.
  drop("y", "d");
  EXPECT_TRUE(worker("d").outbound.empty());
  EXPECT_EQ(worker("d").outbound_bytes, 0);
  EXPECT_EQ(worker("d").pending_in, 80);
  EXPECT_EQ(worker("d").pending_count, 2u);
  EXPECT_EQ(st->model().total_pending_bytes, 80);
  // Cancelling the in-flight order sent twice takes both sends back.
  drop("x", "d");
  EXPECT_THAT(sent(), IsEmpty());
  expect_quiet();
}

TEST_F(Transfers, TimedOutOrderIsResentFromItsOnlyHolderThenWoundDown) {
  add_worker("s");
  add_worker("d");
  data({"x"}, {"s"}, 64);
  issue("s", "x", 64, "d", "t");
  sent();
  t.span += 5'000'000'000;
  failed({"x"}, "s", "d", "transfer timed out after 120.0s without DataReceived or TransferFailed");
  EXPECT_THAT(sent(), ElementsAre("s: SendData [x] -> d"));
  ASSERT_NE(pending("x", "d"), nullptr);
  EXPECT_EQ(pending("x", "d")->sends, 2u);
  EXPECT_EQ(pending("x", "d")->for_task, TaskKey("t"));
  EXPECT_EQ(st->model().transfer_leases.find(TransferKey{TaskKey("x"), TaskKey("d")})->second, t.span);
  EXPECT_EQ(worker("d").pending_count, 2u);
  EXPECT_EQ(worker("d").pending_in, 128);
  EXPECT_EQ(st->model().total_pending_bytes, 128);
  EXPECT_EQ(worker("s").heartbeat.bytes_sent, 128u);
  auto starts = events_of<ev::TransferStart>();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].for_task, std::nullopt);

  // One of the two sends fails for another reason: the pair stays in flight, once.
  failed({"x"}, "s", "d", "connection reset");
  EXPECT_THAT(sent(), IsEmpty());
  ASSERT_NE(pending("x", "d"), nullptr);
  EXPECT_EQ(pending("x", "d")->sends, 1u);
  EXPECT_EQ(worker("d").pending_count, 1u);
  EXPECT_EQ(worker("d").pending_in, 64);
  // The second fails too: retried from s, a fresh order.
  failed({"x"}, "s", "d", "connection reset");
  EXPECT_THAT(sent(), ElementsAre("s: SendData [x] -> d"));
  EXPECT_EQ(pending("x", "d")->sends, 1u);
  EXPECT_EQ(pending("x", "d")->for_task, TaskKey("t"));
  EXPECT_EQ(worker("d").pending_count, 1u);
  drop("x", "d");
  expect_quiet();
}

TEST_F(Transfers, FailureRetriesFromAnotherHolderFirst) {
  struct Case {
    const char* reason;
    const char* log;
  };
  const Case cases[] = {
      {"transfer timed out after 130.0s without DataReceived or TransferFailed", "Retrying transfer of x from h to d"},
      {"connection refused", "Retrying transfer of x from h to d"},
      {"data not found", "Source s lost x; retrying transfer to d from h"},
  };
  for (const auto& c : cases) {
    make();
    out = WorkerOutbox();
    add_worker("s");
    add_worker("h");
    add_worker("d");
    data({"x"}, {"s", "h"}, 30);
    issue("s", "x", 30, "d", "t");
    sent();
    LogCapture logs;
    failed({"x"}, "s", "d", c.reason);
    EXPECT_THAT(sent(), ElementsAre("h: SendData [x] -> d")) << c.reason;
    EXPECT_EQ(logs.count(c.log), 1u) << c.reason;
    ASSERT_NE(pending("x", "d"), nullptr);
    EXPECT_EQ(pending("x", "d")->from_worker, TaskKey("h"));
    EXPECT_EQ(pending("x", "d")->for_task, TaskKey("t"));
    EXPECT_EQ(worker("d").pending_count, 1u) << c.reason;
    EXPECT_EQ(worker("d").pending_in, 30) << c.reason;
    // Only a source that lost the data stops counting as a holder.
    EXPECT_EQ(task("x").who_has.contains(TaskKey("s")), std::string_view(c.reason) != "data not found");
    drop("x", "d");
    expect_quiet();
  }
}

TEST_F(Transfers, ReportNamingAnotherSourceChangesNothingForThePair) {
  for (std::string_view reason : {"transfer timed out after 121.0s", "connection reset", "data not found"}) {
    make();
    out = WorkerOutbox();
    add_worker("s");
    add_worker("other");
    add_worker("d");
    data({"x"}, {"s", "other"}, 30);
    issue("s", "x", 30, "d");
    sent();
    const uint64_t lease = st->model().transfer_leases.begin()->second;
    t.span += 1000;
    const uint64_t failures = st->model().metrics->transfer_failures.value.load();
    failed({"x"}, "other", "d", reason);
    EXPECT_THAT(sent(), IsEmpty()) << reason;
    EXPECT_EQ(pending("x", "d")->from_worker, TaskKey("s"));
    EXPECT_EQ(pending("x", "d")->sends, 1u);
    EXPECT_EQ(st->model().transfer_leases.begin()->second, lease);
    EXPECT_EQ(worker("d").pending_in, 30);
    EXPECT_EQ(worker("d").pending_count, 1u);
    EXPECT_EQ(st->model().total_pending_bytes, 30);
    EXPECT_EQ(st->model().metrics->transfer_failures.value.load(), failures + 1);
    EXPECT_EQ(events_of<ev::TransferFailed>().size(), 1u);
    // A reporter that says it lost the data is no longer a holder, stale or not.
    EXPECT_EQ(task("x").who_has.contains(TaskKey("other")), reason != "data not found") << reason;
    drop("x", "d");
    expect_quiet();
  }
}

TEST_F(Transfers, ReportForDepartedDestinationClearsBookkeepingWithoutRetry) {
  add_worker("s");
  data({"x", "y"}, {"s"}, 25);
  issue("s", "x", 25, "gone");
  issue("s", "y", 25, "gone");
  sent();
  ASSERT_EQ(st->model().total_pending_bytes, 50);
  LogCapture logs;
  const uint64_t failures = st->model().metrics->transfer_failures.value.load();
  EXPECT_TRUE(failed({"x", "y"}, "s", "gone", "connection reset").empty());
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_EQ(st->model().metrics->transfer_failures.value.load(), failures + 2);
  EXPECT_EQ(events_of<ev::TransferFailed>().size(), 2u);
  EXPECT_EQ(logs.count("TransferFailed: [\"x\", \"y\"] from s to gone: connection reset"), 1u);
  EXPECT_EQ(logs.count("Dropping retry of [\"x\", \"y\"] to gone - destination already removed"), 1u);
  expect_quiet();

  EXPECT_TRUE(failed({}, "s", "gone", "connection reset").empty());
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_EQ(logs.count("Dropping retry of [] to gone - destination already removed"), 1u);
}

TEST_F(Transfers, LostLastReplicaIsComputedAgain) {
  Outboxes o = t_on_d_orders_x_from_s();
  ASSERT_EQ(task("t").state, S::Processing);
  ASSERT_THAT(lines(o.workers), ElementsAre("d: ComputeTask t", "s: SendData [x] -> d"));

  LogCapture logs;
  failed({"x"}, "s", "d", "data not found");
  EXPECT_EQ(logs.count("Data for x no longer available anywhere; recompute scheduled if still needed"), 1u);
  EXPECT_EQ(logs.count("Task x speculatively released its last replica, will recompute"), 1u);
  // x is computed again (t went back with it and waits for it).
  EXPECT_EQ(task("x").state, S::Processing);
  EXPECT_TRUE(task("x").who_has.empty());
  EXPECT_TRUE(worker("s").has_what.empty());
  EXPECT_EQ(worker("s").held_bytes, 0);
  EXPECT_EQ(task("t").state, S::Waiting);
  EXPECT_TRUE(task("t").waiting_on.contains(TaskKey("x")));
  EXPECT_THAT(sent(), ::testing::Contains(::testing::HasSubstr("ComputeTask x")));
  expect_quiet();
}

// A send that fails at once is retried at once the first time, then only after a back-off
// that doubles (the service's tick sends what is due); after the last attempt the source's
// copy is given up as a lost one is: it is freed there and the value computed again. The
// model validates while a retry is held.
TEST_F(Transfers, FailingSendBacksOffThenGivesUpTheCopy) {
  Outboxes o = t_on_d_orders_x_from_s();
  ASSERT_THAT(lines(o.workers), ElementsAre("d: ComputeTask t", "s: SendData [x] -> d"));
  auto tick = [&] {
    Outboxes r = st->send_held_transfers();
    validated();
    out.merge(std::move(r.workers));
    return sent();
  };

  failed({"x"}, "s", "d", "cannot serialise");
  EXPECT_THAT(sent(), ElementsAre("s: SendData [x] -> d"));  // the first retry goes at once
  uint64_t wait = 100'000'000;
  for (uint32_t failure = 2; failure < kTransferAttempts; ++failure, wait *= 2) {
    SCOPED_TRACE(failure);
    failed({"x"}, "s", "d", "cannot serialise");
    EXPECT_THAT(sent(), IsEmpty());
    EXPECT_EQ(pending("x", "d"), nullptr);
    EXPECT_EQ(task("t").state, S::Processing);
    t.span += wait - 1;
    EXPECT_THAT(tick(), IsEmpty());
    t.span += 1;
    EXPECT_THAT(tick(), ElementsAre("s: SendData [x] -> d"));
    EXPECT_THAT(tick(), IsEmpty());
  }
  LogCapture logs;
  failed({"x"}, "s", "d", "cannot serialise");
  EXPECT_EQ(logs.count("Sending x from s to d failed 6 times; the copy on s is given up"), 1u);
  EXPECT_THAT(sent(), ElementsAre("s: FreeKeys [x]", "d: CancelCompute t", "d: ComputeTask x"));
  EXPECT_TRUE(task("x").who_has.empty());
  EXPECT_EQ(task("x").state, S::Processing);
  EXPECT_EQ(task("t").state, S::Waiting);
  EXPECT_TRUE(st->model().transfer_retries.empty());
  expect_quiet();
}

// A delivery clears the count, and a held retry whose order is dropped is not sent.
TEST_F(Transfers, DeliveryClearsTheFailureCountAndReleaseDropsAHeldRetry) {
  add_worker("s");
  add_worker("d");
  data({"x", "y"}, {"s"}, 30);
  issue("s", "x", 30, "d", "t");
  issue("s", "y", 30, "d", "u");
  sent();
  for (int i = 0; i < 2; ++i) failed({"x", "y"}, "s", "d", "connection reset");
  EXPECT_THAT(sent(), ElementsAre("s: SendData [x] -> d", "s: SendData [y] -> d"));
  EXPECT_TRUE(st->transfer_held(TransferKey{TaskKey("x"), TaskKey("d")}));

  t.span += 100'000'000;
  Outboxes r = st->send_held_transfers();
  out.merge(std::move(r.workers));
  EXPECT_THAT(sent(), ElementsAre("s: SendData [x] -> d", "s: SendData [y] -> d"));
  handle_data_received(*st, {TaskKey("x")}, TaskKey("s"), TaskKey("d"));
  EXPECT_FALSE(st->model().transfer_retries.contains(TransferKey{TaskKey("x"), TaskKey("d")}));
  failed({"y"}, "s", "d", "connection reset");
  EXPECT_TRUE(st->transfer_held(TransferKey{TaskKey("y"), TaskKey("d")}));
  drop("y", "d");
  t.span += 10'000'000'000;
  r = st->send_held_transfers();
  out.merge(std::move(r.workers));
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_TRUE(st->model().transfer_retries.empty());
}

TEST_F(Transfers, NoSourceLeftLogsAndRetires) {
  add_worker("s");
  add_worker("d");
  data({"x"}, {"s"}, 30);
  issue("s", "x", 30, "d");
  sent();
  // The value reached d another way; s no longer counts as a holder.
  task("x").who_has.remove(TaskKey("s"));
  worker("s").has_what.erase(TaskKey("x"));
  worker("s").held_bytes = 0;
  task("x").who_has.insert(TaskKey("d"));
  worker("d").has_what.insert(TaskKey("x"));
  worker("d").held_bytes = 30;
  LogCapture logs;
  failed({"x"}, "s", "d", "connection reset");
  EXPECT_EQ(logs.count("No source available for x - task may be stuck"), 1u);
  EXPECT_THAT(sent(), IsEmpty());
  expect_quiet();
}

TEST_F(Transfers, ParkedOrderWhoseSourceLostTheDataIsReissuedFromAnotherHolder) {
  writable_model(*st).transfer_credit_count = 1;
  add_worker("s");
  add_worker("h");
  add_worker("d");
  data({"a"}, {"s"}, 10);
  data({"x"}, {"s", "h"}, 20);
  data({"y"}, {"s"}, 20);
  issue("s", "a", 10, "d");
  issue("s", "x", 20, "d", "t");
  issue("s", "y", 20, "d");
  sent();
  // s drops x and y without telling anyone about the parked orders.
  for (auto k : {"x", "y"}) {
    task(k).who_has.remove(TaskKey("s"));
    worker("s").has_what.erase(TaskKey(k));
  }
  worker("s").held_bytes = 10;
  task("y").who_has.insert(TaskKey("d"));
  worker("d").has_what.insert(TaskKey("y"));
  worker("d").held_bytes = 20;
  drop("a", "d");
  // x goes from h (its dependent kept) and takes the credit again.
  EXPECT_THAT(sent(), ElementsAre("h: SendData [x] -> d"));
  EXPECT_EQ(pending("x", "d")->for_task, TaskKey("t"));
  ASSERT_NE(pending("y", "d"), nullptr);
  // y reached d meanwhile: it is dropped when its turn comes.
  drop("x", "d");
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_EQ(pending("y", "d"), nullptr);
  expect_quiet();
}

TEST_F(Transfers, ReleasingDataDropsItsOrdersToEveryDestination) {
  add_worker("s");
  add_worker("d1");
  add_worker("d2");
  data({"x"}, {"s"}, 10);
  issue("s", "x", 10, "d1");
  issue("s", "x", 10, "d2");
  issue("s", "x", 10, "unregistered");  // the destination left without the order being settled
  ASSERT_EQ(st->model().total_pending_bytes, 30);
  run({{"x", S::Released}});
  EXPECT_FALSE(has_task("x"));
  expect_quiet();
}

TEST_F(Transfers, ReplacingAnOrderSettlesTheOldOne) {
  writable_model(*st).transfer_credit_count = 1;
  add_worker("s");
  add_worker("h");
  add_worker("d");
  data({"a"}, {"s", "h"}, 10);
  data({"x"}, {"s", "h"}, 20);
  issue("s", "x", 20, "d");  // in flight
  issue("h", "x", 20, "d");  // replaces it: the credit is free again, so it is sent
  EXPECT_THAT(sent(), ElementsAre("s: SendData [x] -> d", "h: SendData [x] -> d"));
  EXPECT_EQ(worker("d").pending_count, 1u);
  EXPECT_EQ(worker("d").pending_in, 20);
  issue("s", "a", 10, "d");  // parked
  issue("h", "a", 10, "d");  // replaces the parked one: parked once, from h
  ASSERT_EQ(worker("d").outbound.size(), 1u);
  EXPECT_EQ(worker("d").outbound.front().from_worker, TaskKey("h"));
  EXPECT_EQ(worker("d").outbound_bytes, 10);
  drop("x", "d");
  EXPECT_THAT(sent(), ElementsAre("h: SendData [a] -> d"));
  drop("a", "d");
  expect_quiet();
}

TEST_F(Transfers, DeliveriesGoOnlyToRegisteredWorkersThatStillNeedTheValue) {
  add_worker("w1");
  add_worker("w2");
  add_task("a");
  add_task("b", {"a"});
  want("c", "b");
  run({{"a", S::Processing}});
  ASSERT_EQ(task("a").processing_on, TaskKey("w1"));
  // b runs on w2 ahead of a; the departed worker and a's own worker are also listed.
  TaskState& b = task("b");
  machine_steps(*st).set_task_state(b.key, S::Waiting);
  b.waiting_on.insert(TaskKey("a"));
  task("a").waiters.insert(b.key);
  machine_steps(*st).set_task_state(b.key, S::Processing);
  b.processing_on = TaskKey("w2");
  machine_steps(*st).add_processing(worker("w2"), b.key);
  worker("w2").processing_unrunnable = 1;
  machine_steps(*st).refresh_idle(TaskKey("w2"));
  for (auto w : {"gone", "w1", "w2"}) task("a").deliver_to.insert(TaskKey(w));

  Outboxes o = finish("a", 8);
  EXPECT_THAT(lines(o.workers), ElementsAre("w1: SendData [a] -> w2"));
  EXPECT_TRUE(task("a").deliver_to.empty());
}

}  // namespace
}  // namespace molvex::scheduler::testing
