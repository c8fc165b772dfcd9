// Carrying out instruction lists: order of the three groups, client values, unsendable
// and lost values reported to the scheduler, and the common instructions.
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "comm/channel/channel.hpp"
#include "common/fake_services.hpp"
#include "worker/dispatch/dispatch.hpp"
#include "core/metrics/metrics.hpp"

namespace molvex::worker {
namespace {

namespace asio = boost::asio;

// Builds a one-thread worker on in-process channels. Only the first end of the comm pair is kept,
// so no scheduler answers: tests call the dispatcher directly and read the worker's queues
// themselves.
std::unique_ptr<Worker> make_worker() {
  WorkerConfig cfg;
  cfg.scheduler_comm = comm::ChannelComm::pair(std::nullopt).first;
  cfg.transport = comm::ChannelTransport::create();
  cfg.address = "inproc://dispatch";
  cfg.nthreads = 1;
  return Worker::create(std::move(cfg));
}

// Runs the coroutine to its end on the calling thread. io.run() has to come before f.get(), which
// would otherwise wait for work nobody is running; get() then rethrows whatever the coroutine
// threw, so the failure reaches the test.
void run(asio::awaitable<void> a) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  f.get();
}

// Takes what is queued now, in order, and never waits: the first result other than Item ends the
// loop.
std::vector<OutboundMessage> drain(Worker& w) {
  std::vector<OutboundMessage> out;
  std::optional<OutboundMessage> m;
  while (w.outbound_rx.try_recv(m) == async::TryRecv::Item) {
    out.push_back(std::move(*m));
    // Moving the message out leaves the optional engaged, so it is emptied before the next
    // receive.
    m.reset();
  }
  return out;
}

// Gives nullptr both for a message that is not for the scheduler and for a scheduler message of
// another kind. The pointer refers into m and is valid only as long as m is.
const sched_msg::TransferFailed* transfer_failed(const OutboundMessage& m) {
  auto* s = std::get_if<outbound::Scheduler>(&m);
  return s ? std::get_if<sched_msg::TransferFailed>(&s->msg) : nullptr;
}

TEST(Dispatch, OtherInstructionsFirstThenUnspillsThenSpills) {
  auto w = make_worker();
  std::vector<std::string> seen;
  testing::ScriptedSpill spill;
  w->spill = &spill;
  spill.unspills = [&](Worker& w, std::vector<instr::Unspill> b) -> asio::awaitable<void> {
    // The queue sizes are recorded at the moment the unspill runs: exec=1 and out=1 show that the
    // Execute and the scheduler message had already been queued.
    seen.push_back("unspill " + b.at(0).key.str() + " exec=" + std::to_string(w.exec_rx.size()) +
                   " out=" + std::to_string(w.outbound_rx.size()));
    co_return;
  };
  spill.spills = [&](Worker&, std::vector<instr::SpillToDisk> b) -> asio::awaitable<void> {
    seen.push_back("spill " + b.at(0).key.str());
    co_return;
  };
  Instructions list;
  // The spill is listed first and the unspill third, so the expected order can only come from the
  // grouping, not from the order of the list.
  list.push_back(instr::SpillToDisk{"/s/1", TaskKey("k1")});
  list.push_back(instr::Execute{TaskKey("t"), {}, {}, {}, 5});
  list.push_back(instr::Unspill{"/s/2", TaskKey("k2")});
  list.push_back(instr::SendToScheduler{sched_msg::StateCleared{TaskKey("w"), 0, 0}});
  run(execute_instructions(*w, std::move(list)));
  EXPECT_EQ(seen, (std::vector<std::string>{"unspill k2 exec=1 out=1", "spill k1"}));
}

TEST(Dispatch, ClientValuesFromMemoryAndAnUnsendableKeyIsReportedNotDropped) {
  auto w = make_worker();
  // Puts "b" in memory through the normal event. The instructions it returns are not carried out,
  // so nothing from this step reaches the outbound queue.
  w->state->unlocked().handle_event(event::DataReceived{{{TaskKey("b"), DataValue(wire::Bytes{7}), 1}}, TaskKey("p")});
  uint64_t sent = w->metrics->messages_sent.load();
  Instructions list;
  // The missing key is asked for first, yet the value of "b" goes out first and the failure report
  // follows it.
  list.push_back(instr::SendDataForClients{{TaskKey("gone"), TaskKey("b")}, ClientId("c1")});
  run(execute_instructions(*w, std::move(list)));
  auto out = drain(*w);
  ASSERT_EQ(out.size(), 2u);
  auto& value = std::get<outbound::DataForClient>(out[0]).spec;
  EXPECT_EQ(value.key, "b");
  EXPECT_EQ(value.client, "c1");
  EXPECT_EQ(value.value.header, wire::Bytes{7});
  EXPECT_EQ(value.trace_ctx, TraceContext{}) << "a key without a task record has no trace";
  auto* tf = transfer_failed(out[1]);
  ASSERT_NE(tf, nullptr);
  EXPECT_EQ(tf->keys, std::vector<TaskKey>{TaskKey("gone")});
  EXPECT_EQ(tf->from_worker, w->address);
  EXPECT_EQ(tf->to_worker, w->address) << "the scheduler handles the report only for a registered destination";
  EXPECT_NE(tf->reason.find("data not found"), std::string::npos);
  // The value and the failure report each count as a sent message.
  EXPECT_EQ(w->metrics->messages_sent.load() - sent, 2u);
}

// Serialising an object may wait for the interpreter lock and pickle something large: the
// state is free meanwhile, and bytes, which need neither, are not copied out twice.
TEST(Dispatch, ClientValuesAreSerialisedWithTheStateFree) {
  auto w = make_worker();
  // One little-endian four-byte integer over shared bytes: an array value, as opposed to the plain
  // bytes stored as "raw".
  auto array = ArrayMeta::c_order(SharedArrayOwner{wire::SharedBytes(wire::Bytes{1, 2, 3, 4})}, "<i4", {1}, 4);
  w->state->unlocked().handle_event(
      event::DataReceived{{{TaskKey("arr"), DataValue(array), 4}, {TaskKey("raw"), DataValue(wire::Bytes{7}), 1}},
                          TaskKey("p")});
  std::vector<std::pair<std::string, bool>> calls;  // value kind, state free when called
  w->serialize_callback = [&](const DataValue& v) {
    // try_lock is used as a probe: it succeeds only if nobody holds the state at that moment. The
    // access it returns is a temporary, released at the end of the statement, so the probe itself
    // does not keep the state locked.
    calls.emplace_back(std::holds_alternative<ArrayMeta>(v) ? "array" : "bytes", w->state->try_lock().has_value());
    return default_serializer(v);
  };
  Instructions list;
  list.push_back(instr::SendDataForClients{{TaskKey("arr"), TaskKey("raw")}, ClientId("c1")});
  run(execute_instructions(*w, std::move(list)));
  // "raw" was asked for second but is serialised first, while the lock is still held; the array
  // waits until the lock is released. The outbound checks below show that the requested order is
  // restored before sending.
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, bool>>{{"bytes", false}, {"array", true}}));
  auto out = drain(*w);
  ASSERT_EQ(out.size(), 2u);
  const auto& first = std::get<outbound::DataForClient>(out[0]).spec;
  const auto& second = std::get<outbound::DataForClient>(out[1]).spec;
  EXPECT_EQ(first.key, "arr") << "values go out in the order asked for";
  EXPECT_EQ(default_serializer(DataValue(array)).header, first.value.header);
  // The array's data travels as a buffer of its own beside the header, whereas the plain bytes of
  // "raw" are found in the header itself.
  ASSERT_EQ(first.value.buffer_count(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(first.value.buffer(0).begin(), first.value.buffer(0).end()),
            (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(second.key, "raw");
  EXPECT_EQ(second.value.header, wire::Bytes{7});
}

TEST(Dispatch, ASpilledValueThatCannotBeReadIsReportedLost) {
  auto w = make_worker();
  testing::ScriptedSpill spill;
  testing::spilled_but_unreadable(*w, spill, "s", "No such file or directory");
  // Refers to the live state, so the last check sees it as the dispatcher left it.
  const auto& st = w->state->unlocked().inspect();
  Instructions list;
  list.push_back(instr::StreamSpilledForClient{"/nowhere/s.spill", TaskKey("s"), ClientId("c1")});
  run(execute_instructions(*w, std::move(list)));
  auto out = drain(*w);
  bool reported = false;
  // Looks through the whole queue and not at a fixed position, so other messages may accompany the
  // report; only a client value is ruled out.
  for (auto& m : out) {
    EXPECT_FALSE(std::holds_alternative<outbound::DataForClient>(m)) << "nothing was read, nothing is sent";
    if (auto* tf = transfer_failed(m)) {
      EXPECT_EQ(tf->keys, std::vector<TaskKey>{TaskKey("s")});
      EXPECT_NE(tf->reason.find("data not found"), std::string::npos);
      reported = true;
    }
  }
  EXPECT_TRUE(reported);
  EXPECT_FALSE(st.spilled.count(TaskKey("s"))) << "the worker no longer claims the value";
}

// Two workers of one process: each keeps the settings and the metrics table it was built with.
TEST(Dispatch, EachWorkerCountsInItsOwnTableWithItsOwnSettings) {
  WorkerConfig cfg;
  cfg.scheduler_comm = comm::ChannelComm::pair(std::nullopt).first;
  cfg.transport = comm::ChannelTransport::create();
  cfg.address = "inproc://own";
  cfg.settings = WorkerSettings{0.3, 0.2};
  // The test keeps its own reference, so it can compare the pointer and read the counts after the
  // config has been moved into the worker.
  auto table = std::make_shared<WorkerCounters>();
  cfg.metrics = table;
  auto own = Worker::create(std::move(cfg));
  auto other = make_worker();
  EXPECT_EQ(own->metrics, table);
  EXPECT_EQ(own->state->unlocked().inspect().spill_fraction, 0.3);
  EXPECT_EQ(own->state->unlocked().inspect().spill_target_fraction, 0.2);
  // No settings were given to this worker, so it takes them from the configuration, untouched by
  // the 0.3 of its neighbour.
  EXPECT_EQ(other->state->unlocked().inspect().spill_fraction, WorkerSettings::from_config().spill_fraction);

  Instructions list;
  list.push_back(instr::SendToScheduler{sched_msg::StateCleared{TaskKey("w"), 0, 0}});
  run(execute_instructions(*own, std::move(list)));
  EXPECT_EQ(table->messages_sent.load(), 1u);
  // With a table shared by the whole process this would read 1.
  EXPECT_EQ(other->metrics->messages_sent.load(), 0u);
}

// execute_common_instruction gets only two queues, a pool and a counter table, never a Worker, so
// each is built by hand here and the receiving ends are read directly.
TEST(Dispatch, CommonInstructions) {
  async::BlockingPool pool(1);
  WorkerCounters metrics;
  auto [exec_tx, exec_rx] = async::blocking_channel<ExecuteTask>();
  auto [out_tx, out_rx] = async::channel<OutboundMessage>();
  execute_common_instruction(exec_tx, out_tx, pool, instr::Execute{TaskKey("t"), {}, {}, TraceContext{1, 2}, 9}, metrics);
  auto task = exec_rx.try_recv();
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->dispatch_id, 9u);
  EXPECT_EQ(task->trace_ctx, (TraceContext{1, 2}));

  execute_common_instruction(
      exec_tx, out_tx, pool, instr::SendToScheduler{sched_msg::TaskFinished{TaskKey("t"), TaskKey("w"), 8, {}, 3, {}, {}}}, metrics);
  execute_common_instruction(exec_tx, out_tx, pool, instr::SendToScheduler{sched_msg::StateCleared{TaskKey("w"), 1, 2}}, metrics);
  std::optional<OutboundMessage> m;
  ASSERT_EQ(out_rx.try_recv(m), async::TryRecv::Item);
  // A finished task leaves as an outbound type of its own, while StateCleared below stays wrapped
  // as a general scheduler message. The 3 is the fifth value given to TaskFinished above.
  EXPECT_EQ(std::get<outbound::TaskFinished>(*m).spec.thread_id, 3u);
  m.reset();
  ASSERT_EQ(out_rx.try_recv(m), async::TryRecv::Item);
  EXPECT_TRUE(std::holds_alternative<sched_msg::StateCleared>(std::get<outbound::Scheduler>(*m).msg));

  // A kind that needs the worker is dropped here.
  execute_common_instruction(exec_tx, out_tx, pool, instr::SendDataForClients{{TaskKey("x")}, ClientId("c")}, metrics);
  m.reset();
  // Empty, not closed: the sender is still alive and simply queued nothing for that instruction.
  EXPECT_EQ(out_rx.try_recv(m), async::TryRecv::Empty);

  // Messages are counted even when the queue is closed and they are dropped.
  out_rx.reset();
  // The earlier sends in this test are already in the count, so only the difference is compared.
  uint64_t sent = metrics.messages_sent.load();
  for (int i = 0; i < 10; ++i)
    execute_common_instruction(exec_tx, out_tx, pool, instr::SendToScheduler{sched_msg::StateCleared{TaskKey("w"), 0, 0}}, metrics);
  EXPECT_EQ(metrics.messages_sent.load() - sent, 10u);

  // No executor left: the task is dropped without a word.
  exec_rx.reset();
  // There is nothing left to inspect: the test passes if the call returns without throwing.
  execute_common_instruction(exec_tx, out_tx, pool, instr::Execute{TaskKey("late"), {}, {}, {}, 1}, metrics);
}

TEST(Dispatch, DeleteSpillFileRemovesTheFileInTheBackground) {
  // The process id keeps test processes running at the same time from deleting each other's file.
  auto path = std::filesystem::temp_directory_path() / ("molvex-dispatch-delete-" + std::to_string(::getpid()));
  // The temporary stream closes at the end of this statement, so the file exists before its
  // deletion is ordered and the wait below really observes it disappearing.
  std::ofstream(path) << "x";
  async::BlockingPool pool(1);
  WorkerCounters metrics;
  auto [exec_tx, exec_rx] = async::blocking_channel<ExecuteTask>();
  auto [out_tx, out_rx] = async::channel<OutboundMessage>();
  execute_common_instruction(exec_tx, out_tx, pool, instr::DeleteSpillFile{path}, metrics);
  while (std::filesystem::exists(path)) std::this_thread::yield();
  // A file that does not exist only gets a warning.
  execute_common_instruction(exec_tx, out_tx, pool, instr::DeleteSpillFile{path}, metrics);
  pool.shutdown();  // the second deletion has run
}

}  // namespace
}  // namespace molvex::worker
