// Registration and departure of workers and clients through the message arms.
#include <thread>

#include "arms_fixture.hpp"

namespace molvex::service::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Calls prior_death_line directly, without a scheduler state. The expected values are written out
// by hand for the report text, while the address is passed through escape_control, so the last row
// shows that a newline in the address is escaped too.
TEST(PriorDeath, OneLinePerReportWithControlCharactersEscaped) {
  struct Case {
    std::string address, text, expected;
  };
  // A newline becomes the two characters \n, and a control character without a short form becomes
  // hex, as 0x1b turns into \x1b. A backslash is doubled, so a text that really contains a
  // backslash and an n stays distinct from an escaped newline.
  const std::vector<Case> cases = {
      {"tcp://h:1", "segfault in task x", "segfault in task x"},
      {"tcp://h:1", "line one\nMOLVEX_WORKER_PRIOR_DEATH Worker forged", "line one\\nMOLVEX_WORKER_PRIOR_DEATH Worker forged"},
      {"tcp://h:1", "a\r\tb\x1b[31mred\x7f", "a\\r\\tb\\x1b[31mred\\x7f"},
      {"tcp://h:1", "C:\\dump", "C:\\\\dump"},
      {"tcp://h\n:1", "", ""},
  };
  for (const auto& c : cases) {
    std::string line = prior_death_line(c.address, c.text);
    EXPECT_EQ(line, "MOLVEX_WORKER_PRIOR_DEATH Worker " + escape_control(c.address) +
                        " restarted after a prior-incarnation death dump: " + c.expected + "\n");
    // The single newline is the terminator. An unescaped one inside the text of the second row
    // would start another line that reads like a genuine report.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  }
}

TEST_F(ArmsTest, APriorDeathIsReportedOnStandardErrorOnceEvenWithLoggingOff) {
  std::vector<std::string> lines_seen;
  // The setter hands back the previous sink, which has to be put back before lines_seen goes out
  // of scope because the lambda holds it by reference.
  auto old = set_prior_death_sink([&](std::string_view l) { lines_seen.emplace_back(l); });
  sched_msg::RegisterWorker r;
  r.address = WorkerAddress("w1");
  r.nthreads = 2;
  r.prior_death = "killed\nby OOM";
  send(std::move(r));
  add_worker("w2");  // no prior death: nothing written
  set_prior_death_sink(std::move(old));
  EXPECT_THAT(lines_seen, ElementsAre("MOLVEX_WORKER_PRIOR_DEATH Worker w1 restarted after a prior-incarnation "
                                      "death dump: killed\\nby OOM\n"));
  EXPECT_TRUE(st->model().workers.contains(TaskKey("w1")));
}

TEST_F(ArmsTest, ReRegistrationLeavesOneFreshRecordAndEveryRegistrationWakesCountWaiters) {
  auto signal = st->model().worker_count_signal;
  std::thread waiter([signal] {
    std::unique_lock l(signal->mutex);
    // The predicate is checked under the mutex before sleeping, so the thread also finishes if
    // both workers register before it gets here. Registering w1 twice leaves the count at 1, so w2
    // is what releases it.
    signal->changed.wait(l, [&] { return signal->count >= 2; });
  });
  add_worker("w1", 1);
  add_worker("w1", 4);
  EXPECT_EQ(st->model().workers.size(), 1u);
  EXPECT_EQ(st->model().workers.find(TaskKey("w1"))->nthreads, 4u);
  // The second registration replaces the first: 4 threads in total, not 1 + 4 = 5.
  EXPECT_EQ(st->model().total_threads, 4u);
  EXPECT_EQ(st->model().n_workers->load(), 1u);
  add_worker("w2", 1);
  waiter.join();  // woken by the second worker
  EXPECT_EQ(st->model().n_workers->load(), 2u);
  disconnect("w1");
  EXPECT_EQ(st->model().n_workers->load(), 1u);
  EXPECT_EQ(signal->load(), 1u);
}

TEST_F(ArmsTest, TheFirstWorkerTakesTasksThatWaitedForOne) {
  submit("c", {spec("a")}, keys({"a"}));
  // No worker exists yet, so the task cannot run. The check leaves open which waiting state it is
  // in.
  EXPECT_NE(state_of("a"), S::Processing);
  auto out = add_worker("w1");
  EXPECT_THAT(lines(out.workers), ElementsAre("w1: ComputeTask a"));
  EXPECT_EQ(state_of("a"), S::Processing);
}

TEST_F(ArmsTest, CloseWorkerOnlyOrdersTheClose) {
  // The address was never registered. The order still goes out, and no worker record is created
  // for it.
  auto out = send(sched_msg::CloseWorker{WorkerAddress("nowhere:1"), "scale down"});
  EXPECT_THAT(lines(out.workers), ElementsAre("nowhere:1: Close scale down"));
  EXPECT_TRUE(out.clients.empty());
  EXPECT_TRUE(st->model().workers.empty());
}

TEST_F(ArmsTest, ClientClosedAndQueriesChangeNothingHere) {
  add_client("c");
  for (SchedulerMessage m : std::vector<SchedulerMessage>{
           sched_msg::ClientClosed{ClientId("c")}, sched_msg::QueryDumpState{1}, sched_msg::QueryAllTaskStates{2},
           sched_msg::LogsResponse{}, sched_msg::SpansResponse{}}) {
    // These queries put nothing into the outbound messages; their answers travel in the reply list
    // of handle_message_inner. ClientClosed keeps the client record, unlike the disconnect in the
    // next test.
    auto out = send(std::move(m));
    EXPECT_TRUE(out.clients.empty() && out.workers.empty());
  }
  EXPECT_TRUE(st->model().clients.contains(TaskKey("c")));
}

TEST_F(ArmsTest, AClientThatLeavesIsScrubbedFromEveryTaskAndRecord) {
  add_worker("w1");
  add_client("c");
  add_client("d");
  submit("c", {spec("a"), spec("b"), spec("x")}, keys({"a", "b", "x"}));
  run_to_memory({"a", "b", "x"});
  // d asks for a result it never submitted, of a task still running.
  submit("c", {spec("slow")}, keys({"slow"}));
  send(sched_msg::ClientDesires{keys({"slow"}), ClientId("d")});
  ASSERT_TRUE(task("slow")->desires_result.contains(TaskKey("d")));
  // The metric creates a history and the event opens a phase for c, so the checks after its
  // departure have something to see removed.
  sched_msg::ClientTelemetry tel;
  tel.client = ClientId("c");
  tel.metrics.push_back({1, 2.0, 3});
  tel.events.push_back({"client_phase_start", std::nullopt, {{"phase", "gather"}}});
  send(std::move(tel));
  ASSERT_TRUE(st->model().client_timeseries.contains(TaskKey("c")));
  ASSERT_TRUE(st->model().active_client_phases.contains(TaskKey("c")));

  // d goes first, while c still wants slow. The task record therefore survives and can be
  // inspected for leftovers of d.
  auto out = disconnect("d");
  EXPECT_FALSE(task("slow")->desires_result.contains(TaskKey("d")));
  EXPECT_FALSE(task("slow")->pending_data_requests.contains(TaskKey("d")));
  EXPECT_FALSE(st->model().clients.contains(TaskKey("d")));

  out = disconnect("c");
  EXPECT_FALSE(st->model().clients.contains(TaskKey("c")));
  EXPECT_FALSE(st->model().client_timeseries.contains(TaskKey("c")));
  EXPECT_FALSE(st->model().active_client_phases.contains(TaskKey("c")));
  for (auto k : {"a", "b", "x"}) EXPECT_EQ(task(k), nullptr) << k << " is wanted by nobody any more";
  bool freed = false;
  // The prefix is enough here, since the order of the freed keys within the message is not part of
  // the check.
  for (auto& l : lines(out.workers)) freed = freed || l.starts_with("w1: FreeKeys");
  EXPECT_TRUE(freed);

  // A second notice for the same id: nothing left to do.
  out = disconnect("c");
  EXPECT_TRUE(out.clients.empty() && out.workers.empty());
}

}  // namespace
}  // namespace molvex::service::testing
