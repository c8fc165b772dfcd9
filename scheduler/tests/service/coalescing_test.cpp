/*
 * Checks how messages are grouped on both sides of the scheduler: outbound items merged into
 * batches for one peer, and inbound chunks regrouped before they are handled. The table tests turn
 * each resulting message into a short text and compare lists of texts, so a wrong merge, cut or
 * order shows up as a readable difference. The sender loop is tested on an io_context that the
 * test turns by hand, fed through a channel and writing to a recording connection. In those tests
 * the loop can finish only after the last sending end is dropped or the task is cancelled. The
 * remaining tests pin the text of the key list in failure warnings and the output-key fingerprint.
 */
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "scheduler/service/expression.hpp"
#include "scheduler/service/regroup.hpp"
#include "scheduler/service/senders.hpp"
#include "service_fixture.hpp"

namespace molvex::service {
namespace {

using testing::compute;

// Gives the kind of a message and its count or keys, leaving other contents out: a ComputeTasks of
// 5 becomes CT5. Single ComputeTask, KeyInMemory and TaskResult messages have no text of their own
// and come out as W? or C?, so one that escaped merging fails the comparison.
std::string shape(const Message& m) {
  if (auto* w = std::get_if<envelope::ToWorker>(&m.variant())) {
    if (auto* ct = std::get_if<worker_msg::ComputeTasks>(&w->msg.variant()))
      return "CT" + std::to_string(ct->tasks.size());
    if (std::holds_alternative<worker_msg::FreeKeys>(w->msg.variant())) return "FK";
    return "W?";
  }
  if (auto* c = std::get_if<envelope::ToClient>(&m.variant())) {
    auto& v = c->msg.variant();
    if (auto* k = std::get_if<client_msg::KeysInMemory>(&v)) {
      std::string s = "KIM[";
      // Keys are joined with no separator, so the cases use one-letter keys: a, b and c read as
      // KIM[abc].
      for (auto& key : k->keys) s += key.str();
      return s + "]";
    }
    if (auto* r = std::get_if<client_msg::TaskResults>(&v)) {
      std::string s = "TR[";
      for (auto& [key, value] : r->results) s += key.str();
      return s + "]";
    }
    if (std::holds_alternative<client_msg::TaskErred>(v)) return "TE";
    return "C?";
  }
  return "?";
}

std::vector<std::string> shapes(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (auto& m : ms) out.push_back(shape(m));
  return out;
}

// OutboundMsg holds a worker message at index 0 and a client message at index 1. Choosing the
// alternative by position means these helpers must change if the order of the two does.
OutboundMsg wm(WorkerMessage m) { return OutboundMsg(std::in_place_index<0>, std::move(m)); }
OutboundMsg cm(ClientMessage m) { return OutboundMsg(std::in_place_index<1>, std::move(m)); }
OutboundMsg ct(const std::string& k) { return wm(worker_msg::ComputeTask::from_record(compute(k))); }
OutboundMsg result(const std::string& k) { return cm(client_msg::TaskResult{TaskKey(k), {}}); }

TEST(Coalescing, FlushesBuildTheirBatches) {
  struct Case {
    const char* name;
    std::vector<OutboundMsg> items;
    std::vector<std::string> client, worker;
  };
  std::vector<OutboundMsg> long_run;
  // 45 orders must be cut as 20 + 20 + 5. The FreeKeys after them ends the run, so the last order
  // has to form its own CT1 instead of filling up the batch of 5; merging across the FreeKeys
  // would change the order the worker sees.
  for (int i = 0; i < 45; ++i) long_run.push_back(ct("t" + std::to_string(i)));
  long_run.push_back(wm(worker_msg::FreeKeys{{TaskKey("x")}}));
  long_run.push_back(ct("last"));
  // In the notices case the single results x and z join into TR[xz] although a ready-made
  // TaskResults stood between them, and that one follows unchanged as TR[y]. Single and grouped
  // notices do join each other, giving KIM[abc].
  std::vector<Case> cases = {
      {"compute runs cut at 20 and kept in place", std::move(long_run), {}, {"CT20", "CT20", "CT5", "FK", "CT1"}},
      {"a lone compute order still travels as ComputeTasks", {ct("a")}, {}, {"CT1"}},
      {"a ComputeTasks queued as such is not cut again",
       {wm(worker_msg::ComputeTasks{std::vector<ComputeTaskSpec>(25, compute("k"))})},
       {},
       {"CT25"}},
      {"notices and results merge ahead of other client messages",
       {cm(client_msg::KeyInMemory{TaskKey("a")}), cm(client_msg::KeysInMemory{{TaskKey("b"), TaskKey("c")}}),
        result("x"), cm(client_msg::TaskResults{{{TaskKey("y"), {}}}}), result("z")},
       {"KIM[abc]", "TR[xz]", "TR[y]"},
       {}},
      {"an erred report queued first still follows the notices",
       {cm(client_msg::TaskErred{TaskKey("e"), {}}), cm(client_msg::KeysInMemory{{TaskKey("a"), TaskKey("b")}})},
       {"KIM[ab]", "TE"},
       {}},
  };
  // The reference is not const because each case's items are moved into plan_flush; a case can be
  // run only once.
  for (auto& c : cases) {
    FlushPlan p = plan_flush(TaskKey("peer"), std::move(c.items));
    EXPECT_EQ(shapes(p.client_batch), c.client) << c.name;
    EXPECT_EQ(shapes(p.worker_batch), c.worker) << c.name;
  }
}

TEST(Coalescing, FailureWarningListsTwentyKeysThenTheRest) {
  std::vector<TaskKey> keys;
  // Keys k0 to k24: the first twenty end at k19, and the other 25 - 20 = 5 appear only as a
  // number.
  for (int i = 0; i < 25; ++i) keys.push_back(TaskKey("k" + std::to_string(i)));
  const std::string text = compute_key_list(keys);
  EXPECT_TRUE(text.starts_with("[\"k0\", \"k1\""));
  EXPECT_NE(text.find("\"k19\"] (+5 more)"), std::string::npos);
  EXPECT_EQ(text.find("k20"), std::string::npos);
  // A quote inside a key is escaped with a backslash, so it cannot be taken for the end of the
  // quoted key.
  EXPECT_EQ(compute_key_list({TaskKey("a\"b")}), "[\"a\\\"b\"]");
}

TEST(Fingerprint, ReferenceValuesAndOrderMatters) {
  // These literal results pin the hashing itself. A change that still told order and lengths apart
  // would pass the comparisons further down but fail here. An empty list has count 0 and still a
  // nonzero digest.
  EXPECT_EQ(output_key_fingerprint({}), (OutputKeyFingerprint{0, 0xcbf29ce484222325ull}));
  EXPECT_EQ(output_key_fingerprint({TaskKey("abc")}), (OutputKeyFingerprint{1, 0xc11ab6d2519bc2b2ull}));
  EXPECT_NE(output_key_fingerprint({TaskKey("a"), TaskKey("b")}), output_key_fingerprint({TaskKey("b"), TaskKey("a")}));
  // Lengths are hashed, so the split between keys counts.
  EXPECT_NE(output_key_fingerprint({TaskKey("ab"), TaskKey("c")}), output_key_fingerprint({TaskKey("a"), TaskKey("bc")}));
  EXPECT_EQ(fingerprint_text({1, 2}), "OutputKeyFingerprint { count: 1, digest: 2 }");
}

// Records the size of every batch written to it.
class RecordingComm final : public comm::Comm {
 public:
  // One entry per send_batch call, holding the number of messages after merging, not the number of
  // items queued.
  std::vector<size_t> batches;
  // A notice sent as a single KeyInMemory is not recorded here, so a check on these keys also
  // proves that the merged form was used.
  std::vector<std::string> keys;  // of the KeysInMemory written
  // Succeeds without recording anything, so a sender that wrote messages one by one would leave
  // batches empty and fail the tests.
  comm::Task<void> send(Message) override { co_return comm::CommResult<void>(); }
  // Reading ends at once with a closed channel; this connection only takes writes.
  comm::Task<Message> recv() override { co_return comm::CommError::channel_closed(); }
  comm::Task<void> send_batch(std::vector<Message> msgs) override {
    batches.push_back(msgs.size());
    for (const auto& m : msgs)
      if (auto* c = std::get_if<envelope::ToClient>(&m.variant()))
        if (auto* k = std::get_if<client_msg::KeysInMemory>(&c->msg.variant()))
          for (const auto& key : k->keys) keys.push_back(key.str());
    co_return comm::CommResult<void>();
  }
  comm::Task<std::vector<Message>> recv_batch(size_t) override { co_return comm::CommError::channel_closed(); }
  void close() override {}
};

TEST(Coalescing, ASenderTakesAtMostOneHundredItemsPerFlush) {
  boost::asio::io_context io;
  auto rec = std::make_shared<RecordingComm>();
  auto [tx, rx] = async::channel<OutboundMsg>();
  // 250 messages that do not merge, all queued before the sender first runs.
  for (int i = 0; i < 250; ++i) tx.send(wm(worker_msg::FreeKeys{{TaskKey("k" + std::to_string(i))}}));
  // Drops the only sending end. The items already queued are still delivered, and then the loop
  // sees the channel closed and finishes, which the check on the task relies on.
  tx = {};
  auto [failure_tx, failure_rx] = async::channel<SendFailure>();
  // The test puts its items straight into the channel, so it sets the count of waiting items
  // itself. The loop counts down what it takes, and 250 must reach exactly 0.
  auto queued = std::make_shared<size_t>(250);
  async::TaskHandle task = async::spawn(io.get_executor(), peer_sender_loop(TaskKey("w"), std::move(rx), rec,
                                                                           failure_tx, SenderOptions{}, queued));
  // Five seconds is only an upper limit: run_for returns as soon as the io_context has no work
  // left.
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(task.finished());
  // 250 items at no more than 100 per flush give 100 + 100 + 50. FreeKeys do not merge, so items
  // and messages are the same number here.
  EXPECT_EQ(rec->batches, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(*queued, 0u);
}

// Notices queued by chunks handled in the loop turns right after the client's sender woke go
// out in the same flush: one send to the client, keys in the order they were queued.
TEST(Coalescing, AClientFlushWaitsOneLoopTurnForTheChunksAlreadyWaiting) {
  boost::asio::io_context io;
  auto rec = std::make_shared<RecordingComm>();
  auto [tx, rx] = async::channel<OutboundMsg>();
  auto [failure_tx, failure_rx] = async::channel<SendFailure>();
  auto queued = std::make_shared<size_t>(0);
  auto notice = [](const char* k) {
    return OutboundMsg(std::in_place_index<1>, ClientMessage(client_msg::KeyInMemory{TaskKey(k)}));
  };
  async::TaskHandle task = async::spawn(io.get_executor(), peer_sender_loop(TaskKey("c"), std::move(rx), rec,
                                                                           failure_tx, SenderOptions{}, queued));
  io.poll();  // the sender waits for its first item
  // The first chunk queues a notice, which wakes the sender; the next chunk was posted
  // after that wake-up, as a worker's report arriving meanwhile would be.
  boost::asio::post(io, [&, tx = tx] {
    tx.send(notice("a"));
    boost::asio::post(io, [&, tx] { tx.send(notice("b")); });
  });
  // poll also runs handlers that become ready while it is running, so this one call covers both
  // posted chunks and the flush that follows them.
  io.poll();
  // One batch holding one message: the two notices were merged. If the sender had flushed as soon
  // as it woke, a and b would have gone out in two batches.
  ASSERT_EQ(rec->batches, (std::vector<size_t>{1}));
  ASSERT_EQ(rec->keys, (std::vector<std::string>{"a", "b"}));
  // The copies held by the posted handlers went away with the handlers, so this drops the last
  // sending end and lets the loop finish.
  tx = {};
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(task.finished());
}

// A client retired while its sender waits that turn sends nothing more, and counts no send.
TEST(Coalescing, AClientSenderCancelledDuringItsWaitSendsNothing) {
  boost::asio::io_context io;
  auto rec = std::make_shared<RecordingComm>();
  auto [tx, rx] = async::channel<OutboundMsg>();
  auto [failure_tx, failure_rx] = async::channel<SendFailure>();
  auto queued = std::make_shared<size_t>(0);
  SenderOptions options;
  // Set here so that the test can read the send counter afterwards; the options passed to the loop
  // share this object.
  options.metrics = std::make_shared<SchedulerMetrics>();
  async::TaskHandle task = async::spawn(io.get_executor(), peer_sender_loop(TaskKey("c"), std::move(rx), rec,
                                                                           failure_tx, options, queued));
  io.poll();
  // Queuing and cancelling happen in one handler, so the sender has been given an item but cannot
  // run before it is cancelled. The sending end stays open in the test, so it is the cancellation
  // that ends the task, not a closed channel.
  boost::asio::post(io, [&, tx = tx] {
    tx.send(OutboundMsg(std::in_place_index<1>, ClientMessage(client_msg::KeyInMemory{TaskKey("a")})));
    task.cancel();
  });
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(rec->batches.empty());
  EXPECT_EQ(options.metrics->wire_sends_to_clients.load(), 0u);
}

// ---- regrouping

Message finished(const std::string& w, const std::string& k) {
  sched_msg::TaskFinished f;
  f.key = TaskKey(k);
  f.worker = WorkerAddress(w);
  return testing::to_sched(std::move(f));
}
// The sending worker is a plain string in this message, while the receiving one is a
// WorkerAddress. Together they form the pair by which transfers are grouped.
Message received(const std::string& from, const std::string& to, const std::string& k) {
  return testing::to_sched(sched_msg::DataReceived{{TaskKey(k)}, from, WorkerAddress(to)});
}
Message for_client(const std::string& k) {
  return testing::to_sched(sched_msg::DataForClient{TaskKey(k), {}, ClientId("c")});
}

// Only the grouped forms of finish reports and client results have a text here; a single
// TaskFinished or DataForClient comes out as other, so a message left ungrouped fails its case.
// DataReceived is one type before and after regrouping, so its text names both workers to show
// which pairs were joined.
std::string regroup_shape(const Message& m) {
  auto* ts = std::get_if<envelope::ToScheduler>(&m.variant());
  if (!ts) return "?";
  auto& v = ts->msg.variant();
  if (auto* f = std::get_if<sched_msg::TasksFinished>(&v)) {
    std::string s = "TF " + f->worker.str() + "[";
    for (auto& t : f->tasks) s += t.key.str();
    return s + "]";
  }
  if (auto* r = std::get_if<sched_msg::DataReceived>(&v)) {
    std::string s = "DR " + r->from_worker + ">" + r->worker.str() + "[";
    for (auto& k : r->keys) s += k.str();
    return s + "]";
  }
  if (auto* d = std::get_if<sched_msg::DataForClients>(&v)) {
    std::string s = "DFC[";
    for (auto& x : d->data) s += x.key.str();
    return s + "]";
  }
  if (std::holds_alternative<sched_msg::Heartbeat>(v)) return "HB";
  return "other";
}

TEST(Regrouping, RunsBecomeOneMessageInTheirPlace) {
  sched_msg::Heartbeat hb;
  hb.worker = WorkerAddress("A");
  struct Case {
    const char* name;
    std::vector<Message> chunk;
    std::vector<std::string> want;  // a run of TF of several workers is compared as a set
  };
  // In the case with two TasksFinished, the run is A:a, B:b, A:c and d, B:e. Each worker collects
  // its own keys in arrival order, giving A[acd] and B[be]. The heartbeat case shows the limit: a
  // message of another kind closes the run, so a and b stay in separate messages on either side of
  // it. Transfers join only when both ends match, so A>C and D>C stay apart.
  std::vector<Case> cases = {
      {"interleaved workers", {finished("A", "a"), finished("B", "b"), finished("A", "c")}, {"TF A[ac]", "TF B[b]"}},
      {"another message splits a run",
       {finished("A", "a"), testing::to_sched(hb), finished("A", "b")},
       {"TF A[a]", "HB", "TF A[b]"}},
      {"a TasksFinished then a TaskFinished merge",
       {testing::to_sched(sched_msg::TasksFinished{WorkerAddress("A"), {[] { TaskFinishedSpec f; f.key = TaskKey("x"); return f; }()}}),
        finished("A", "y")},
       {"TF A[xy]"}},
      {"a TaskFinished then TasksFinished of two workers",
       {finished("A", "a"),
        testing::to_sched(sched_msg::TasksFinished{WorkerAddress("B"), {[] { TaskFinishedSpec f; f.key = TaskKey("b"); return f; }()}}),
        testing::to_sched(sched_msg::TasksFinished{WorkerAddress("A"), {[] { TaskFinishedSpec f; f.key = TaskKey("c"); return f; }(),
                                                                          [] { TaskFinishedSpec f; f.key = TaskKey("d"); return f; }()}}),
        finished("B", "e")},
       {"TF A[acd]", "TF B[be]"}},
      {"transfer pairs",
       {received("A", "B", "1"), received("A", "B", "2"), received("A", "C", "3"), received("D", "C", "4")},
       {"DR A>B[12]", "DR A>C[3]", "DR D>C[4]"}},
      {"results",
       {for_client("p"), for_client("q"),
        testing::to_sched(sched_msg::DataForClients{{DataForClientSpec{TaskKey("r"), {}, ClientId("c"), {7, 8}}}})},
       {"DFC[pqr]"}},
  };
  for (auto& c : cases) {
    auto out = batch_inbound_scheduler_messages(std::move(c.chunk));
    std::vector<std::string> got;
    for (auto& m : out) got.push_back(regroup_shape(m));
    // The order of the workers within one run is not checked, so both sides are compared sorted.
    // The switch is the word workers in the case name: a new case with several workers needs that
    // word, and its want list must be written in sorted order.
    if (std::string(c.name).find("workers") != std::string::npos) std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Regrouping, SingleResultsGetFreshTraceIdsAndGroupedOnesKeepTheirs) {
  auto out = batch_inbound_scheduler_messages(
      {for_client("p"), for_client("q"),
       testing::to_sched(sched_msg::DataForClients{{DataForClientSpec{TaskKey("r"), {}, ClientId("c"), {7, 8}}}})});
  ASSERT_EQ(out.size(), 1u);
  // std::get throws if the message is of another kind, so a wrong grouping fails the test here at
  // the latest.
  auto& d = std::get<sched_msg::DataForClients>(std::get<envelope::ToScheduler>(out[0].variant()).msg.variant()).data;
  ASSERT_EQ(d.size(), 3u);
  // p and q arrive without a trace context and must each be given one: nonzero, and different from
  // each other. r already carried 7 and 8, and replacing those would break the link to its trace.
  EXPECT_NE(d[0].trace_ctx.trace_id, 0u);
  EXPECT_NE(d[0].trace_ctx, d[1].trace_ctx);
  EXPECT_EQ(d[2].trace_ctx, (TraceContext{7, 8}));
}

}  // namespace
}  // namespace molvex::service
