// Task reports, client requests, errors, transfers, scatter, restart and heartbeats through
// the message arms.
#include "arms_fixture.hpp"
#include "core/scheduler/handlers.hpp"
#include "core/scheduler/test_access.hpp"

namespace molvex::service::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

TEST_F(ArmsTest, ClientDesiresAsksEachHolderOnceAndAnswersWhatItCannotServe) {
  add_worker("w1");
  add_worker("w2");
  add_client("c");
  // The third argument of spec ties a task to a worker. After the next steps a and b are in memory
  // on w1 and w2, p is still running on w1, and e has failed on w2.
  submit("c", {spec("a", {}, std::vector<std::string>{"w1"}), spec("b", {}, std::vector<std::string>{"w2"}),
               spec("p", {}, std::vector<std::string>{"w1"}), spec("e", {}, std::vector<std::string>{"w2"})},
         keys({"a", "b", "p", "e"}));
  run_to_memory({"a", "b"});
  ASSERT_EQ(state_of("p"), S::Processing);
  erred("w2", "e", "pickled-error", "Traceback\nValueError: no\n");

  auto out = send(sched_msg::ClientDesires{keys({"a", "b", "p", "a", "e", "ghost"}), ClientId("c")});
  // Requests are grouped into one message per worker. The running p is asked of w1 along with the
  // finished a, and the repeated a stays in the list, giving [a, p, a].
  EXPECT_THAT(lines(out.workers), UnorderedElementsAre("w1: GetData [a, p, a] for c", "w2: GetData [b] for c"));
  auto client = lines(out.clients);
  ASSERT_EQ(client.size(), 2u);
  // An erred task is answered at once with its stored error instead of a request to a worker.
  EXPECT_EQ(client[0], "c: TaskErred e pickled-error");
  EXPECT_TRUE(client[1].starts_with("c: TaskErred ghost ")) << client[1] << ": an unknown key gets an answer";
  // Although a was asked for twice, the task records the waiting client once.
  EXPECT_EQ(task("a")->pending_data_requests.size(), 1u);
  // The error was already delivered, so no open wish of c may remain on e.
  EXPECT_FALSE(task("e")->desires_result.contains(TaskKey("c")));

  // An empty key list is valid and produces no message in either direction.
  out = send(sched_msg::ClientDesires{{}, ClientId("c")});
  EXPECT_TRUE(out.clients.empty() && out.workers.empty());
}

// Sends one completion as a single message and one as a list with one element, with the same size
// and type fields, and expects the same effect from both.
TEST_F(ArmsTest, ASingleTaskFinishedActsAsAListOfOne) {
  add_worker("w1", 2);
  submit("c", {spec("a"), spec("b")}, keys({"a", "b"}));
  sched_msg::TaskFinished one{TaskKey("a"), WorkerAddress("w1"), 8, {}, 3, {}, {}};
  auto single = send(one);
  auto list = send(sched_msg::TasksFinished{WorkerAddress("w1"), {TaskFinishedSpec{TaskKey("b"), 8, {}, 3, {}, {}}}});
  ASSERT_EQ(lines(single.clients).size(), 1u);
  // The counts are compared rather than the texts, because the two reports concern different keys.
  EXPECT_EQ(lines(single.clients).size(), lines(list.clients).size());
  EXPECT_EQ(state_of("a"), S::Memory);
  EXPECT_EQ(state_of("b"), S::Memory);
}

TEST_F(ArmsTest, ResultsForClientsKeepItemOrderPerClient) {
  auto value = [](std::string s) {
    SerializedValue v;
    v.header.assign(s.begin(), s.end());
    return v;
  };
  // The items alternate between clients c, d and c, so the output must be regrouped without
  // reversing the two that belong to c.
  sched_msg::DataForClients many;
  many.data.push_back({TaskKey("k1"), value("1"), ClientId("c"), {}});
  many.data.push_back({TaskKey("k2"), value("2"), ClientId("d"), {}});
  many.data.push_back({TaskKey("k3"), value("3"), ClientId("c"), {}});
  auto out = send(std::move(many));
  EXPECT_THAT(lines(out.clients), ElementsAre("c: TaskResult", "c: TaskResult", "d: TaskResult"));
  // The rendered lines do not show keys, so the second message for c is opened to prove that k3
  // follows k1.
  EXPECT_EQ(std::get<client_msg::TaskResult>(out.clients.find("c")->at(1).variant()).key, TaskKey("k3"));
  auto none = send(sched_msg::DataForClients{});
  EXPECT_TRUE(none.clients.empty() && none.workers.empty());
}

TEST_F(ArmsTest, ATaskErrorKeepsTheLastNonBlankTracebackLine) {
  struct Case {
    std::string traceback;
    std::optional<std::string> text;
  };
  // Blank means empty or whitespace alone. In the first row the trailing empty line and the line
  // of two spaces are skipped, leaving "ValueError: bad". A carriage return before the newline is
  // dropped, but spaces around real text are kept, and a traceback with no such line gives no text
  // at all.
  const std::vector<Case> cases = {
      {"Traceback (most recent call last):\n  File x\nValueError: bad\n\n  \n", "ValueError: bad"},
      {"first\r\nKeyError: 'k'\r\n\r\n", "KeyError: 'k'"},
      {"  spaced out  \n", "  spaced out  "},
      {"\n \n\t\n", std::nullopt},
      {"", std::nullopt},
  };
  add_worker("w1", 8);
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string key = "t-" + std::to_string(i);
    submit("c", {spec(key)}, keys({key}));
    ASSERT_EQ(state_of(key), S::Processing);
    auto out = erred("w1", key, "exc", cases[i].traceback);
    EXPECT_EQ(state_of(key), S::Erred);
    EXPECT_THAT(lines(out.clients), ElementsAre("c: TaskErred " + key + " exc"));
    // Draining on each round removes the entries seen so far, so back() is the entry of the error
    // just reported.
    auto stream = writable_model(*st).task_stream.drain();
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(stream.back().exception_text, cases[i].text) << cases[i].traceback;
    EXPECT_TRUE(stream.back().erred);
  }
  // A report from a worker that does not run the task is stale: nothing changes.
  submit("c", {spec("late")}, keys({"late"}));
  // The task late runs on w1, the sole registered worker, so a failure reported by w9 must not
  // touch it.
  auto out = erred("w9", "late", "exc", "E\n");
  EXPECT_TRUE(out.clients.empty() && out.workers.empty());
  EXPECT_EQ(state_of("late"), S::Processing);
}

// Follows one transfer with two outstanding orders: the first confirmation lowers the count and
// renews the lease, the second removes both records and brings the pending bytes back to zero.
TEST_F(ArmsTest, TransferConfirmationsRenewTheLeaseUntilTheLastOrder) {
  add_worker("w1");
  add_worker("w2");
  submit("c", {spec("x", {}, std::vector<std::string>{"w1"}), spec("y", {"x"}, std::vector<std::string>{"w2"})},
         keys({"y"}));
  run_to_memory({"x"});
  // Transfers are keyed by task and destination. The source is not part of the key, so repeated
  // orders of x to w2 share one entry.
  const scheduler::TransferKey pair{TaskKey("x"), WorkerAddress("w2")};
  auto it = writable_model(*st).pending_transfers.find(pair);
  ASSERT_NE(it, st->model().pending_transfers.end()) << "y's input must travel from w1 to w2";
  // A second order of the same pair is outstanding.
  it->second.sends = 2;
  // The order count, the counters of the receiving worker and the global byte total describe the
  // same transfers and have to be raised together. If one were left out, the confirmations would
  // take off more than was added and the final zero would not hold.
  writable_model(*st).workers.find(TaskKey("w2"))->pending_count += 1;
  writable_model(*st).workers.find(TaskKey("w2"))->pending_in += it->second.nbytes;
  writable_model(*st).total_pending_bytes += it->second.nbytes;

  // Moves the test clock, so that a renewed lease can be told from one that still has its original
  // time.
  wall += 7'000'000'000;
  send(sched_msg::DataReceived{keys({"x"}), "w1", WorkerAddress("w2")});
  ASSERT_TRUE(st->model().pending_transfers.contains(pair));
  // Two orders minus one confirmation leaves 1, so the entry has to stay.
  EXPECT_EQ(st->model().pending_transfers.find(pair)->second.sends, 1u);
  EXPECT_EQ(st->model().transfer_leases.find(pair)->second, wall) << "the lease restarts at the confirmation";
  // The first confirmation already makes w2 a holder, even while another order is open.
  EXPECT_TRUE(task("x")->who_has.contains(TaskKey("w2")));

  send(sched_msg::DataReceived{keys({"x"}), "w1", WorkerAddress("w2")});
  EXPECT_FALSE(st->model().pending_transfers.contains(pair));
  EXPECT_FALSE(st->model().transfer_leases.contains(pair));
  EXPECT_EQ(st->model().total_pending_bytes, 0);
}

TEST_F(ArmsTest, DataReceivedByAnUnregisteredWorkerNeverBecomesAHolder) {
  add_worker("w1");
  submit("c", {spec("x")}, keys({"x"}));
  run_to_memory({"x"});
  // Nothing registered gone:1, so its confirmation must not enter it in who_has, where later
  // requests for x could be directed to it.
  auto out = send(sched_msg::DataReceived{keys({"x"}), "w1", WorkerAddress("gone:1")});
  EXPECT_FALSE(task("x")->who_has.contains(TaskKey("gone:1")));
}

TEST_F(ArmsTest, TransferFailedAndReleasesPassThroughToTheStateMachine) {
  add_worker("w1");
  submit("c", {spec("x")}, keys({"x"}));
  run_to_memory({"x"});
  // w1 still holds x after the failed transfer, so the client has nothing to be told.
  auto out = send(sched_msg::TransferFailed{keys({"x"}), WorkerAddress("w1"), WorkerAddress("w2"), "boom"});
  EXPECT_TRUE(out.clients.empty());
  out = send(sched_msg::ClientReleasesKeys{keys({"x"}), ClientId("c")});
  // c was the one client wanting x. Its release lets the holder free the value, and the task
  // record disappears with it.
  EXPECT_THAT(lines(out.workers), ElementsAre("w1: FreeKeys [x]"));
  EXPECT_EQ(task("x"), nullptr);
}

TEST_F(ArmsTest, ScatterRefusesOversizedRequestsWithOneErrorPerValue) {
  add_worker("w1");
  auto item = [](std::string key, int64_t nbytes) { return ScatterDataSpec{TaskKey(key), {}, nbytes}; };
  struct Case {
    std::vector<ScatterDataSpec> data;
    std::string text_start;
  };
  // One bad size refuses the whole request. In the first row a and c have valid sizes, yet both
  // get an error along with b. The second row uses the smallest size above the upper bound.
  const std::vector<Case> cases = {
      {{item("a", 1), item("b", -1), item("c", 3)}, "Cannot scatter values with a size outside 0 to "},
      {{item("a", kMaxScatterValueBytes + 1)}, "Cannot scatter values with a size outside 0 to "},
  };
  for (const auto& c : cases) {
    auto out = send(sched_msg::ScatterData{c.data, ClientId("c"), std::nullopt});
    EXPECT_TRUE(out.workers.empty());
    auto client = lines(out.clients);
    ASSERT_EQ(client.size(), c.data.size());
    for (size_t i = 0; i < client.size(); ++i)
      EXPECT_TRUE(client[i].starts_with("c: TaskErred " + c.data[i].key.str() + " " + c.text_start)) << client[i];
    // A refused request must not leave records behind, not even for its valid values.
    EXPECT_TRUE(st->model().tasks.empty());
  }
  // The text names the offending key. The upper bound shown, 1125899906842624, is 2 to the power
  // of 50.
  EXPECT_THAT(lines(send(sched_msg::ScatterData{{item("b", -1)}, ClientId("c"), std::nullopt}).clients),
              ElementsAre("c: TaskErred b Cannot scatter values with a size outside 0 to 1125899906842624 bytes: "
                          "[\"b\"]"));

  // Calls the handler directly, because it takes the limit on the number of values as an argument.
  // With a limit of 2, three small values are enough to exceed it.
  auto many = handle_scatter(*st, sched_msg::ScatterData{{item("m1", 1), item("m2", 1), item("m3", 1)}, ClientId("c"),
                                                         std::nullopt},
                             2);
  EXPECT_THAT(lines(many.clients),
              ElementsAre("c: TaskErred m1 Cannot scatter more than 2 values in one request",
                          "c: TaskErred m2 Cannot scatter more than 2 values in one request",
                          "c: TaskErred m3 Cannot scatter more than 2 values in one request"));
  EXPECT_TRUE(st->model().tasks.empty());

  // Within the bounds: placed, one ReceiveData per value.
  auto out = send(sched_msg::ScatterData{{item("s1", 10), item("s2", 20)}, ClientId("c"), std::nullopt});
  EXPECT_THAT(lines(out.workers), ElementsAre("w1: ReceiveData s1 from client:c", "w1: ReceiveData s2 from client:c"));
  // A scattered value counts as processing until the worker confirms that it arrived. The
  // confirmation names the client, as client:c, in place of a sending worker.
  EXPECT_EQ(state_of("s1"), S::Processing);
  send(sched_msg::DataReceived{keys({"s1", "s2"}), "client:c", WorkerAddress("w1")});
  EXPECT_EQ(state_of("s2"), S::Memory);
}

TEST_F(ArmsTest, RestartCompletesWhenEveryWorkerConfirmedOrLeft) {
  add_worker("w1");
  add_worker("w2");
  add_client("A");
  add_client("B");
  submit("A", {spec("x")}, keys({"x"}));
  // A parked transfer order and its credit on w1 name keys that the restart discards.
  writable_model(*st).workers.find(TaskKey("w1"))->outbound.push_back({WorkerAddress("w2"), TaskKey("x"), TaskKey("x"), 5});
  writable_model(*st).workers.find(TaskKey("w1"))->outbound_bytes = 5;

  auto out = send(sched_msg::Restart{ClientId("A"), 41});
  // The requester gets no ClusterRestarted. It waits for RestartComplete, which carries the id 41
  // from its request, while other clients learn of the restart right away.
  EXPECT_THAT(lines(out.clients), ElementsAre("B: ClusterRestarted"));
  EXPECT_THAT(lines(out.workers), UnorderedElementsAre("w1: ClearState", "w2: ClearState"));
  EXPECT_TRUE(st->model().tasks.empty());
  EXPECT_TRUE(st->model().workers.find(TaskKey("w1"))->outbound.empty());
  EXPECT_EQ(st->model().workers.find(TaskKey("w1"))->outbound_bytes, 0);

  // One of two workers has confirmed, so the restart remains pending and A hears nothing yet.
  out = send(sched_msg::StateCleared{WorkerAddress("w1"), 0, 0});
  EXPECT_TRUE(out.clients.empty());
  // A departing worker cannot confirm any more. Its leaving counts in place of the confirmation,
  // otherwise A would wait forever.
  out = disconnect("w2");
  EXPECT_THAT(lines(out.clients), ElementsAre("A: RestartComplete 41"));
  EXPECT_TRUE(st->model().pending_restarts.empty());

  // With no worker left waiting... and with none at all, the answer comes at once.
  disconnect("w1");
  out = send(sched_msg::Restart{ClientId("B"), 7});
  EXPECT_THAT(lines(out.clients), ElementsAre("A: ClusterRestarted", "B: RestartComplete 7"));
}

TEST_F(ArmsTest, HeartbeatsAddOnlyIncreasesOfTheErrorCount) {
  add_worker("w1");
  auto beat = [&](std::string worker, uint64_t errors) {
    sched_msg::Heartbeat h;
    h.worker = WorkerAddress(worker);
    h.metrics->error_log_count = errors;
    return send(std::move(h));
  };
  // Later checks are relative to this starting value, so they do not depend on what the counter
  // held before.
  const uint64_t base = st->model().worker_error_log_lines;
  beat("w1", 5);
  EXPECT_EQ(st->model().worker_error_log_lines, base + 5);
  beat("w1", 3);
  EXPECT_EQ(st->model().worker_error_log_lines, base + 5) << "a lower count adds nothing";
  // The increase is measured from the last report, not from the highest one. After 5 and 3, a
  // report of 8 adds 8 - 3 = 5, which makes 10 in total.
  beat("w1", 8);
  EXPECT_EQ(st->model().worker_error_log_lines, base + 10);
  // An unregistered worker has no earlier count to compare with, and its 100 lines are not added.
  auto out = beat("stranger", 100);
  EXPECT_EQ(st->model().worker_error_log_lines, base + 10);
  EXPECT_TRUE(out.clients.empty() && out.workers.empty());
}

}  // namespace
}  // namespace molvex::service::testing

namespace molvex::service::testing {
namespace {

TEST_F(ArmsTest, TheAllPausedFlagFollowsTheLatestHeartbeats) {
  add_worker("w1");
  add_worker("w2");
  auto beat = [&](std::string worker, bool paused) {
    sched_msg::Heartbeat h;
    h.worker = WorkerAddress(worker);
    h.metrics->paused = paused;
    send(std::move(h));
  };
  // flag_for_w1 is the answer expected for w1 after both heartbeats of the round.
  struct Case {
    bool w1_paused, w2_paused;
    bool w2_busy;
    bool flag_for_w1;
  };
  // The flag needs both workers paused, and the last row shows that a task on w2 clears it even
  // then. That row has to stay last, because its task is not finished and would keep w2 busy in
  // later rows.
  const std::vector<Case> cases = {
      {true, true, false, true},
      {true, false, false, false},
      {false, true, false, false},
      {true, true, true, false},
  };
  for (const auto& c : cases) {
    if (c.w2_busy) submit("c", {spec("busy", {}, std::vector<std::string>{"w2"})}, keys({"busy"}));
    // Both workers report in every round, so a pause left over from the row before is overwritten.
    beat("w1", c.w1_paused);
    beat("w2", c.w2_paused);
    EXPECT_EQ(scheduler::all_paused_for(*st, WorkerAddress("w1")), c.flag_for_w1)
        << c.w1_paused << c.w2_paused << c.w2_busy;
  }
  // An address without a worker record gets false.
  EXPECT_FALSE(scheduler::all_paused_for(*st, WorkerAddress("stranger")));
}

}  // namespace
}  // namespace molvex::service::testing
