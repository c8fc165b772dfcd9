// Executor results against the live dispatch of their task.
#include <boost/asio/io_context.hpp>

#include "harness.hpp"
#include "worker/loops/loops.hpp"
#include "core/metrics/metrics.hpp"

namespace molvex::worker::testing {
namespace {

// Drives result_loop by hand on a worker whose run() is never started. No other loop touches the
// state, which is why the fixture can use unlocked() instead of awaiting the lock.
struct ResultFixture {
  std::unique_ptr<Worker> w;
  ResultFixture() {
    WorkerConfig cfg;
    cfg.scheduler_comm = comm::ChannelComm::pair(std::nullopt).first;
    cfg.transport = comm::ChannelTransport::create();
    cfg.address = "inproc://results";
    cfg.nthreads = 1;
    w = Worker::create(std::move(cfg));
  }
  // Orders the task and returns the dispatch id of its Execute.
  uint64_t order_task(const char* key) {
    // handle_event returns instructions and the fixture does not carry them out, so the task
    // counts as running while nothing executes it. The test supplies its result later.
    auto out = w->state->unlocked().handle_event(event::ComputeTask{order(key, 1)});
    for (auto& i : out)
      if (auto* ex = std::get_if<instr::Execute>(&i)) return ex->dispatch_id;
    ADD_FAILURE() << "no Execute for " << key;
    return 0;
  }
  // Drops the returned instructions: these events matter here just for their effect on the state.
  void feed(WorkerEvent ev) { (void)w->state->unlocked().handle_event(std::move(ev)); }
  // Runs the loop to its end on the calling thread, so its effects are visible on return. Each
  // call makes its own channel and io_context, which lets a test feed results in several rounds.
  void run_results(std::vector<ExecuteResult> results) {
    auto [tx, rx] = async::channel<ExecuteResult>();
    for (auto& r : results) tx.send(std::move(r));
    // Closes the sending side so the loop can end after draining the queue; otherwise f.get()
    // would have no finished loop to collect.
    tx.reset();
    asio::io_context io;
    auto f = asio::co_spawn(io, result_loop(*w, std::move(rx)), asio::use_future);
    io.run();
    f.get();
  }
  // What the worker queued for the scheduler, as kinds: "finished:k", "erred:k", "other".
  std::vector<std::string> outbound() {
    std::vector<std::string> out;
    std::optional<OutboundMessage> m;
    // Drains without blocking, so a second call reports just what was queued since the first. A
    // finished task has its own outbound kind, while a failure travels inside a general scheduler
    // message.
    while (w->outbound_rx.try_recv(m) == async::TryRecv::Item) {
      if (auto* tf = std::get_if<outbound::TaskFinished>(&*m)) {
        out.push_back("finished:" + tf->spec.key.str());
      } else if (auto* s = std::get_if<outbound::Scheduler>(&*m);
                 s && std::holds_alternative<sched_msg::TaskErred>(s->msg)) {
        out.push_back("erred:" + std::get<sched_msg::TaskErred>(s->msg).key.str());
      } else {
        out.push_back("other");
      }
      m.reset();
    }
    return out;
  }
  bool holds(const char* key) { return w->state->unlocked().inspect().data.count(TaskKey(key)) > 0; }
};

ExecuteResult ok(const char* key, uint64_t id) {
  TaskOutput out;
  out.value = u64_bytes(42);
  out.nbytes = 8;
  return ExecuteResult{TaskKey(key), std::move(out), {}, id};
}
ExecuteResult err(const char* key, uint64_t id) {
  return ExecuteResult{TaskKey(key), TaskError{wire::Bytes{1, 2}, "Traceback: boom"}, {}, id};
}

// A result counts if its dispatch is still the live one for that key. Otherwise it must leave no
// message, no stored value and no change in the counters, whether it reports success or failure.
TEST(ResultLoop, StaleAndReleasedResultsNeverChangeTheState) {
  struct Case {
    const char* name;
    bool success;
    // What happens between the dispatch and the result; the result carries `id + id_shift`.
    void (*between)(ResultFixture&);
    // A shift of 1 gives the result an id that does not match the live dispatch, as if the task
    // had been dispatched again.
    uint64_t id_shift;
    std::vector<std::string> want_outbound;
    bool stored;
    int executed, failed;
  };
  const std::vector<Case> cases = {
      {"live success", true, [](ResultFixture&) {}, 0, {"finished:a"}, true, 1, 0},
      {"live failure", false, [](ResultFixture&) {}, 0, {"erred:a"}, false, 0, 1},
      {"superseded dispatch", true, [](ResultFixture&) {}, 1, {}, false, 0, 0},
      {"superseded dispatch, failure", false, [](ResultFixture&) {}, 1, {}, false, 0, 0},
      {"freed while running", true, [](ResultFixture& f) { f.feed(event::FreeKeys{{TaskKey("a")}}); }, 0, {}, false, 0, 0},
      {"cancelled while running, failure", false,
       [](ResultFixture& f) { f.feed(event::CancelCompute{TaskKey("a")}); }, 0, {}, false, 0, 0},
      {"cleared while running", true, [](ResultFixture& f) { f.feed(event::ClearState{}); }, 0, {}, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResultFixture f;
    uint64_t id = f.order_task("a");
    c.between(f);
    // Read after the intervening event, so the differences below measure the result alone.
    uint64_t executed = f.w->metrics->tasks_executed.load(), failed = f.w->metrics->tasks_failed.load();
    f.run_results({c.success ? ok("a", id + c.id_shift) : err("a", id + c.id_shift)});
    EXPECT_EQ(f.outbound(), c.want_outbound);
    EXPECT_EQ(f.holds("a"), c.stored);
    EXPECT_EQ(f.w->metrics->tasks_executed.load() - executed, static_cast<uint64_t>(c.executed));
    EXPECT_EQ(f.w->metrics->tasks_failed.load() - failed, static_cast<uint64_t>(c.failed));
    auto violation = validate(f.w->state->unlocked());
    // Dereferencing the empty optional is not a problem on success, because gtest evaluates the
    // streamed message only when the expectation fails.
    EXPECT_FALSE(violation.has_value()) << *violation;
  }
}

// With one thread there is one slot. The cancelled run keeps it until its result arrives, so that
// result must be discarded as a value but still free the slot for the waiting order.
TEST(ResultLoop, AStaleResultGivesItsSlotBackAndTheLiveOneStillCounts) {
  ResultFixture f;
  uint64_t first = f.order_task("a");
  f.feed(event::CancelCompute{TaskKey("a")});
  // A new order while the cancelled run holds the slot waits for that run to report.
  f.feed(event::ComputeTask{order("a", 1)});
  f.run_results({ok("a", first)});
  EXPECT_FALSE(f.holds("a")) << "the cancelled run's value was taken";
  // The held-back order has been dispatched anew, with its own id.
  std::optional<ExecuteTask> next = f.w->exec_rx.try_recv();
  // The fixture itself queues no Execute, so this one was put there by result_loop acting on the
  // first result.
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(next->dispatch_id, first);
  f.run_results({ok("a", next->dispatch_id)});
  EXPECT_TRUE(f.holds("a"));
  // One message for two results confirms that the cancelled run was not reported.
  EXPECT_EQ(f.outbound(), std::vector<std::string>{"finished:a"});
}

}  // namespace
}  // namespace molvex::worker::testing
