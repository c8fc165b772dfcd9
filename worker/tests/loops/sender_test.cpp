// The scheduler-bound sender: merging runs, batch limits, and the end after a failed send.
#include <boost/asio/io_context.hpp>

#include "harness.hpp"
#include "worker/loops/loops.hpp"
#include "core/metrics/metrics.hpp"

namespace molvex::worker::testing {
namespace {

// A connection that records each batch (or refuses them all).
class RecordingComm final : public comm::Comm {
 public:
  // Set before the loop starts. A refused batch is never recorded, so an empty list of batches
  // proves that nothing got through.
  bool fail = false;
  bool closed = false;
  std::vector<std::vector<Message>> batches;
  comm::Task<void> send(Message msg) override {
    // A single send goes through send_batch as a batch of one, so it obeys the same refusal rule
    // and shows up in the same list.
    std::vector<Message> one;
    one.push_back(std::move(msg));
    co_return co_await send_batch(std::move(one));
  }
  comm::Task<Message> recv() override { co_return comm::CommError::channel_closed(); }
  comm::Task<void> send_batch(std::vector<Message> msgs) override {
    if (fail || closed) co_return comm::CommError::io("refused");
    batches.push_back(std::move(msgs));
    co_return comm::CommResult<void>();
  }
  comm::Task<std::vector<Message>> recv_batch(size_t) override { co_return comm::CommError::channel_closed(); }
  void close() override { closed = true; }
};

// The key is the one field that matters here. The other values are fillers, and the checks never
// look at them.
OutboundMessage fin(const char* k) { return outbound::TaskFinished{TaskFinishedSpec{TaskKey(k), 8, {}, 0, {}, {}}}; }
OutboundMessage val(const char* k) {
  return outbound::DataForClient{DataForClientSpec{TaskKey(k), SerializedValue{}, ClientId("c"), {}}};
}
OutboundMessage other() { return outbound::Scheduler{sched_msg::StateCleared{TaskKey("w"), 0, 0}}; }

// "F:a,b" for a TasksFinished, "V:x" for client values, "S" for anything else.
std::string shape(const Message& m) {
  // std::get throws if the message is not an envelope for the scheduler, so a wrong envelope fails
  // the test instead of being reported as "S".
  const auto& sm = std::get<envelope::ToScheduler>(m).msg;
  std::string out;
  if (auto* tf = std::get_if<sched_msg::TasksFinished>(&sm)) {
    out = "F:";
    // The last element is found by address, so the loop variable must stay a reference. A copy
    // would never match back(), and a trailing comma would appear.
    for (auto& t : tf->tasks) out += t.key.str() + (&t == &tf->tasks.back() ? "" : ",");
  } else if (auto* dv = std::get_if<sched_msg::DataForClients>(&sm)) {
    out = "V:";
    for (auto& d : dv->data) out += d.key.str() + (&d == &dv->data.back() ? "" : ",");
  } else {
    out = "S";
  }
  return out;
}

struct MergeCase {
  const char* name;
  // A plain function pointer is enough because the lambdas capture nothing. Each call builds a
  // fresh list, which merge_outbound may use up.
  std::vector<OutboundMessage> (*items)();
  std::vector<std::string> want;
};

// Only neighbours of the same kind merge, so the order across kinds is kept. In the first case "c"
// is not joined to "a,b", because the value "x" stands between them.
TEST(SenderMerge, RunsBecomeOneMessageWhereTheyStood) {
  const std::vector<MergeCase> cases = {
      {"finished a b, value x, finished c", [] { return std::vector<OutboundMessage>{fin("a"), fin("b"), val("x"), fin("c")}; },
       {"F:a,b", "V:x", "F:c"}},
      {"finished, other, finished", [] { return std::vector<OutboundMessage>{fin("a"), other(), fin("b")}; },
       {"F:a", "S", "F:b"}},
      {"values around other", [] { return std::vector<OutboundMessage>{val("x"), val("y"), other(), val("z")}; },
       {"V:x,y", "S", "V:z"}},
      {"a lone other message", [] { return std::vector<OutboundMessage>{other()}; }, {"S"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& m : merge_outbound(c.items(), TaskKey("w1"))) got.push_back(shape(m));
    EXPECT_EQ(got, c.want);
  }
  // The key passed as the second argument must end up as the sender's name inside the merged
  // message.
  auto msgs = merge_outbound({fin("a")}, TaskKey("w1"));
  EXPECT_EQ(std::get<sched_msg::TasksFinished>(std::get<envelope::ToScheduler>(msgs[0]).msg).worker, "w1");
}

// Runs the loop to its end on the calling thread. io.run() returns only when the loop has
// finished, so a loop that failed to end would hang the test here. f.get() then rethrows whatever
// the loop threw.
void run_sender(std::shared_ptr<RecordingComm> comm, async::Receiver<OutboundMessage> rx,
                std::shared_ptr<WorkerCounters> metrics = std::make_shared<WorkerCounters>()) {
  asio::io_context io;
  auto f = asio::co_spawn(io, sender_loop(std::move(rx), comm, TaskKey("w1"), metrics), asio::use_future);
  io.run();
  f.get();
}

TEST(SenderLoop, TwentyFiveQueuedItemsGoAsTwentyThenFive) {
  auto comm = std::make_shared<RecordingComm>();
  auto [tx, rx] = async::channel<OutboundMessage>();
  // All 25 items are queued before the loop starts, so the first batch finds a full queue and is
  // cut by the limit of 20, not by a lack of items.
  for (int i = 0; i < 25; ++i) tx.send(fin(("t" + std::to_string(i)).c_str()));
  tx.reset();  // closed and drained: the loop ends
  auto metrics = std::make_shared<WorkerCounters>();
  run_sender(comm, std::move(rx), metrics);
  ASSERT_EQ(comm->batches.size(), 2u);
  // Items of one kind merge into a single message, so the task count of a batch's first message
  // equals the number of queue items taken for that batch.
  auto tasks_in = [](const std::vector<Message>& b) {
    return std::get<sched_msg::TasksFinished>(std::get<envelope::ToScheduler>(b.at(0)).msg).tasks.size();
  };
  EXPECT_EQ(tasks_in(comm->batches[0]), 20u);
  EXPECT_EQ(tasks_in(comm->batches[1]), 5u);
  // The counter goes up per batch put on the wire, not per item: 25 items count as 2.
  EXPECT_EQ(metrics->wire_sends_to_scheduler.load(), 2u);
}

TEST(SenderLoop, AFailedSendClosesTheConnectionAndSendsNothingMore) {
  auto comm = std::make_shared<RecordingComm>();
  comm->fail = true;
  auto [tx, rx] = async::channel<OutboundMessage>();
  tx.send(other());
  run_sender(comm, std::move(rx));  // returns although the queue is still open
  EXPECT_TRUE(comm->closed);
  EXPECT_TRUE(comm->batches.empty());
  EXPECT_FALSE(tx.send(other())) << "the queue's receiving side went with the loop";
}

}  // namespace
}  // namespace molvex::worker::testing
