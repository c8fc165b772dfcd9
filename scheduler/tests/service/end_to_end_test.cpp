// A whole scheduler service with scripted worker and client peers, over the in-process
// transport and over loopback TCP.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>

#include "comm/channel/channel.hpp"
#include "scheduler/service/leases.hpp"
#include "scheduler/service/service.hpp"
#include "service_fixture.hpp"
#include "comm/tcp/tcp.hpp"

namespace molvex::service {
namespace {

namespace asio = boost::asio;
using testing::run_on;
using testing::to_sched;

// A scheduler and its peers share one io_context on the test's thread, so nothing moves unless a
// helper turns the loop. That makes it possible to look at the state directly between steps. The
// io_context is declared first and so is destroyed last, after the objects that run on it.
struct Cluster {
  asio::io_context io;
  comm::TransportPtr transport;
  StatePtr state = std::make_shared<scheduler::SchedulerState>();
  std::unique_ptr<Scheduler> sched;

  explicit Cluster(comm::TransportPtr t, ExpanderPtr expander = nullptr, ServiceOptions opts = {})
      : transport(std::move(t)) {
    // Port 0 lets the system choose a free port, so runs do not collide; connect therefore asks
    // the scheduler for its real address.
    const std::string addr = std::dynamic_pointer_cast<comm::ChannelTransport>(transport) ? "inproc://0"
                                                                                         : "127.0.0.1:0";
    auto r = run_on(io, Scheduler::bind_with_expander(state, transport, addr, std::move(expander), opts));
    EXPECT_TRUE(r);
    // When binding fails, sched stays null. A constructor cannot use ASSERT to stop the test, so
    // the tests check cl.sched themselves before going on.
    if (r) sched = std::move(*r);
  }
  ~Cluster() {
    // The order matters. Shutdown asks the connection tasks to end, the loop must then turn for
    // them to do so, and the scheduler is released last because the wait still asks it for its
    // connections.
    if (sched) sched->shutdown();
    testing::run_until(io, [&] { return !sched || sched->connections()->all_tasks_ended(); });
    sched.reset();
  }
  // Returns once the hello has been sent, not once it has been handled. Callers that depend on the
  // registration must turn the loop until the state shows it.
  comm::CommPtr connect(Message hello) {
    auto c = run_on(io, transport->connect(sched->address()));
    EXPECT_TRUE(c);
    send(*c, {std::move(hello)});
    return *c;
  }
  void send(const comm::CommPtr& c, std::vector<Message> batch) {
    auto r = run_on(io, c->send_batch(std::move(batch)));
    EXPECT_TRUE(r);
  }
  // Reads until a message satisfies `want`, returning it; every message read is kept.
  Message expect(const comm::CommPtr& c, const std::function<bool(const Message&)>& want) {
    // A message that does not match is read and dropped, so a later call cannot find it again: ask
    // for kinds in the order they arrive. If the connection ends first, the test is marked as
    // failed and a default message is returned.
    for (;;) {
      auto r = run_on(io, c->recv());
      if (!r) {
        ADD_FAILURE() << "connection ended: " << r.error().debug();
        return {};
      }
      if (want(*r)) return std::move(*r);
    }
  }
};

// Null when the envelope or the message inside is of another kind, which lets callers use the
// result as a yes or no in predicates. The pointer leads into m, so the message must be kept in a
// variable while the pointer is used.
template <class T>
const T* worker_msg_of(const Message& m) {
  auto* w = std::get_if<envelope::ToWorker>(&m.variant());
  return w ? std::get_if<T>(&w->msg.variant()) : nullptr;
}
// The same lookup for messages addressed to a client, with the same limit on how long the pointer
// is valid.
template <class T>
const T* client_msg_of(const Message& m) {
  auto* c = std::get_if<envelope::ToClient>(&m.variant());
  return c ? std::get_if<T>(&c->msg.variant()) : nullptr;
}

Message task_finished(const std::string& worker, const std::string& key) {
  sched_msg::TaskFinished f;
  f.key = TaskKey(key);
  f.worker = WorkerAddress(worker);
  f.nbytes = 8;
  return to_sched(std::move(f));
}

// Walks one graph through its whole life: registration, compute, finish, fetching a result,
// release and restart. Each step waits for the message that the step before it causes, so the run
// needs no sleeps and is the same for every transport passed in.
void run_lifecycle(comm::TransportPtr transport) {
  Cluster cl(std::move(transport));
  ASSERT_TRUE(cl.sched);
  auto worker = cl.connect(testing::reg_worker("w1"));
  auto client = cl.connect(to_sched(sched_msg::RegisterClient{ClientId("c1")}));
  // The two peers use separate connections, and nothing orders their registrations against a graph
  // sent right away. Waiting for both makes sure that the worker can be given the tasks and that
  // the client is known.
  testing::run_until(cl.io, [&] { return *cl.state->model().n_workers == 1 && cl.state->model().clients.contains(ClientId("c1")); });
  cl.send(client, {to_sched(sched_msg::UpdateGraph{{testing::task("a"), testing::task("b")}, {TaskKey("a"), TaskKey("b")},
                                                   ClientId("c1")})});

  // Compute orders only ever travel inside ComputeTasks.
  std::vector<TaskKey> computed;
  // The two orders may arrive as one ComputeTasks of two or as two of one, so keys are collected
  // until both are there.
  while (computed.size() < 2) {
    Message ct = cl.expect(worker, [](const Message& m) { return worker_msg_of<worker_msg::ComputeTasks>(m); });
    for (auto& t : worker_msg_of<worker_msg::ComputeTasks>(ct)->tasks) computed.push_back(t.key);
  }
  // The order in which independent tasks are handed out is not part of the check.
  std::sort(computed.begin(), computed.end(), [](auto& x, auto& y) { return x.view() < y.view(); });
  EXPECT_EQ(computed, (std::vector<TaskKey>{TaskKey("a"), TaskKey("b")}));

  // Both reports go in one batch, and the client must get one notice naming both keys, in the
  // order of the reports.
  cl.send(worker, {task_finished("w1", "a"), task_finished("w1", "b")});
  Message kim = cl.expect(client, [](const Message& m) { return client_msg_of<client_msg::KeysInMemory>(m); });
  EXPECT_EQ(client_msg_of<client_msg::KeysInMemory>(kim)->keys, (std::vector<TaskKey>{TaskKey("a"), TaskKey("b")}));

  // The result itself is still on the worker. Wanting the key makes the scheduler ask the worker
  // for the data, and the request must name the client it is for.
  cl.send(client, {to_sched(sched_msg::ClientDesires{{TaskKey("a")}, ClientId("c1")})});
  Message gd = cl.expect(worker, [](const Message& m) { return worker_msg_of<worker_msg::GetData>(m); });
  EXPECT_EQ(worker_msg_of<worker_msg::GetData>(gd)->for_client, ClientId("c1"));

  // The worker sends a single result, but the client receives it in the grouped form, here with
  // one entry.
  cl.send(worker, {to_sched(sched_msg::DataForClient{TaskKey("a"), {}, ClientId("c1")})});
  Message tr = cl.expect(client, [](const Message& m) { return client_msg_of<client_msg::TaskResults>(m); });
  ASSERT_EQ(client_msg_of<client_msg::TaskResults>(tr)->results.size(), 1u);
  EXPECT_EQ(client_msg_of<client_msg::TaskResults>(tr)->results[0].first, TaskKey("a"));

  // This client is the only one that wanted these keys, so once it lets go the worker is told to
  // free them.
  cl.send(client, {to_sched(sched_msg::ClientReleasesKeys{{TaskKey("a"), TaskKey("b")}, ClientId("c1")})});
  cl.expect(worker, [](const Message& m) { return worker_msg_of<worker_msg::FreeKeys>(m); });

  // The restart is a round trip: the worker is told to clear, it reports back, and the client then
  // gets an answer with its own request id, 42. By that time the scheduler must have dropped its
  // tasks as well.
  cl.send(client, {to_sched(sched_msg::Restart{ClientId("c1"), 42})});
  cl.expect(worker, [](const Message& m) { return worker_msg_of<worker_msg::ClearState>(m); });
  cl.send(worker, {to_sched(sched_msg::StateCleared{WorkerAddress("w1"), 0, 0})});
  Message rc = cl.expect(client, [](const Message& m) { return client_msg_of<client_msg::RestartComplete>(m); });
  EXPECT_EQ(client_msg_of<client_msg::RestartComplete>(rc)->request_id, 42u);
  EXPECT_EQ(cl.state->model().tasks.size(), 0u);
}

TEST(EndToEnd, LifecycleOverTheInProcessTransport) { run_lifecycle(comm::ChannelTransport::create()); }

TEST(EndToEnd, LifecycleOverLoopbackTcp) { run_lifecycle(std::make_shared<comm::TcpTransport>()); }

TEST(EndToEnd, ABindFailureReturnsTheErrorAndStartsNothing) {
  auto transport = std::make_shared<comm::TcpTransport>();
  // The tick counters are not tied to one scheduler. The test therefore first waits until the
  // first scheduler's ticking has begun, and only then takes the number that must stay the same.
  const uint64_t t0 = tick_counters().tasks_started.load();
  Cluster first(transport);
  ASSERT_TRUE(first.sched);
  testing::run_until(first.io, [&] { return tick_counters().tasks_started.load() > t0; });
  const uint64_t ticks_before = tick_counters().tasks_started.load();
  auto state = std::make_shared<scheduler::SchedulerState>();
  // The address is already held by the first scheduler, so this bind has to fail.
  auto r = run_on(first.io, Scheduler::bind_with_expander(state, transport, first.sched->address(), nullptr));
  EXPECT_FALSE(r);
  // An earlier run can leave the io_context stopped, and then run_for would return without running
  // anything. After the restart, a task wrongly started by the failed bind gets 20 ms to show
  // itself in the counter.
  first.io.restart();
  first.io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(tick_counters().tasks_started.load(), ticks_before);
  // Only the caller holds the state: no task kept a handle to it.
  EXPECT_EQ(state.use_count(), 1);
}


TEST(SendFailure, AWorkerThatStopsReadingIsRemovedAndItsConnectionClosed) {
  ServiceOptions opts;
  opts.senders = SenderOptions{std::chrono::milliseconds(200), kDefaultClientQueueLimit, nullptr};
  Cluster cl(std::make_shared<comm::TcpTransport>(), nullptr, opts);
  ASSERT_TRUE(cl.sched);
  auto worker = cl.connect(testing::reg_worker("w1"));
  auto client = cl.connect(to_sched(sched_msg::RegisterClient{ClientId("c1")}));
  testing::run_until(cl.io, [&] { return *cl.state->model().n_workers == 1 && cl.state->model().clients.contains(ClientId("c1")); });
  // Far more than the socket buffers hold (and incompressible); the worker never reads.
  std::string big(8 << 20, '\0');
  // A xorshift generator with a fixed seed fills the buffer, so the bytes look random but are the
  // same in every run. The seed must not be zero, since the shifts and xors would then give zeros
  // forever.
  uint64_t x = 88172645463325252ull;
  for (auto& ch : big) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ch = static_cast<char>(x);
  }
  std::vector<TaskSpec> tasks;
  std::vector<TaskKey> keys;
  // 16 tasks of 8 MiB each make 128 MiB bound for the one worker.
  for (int i = 0; i < 16; ++i) {
    TaskSpec t = testing::task("t" + std::to_string(i));
    t.run_spec = wire::SharedBytes(std::string_view(big));
    keys.push_back(t.key);
    tasks.push_back(std::move(t));
  }
  cl.send(client, {to_sched(sched_msg::UpdateGraph{std::move(tasks), keys, ClientId("c1")})});
  // The test still holds the worker's end open, so the worker is removed because sending to it
  // failed, not because it disconnected.
  testing::run_until(cl.io, [&] { return *cl.state->model().n_workers == 0; });
  EXPECT_EQ(cl.sched->connections()->connection("w1"), nullptr);
  // The worker's end sees its connection end once it reads what had arrived.
  for (;;) {
    // Data that arrived before the close may still be read successfully, so the loop goes on to
    // the first error. A connection left open would keep the test waiting here.
    auto r = run_on(cl.io, worker->recv());
    if (!r) break;
  }
}

TEST(SendFailure, AFailureOnAReplacedConnectionIsStale) {
  Cluster cl(comm::ChannelTransport::create());
  ASSERT_TRUE(cl.sched);
  auto old_conn = cl.connect(testing::reg_worker("w1"));
  testing::run_until(cl.io, [&] { return *cl.state->model().n_workers == 1; });
  // Holding this pointer keeps the old connection object alive, so the new one cannot get the same
  // address and the comparison below is reliable.
  comm::CommPtr old_server_side = cl.sched->connections()->connection("w1");
  // Registering the same name again replaces the connection, and the count of workers stays at 1.
  auto fresh = cl.connect(testing::reg_worker("w1"));
  testing::run_until(cl.io, [&] { return cl.sched->connections()->connection("w1") != old_server_side; });
  // An empty registry of the test's own: the handler also has to cope with a worker that has no
  // sender in it.
  auto senders = std::make_shared<PeerSenders>();
  // The failure names the old connection, which is no longer the current one for w1. Acting on it
  // would throw out a worker that has just reconnected, so both the connection and the worker must
  // remain.
  handle_send_failure(SendFailure{WorkerAddress("w1"), old_server_side}, *cl.state, senders, cl.sched->connections());
  EXPECT_NE(cl.sched->connections()->connection("w1"), nullptr);
  EXPECT_EQ(*cl.state->model().n_workers, 1u);
  // The current connection's failure removes the worker.
  handle_send_failure(SendFailure{WorkerAddress("w1"), cl.sched->connections()->connection("w1")}, *cl.state, senders,
                      cl.sched->connections());
  EXPECT_EQ(cl.sched->connections()->connection("w1"), nullptr);
  EXPECT_EQ(*cl.state->model().n_workers, 0u);
}

// FreeKeys orders for worker w1, a message per key.
scheduler::WorkerOutbox frees_for_w1(const std::vector<std::string>& keys) {
  // One message per key, instead of one message with all the keys, lets the tests see the order of
  // messages and not only the order inside one.
  scheduler::WorkerOutbox out;
  for (const auto& k : keys) out[WorkerAddress("w1")].push_back(worker_msg::FreeKeys{{TaskKey(k)}});
  return out;
}

// An in-process cluster with worker w1 registered, and a sender registry of the test's own on
// the cluster's loop.
struct OneWorker {
  // Declared first, so it exists before the worker connects through it and is torn down after the
  // worker's end and the senders are released.
  Cluster cl{comm::ChannelTransport::create()};
  comm::CommPtr worker;
  PeerSendersPtr senders = std::make_shared<PeerSenders>();

  OneWorker() {
    worker = cl.connect(testing::reg_worker("w1"));
    testing::run_until(cl.io, [&] { return *cl.state->model().n_workers == 1; });
    // Must be set before the first call to queue, because senders are started on this executor. It
    // is the cluster's loop, so a sender moves on only while the test turns that loop.
    senders->executor = cl.io.get_executor();
  }
  void queue(const std::vector<std::string>& keys) {
    queue_messages(senders, cl.sched->connections(), {}, frees_for_w1(keys));
  }
  // The first key of the next FreeKeys the worker reads.
  std::string next_freed() {
    // Other kinds of message read on the way are dropped. Taking only the first key is enough
    // because queue puts one key in each message.
    Message m = cl.expect(worker, [](const Message& m) { return worker_msg_of<worker_msg::FreeKeys>(m) != nullptr; });
    return std::string(worker_msg_of<worker_msg::FreeKeys>(m)->keys.at(0).view());
  }
};

TEST(Senders, AReconnectedPeerGetsAFreshSenderOnItsNewConnection) {
  Cluster cl(comm::ChannelTransport::create());
  ASSERT_TRUE(cl.sched);
  auto first = cl.connect(testing::reg_worker("w1"));
  testing::run_until(cl.io, [&] { return *cl.state->model().n_workers == 1; });
  // Separate from the registry the scheduler uses itself, so its entries come only from this
  // test's calls.
  auto senders = std::make_shared<PeerSenders>();
  senders->executor = cl.io.get_executor();
  auto free_keys = [](const std::string& k) { return frees_for_w1({k}); };
  // Matches only a FreeKeys with exactly this one key, so a message that also carried the other
  // key would not be accepted.
  auto is_free = [](const std::string& k) {
    return [k](const Message& m) {
      auto* fk = worker_msg_of<worker_msg::FreeKeys>(m);
      return fk && fk->keys == std::vector<TaskKey>{TaskKey(k)};
    };
  };
  queue_messages(senders, cl.sched->connections(), {}, free_keys("a"));
  cl.expect(first, is_free("a"));
  comm::CommPtr old_server_side = cl.sched->connections()->connection("w1");
  // An entry remembers the connection it sends on; this is how a later call can tell that the peer
  // has reconnected.
  EXPECT_EQ(senders->senders.at(WorkerAddress("w1")).comm, old_server_side);

  auto second = cl.connect(testing::reg_worker("w1"));
  testing::run_until(cl.io, [&] { return cl.sched->connections()->connection("w1") != old_server_side; });
  // The worker's name is the same but its connection is not. Reusing the old sender would write b
  // to the replaced connection, so the entry must now point to the new one, and there must still
  // be only one.
  queue_messages(senders, cl.sched->connections(), {}, free_keys("b"));
  cl.expect(second, is_free("b"));
  EXPECT_EQ(senders->senders.at(WorkerAddress("w1")).comm, cl.sched->connections()->connection("w1"));
  EXPECT_EQ(senders->senders.size(), 1u);
}

// The FreeKeys a worker's connection holds right now, read on a loop of its own: the
// scheduler's loop does not turn meanwhile, so only what was sent before this call is there.
std::vector<std::string> freed_already(const comm::CommPtr& worker) {
  // A second io_context is turned here in place of the cluster's, so a message still sitting in a
  // sender's queue cannot slip out while this reads.
  asio::io_context own;
  std::vector<std::string> keys;
  bool read = false;
  // The coroutine uses this function's variables by reference, which holds because own is turned
  // only within the function and is destroyed before it returns.
  asio::co_spawn(
      own,
      [&]() -> asio::awaitable<void> {
        auto r = co_await worker->recv_batch(100);
        read = true;
        if (r)
          for (const Message& m : *r)
            if (auto* fk = worker_msg_of<worker_msg::FreeKeys>(m))
              for (const TaskKey& k : fk->keys) keys.emplace_back(k.view());
      },
      asio::detached);
  // If nothing was sent, the read stays pending, the two seconds run out and read remains false.
  // This tells a missing send apart from a batch without FreeKeys, which leaves only keys empty.
  own.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(read) << "nothing had been sent";
  return keys;
}

// An idle sender's worker on an in-process connection gets its messages before
// queue_messages returns; while the sender has messages queued, later ones queue behind them.
TEST(Senders, AnIdleInProcessWorkerGetsItsMessagesAtOnceAndInOrder) {
  OneWorker one;
  ASSERT_TRUE(one.cl.sched);
  // The first starts the sender; the next two follow it onto its queue.
  one.queue({"a"});
  // The loop has not turned since the first call, so a is still waiting and these two must line up
  // behind it. Sending them at once would let them overtake a.
  one.queue({"b", "c"});
  std::vector<std::string> order;
  while (order.size() < 3) order.push_back(one.next_freed());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  // The sender is idle now: nothing goes through its queue.
  one.queue({"d", "e"});
  // Checked before the loop turns again, so a zero cannot come from a sender that has already
  // emptied its queue.
  EXPECT_EQ(*one.senders->senders.at(WorkerAddress("w1")).queued, 0u);
  EXPECT_EQ(freed_already(one.worker), (std::vector<std::string>{"d", "e"}));
}

// A send made at once that fails is handled as the sender's own failed send: the worker's
// connection is closed, the failure is reported, and the sender is retired.
TEST(Senders, AFailedImmediateSendIsReportedAndClosesTheConnection) {
  OneWorker one;
  ASSERT_TRUE(one.cl.sched);
  auto [failure_tx, failure_rx] = async::channel<SendFailure>();
  // Failures are reported to a channel that only the test reads, so the scheduler's own handling
  // does not take them first.
  one.senders->failure_tx = failure_tx;
  // A first message starts the sender, and reading it at the worker's end lets the sender become
  // idle. Only then does the next call take the immediate path.
  one.queue({"a"});
  EXPECT_EQ(one.next_freed(), "a");
  comm::CommPtr server_side = one.cl.sched->connections()->connection("w1");
  ASSERT_NE(server_side, nullptr);
  // The worker's end goes away; the scheduler's loop has not noticed yet.
  one.worker->close();
  // The loop is not turned between this call and the checks on the failure and the registry, so
  // whatever they find was done inside the call.
  one.queue({"lost"});
  std::vector<SendFailure> failures;
  // Takes what is there without waiting. Room for 10 means that a failure reported twice would
  // show up as a size of 2.
  failure_rx.try_recv_many(failures, 10);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].peer_id, WorkerAddress("w1"));
  EXPECT_EQ(failures[0].comm, server_side);
  EXPECT_FALSE(one.senders->senders.contains(WorkerAddress("w1")));
  // The pointer taken earlier keeps the scheduler's end alive, so it can be asked directly whether
  // it was closed.
  auto own = run_on(one.cl.io, server_side->recv());
  EXPECT_TRUE(!own && own.error().is_closed()) << "the scheduler's end was closed";
}

TEST(Senders, AClientsResultsFromOneCallArriveInOrderUnlessTheyOverrunItsQueue) {
  struct Case {
    size_t results;
    bool overruns;  // more than the queue limit of 4 in one call
  };
  // 4 results exactly fill the limit and must all arrive, while 9 go over it within a single call.
  for (const Case c : {Case{4, false}, Case{9, true}}) {
    SCOPED_TRACE(c.results);
    Cluster cl(comm::ChannelTransport::create());
    ASSERT_TRUE(cl.sched);
    auto client = cl.connect(to_sched(sched_msg::RegisterClient{ClientId("c1")}));
    testing::run_until(cl.io, [&] { return cl.state->model().clients.contains(ClientId("c1")); });
    auto senders = std::make_shared<PeerSenders>();
    senders->executor = cl.io.get_executor();
    // The limit has to be in place before the call that starts the client's sender.
    senders->options.client_queue_limit = 4;
    scheduler::ClientOutbox out;
    std::vector<TaskKey> sent;
    // All results go into one outbox, so the loop cannot turn and drain the queue between them.
    for (size_t i = 0; i < c.results; ++i) {
      sent.emplace_back(fmt::format("r-{}", i));
      out[ClientId("c1")].push_back(client_msg::TaskResult{sent.back(), SerializedValue{}});
    }
    queue_messages(senders, cl.sched->connections(), std::move(out), {});

    std::vector<TaskKey> got;
    bool ended = false;
    // Results may arrive singly or merged, so both forms are collected. The cap of 100 reads ends
    // the loop even if neither the results nor the end of the connection come.
    for (int reads = 0; reads < 100 && got.size() < sent.size() && !ended; ++reads) {
      auto r = run_on(cl.io, client->recv());
      if (!r) {
        ended = true;
        break;
      }
      if (auto* one = client_msg_of<client_msg::TaskResult>(*r)) got.push_back(one->key);
      if (auto* many = client_msg_of<client_msg::TaskResults>(*r))
        for (const auto& [k, v] : many->results) got.push_back(k);
    }
    if (c.overruns) {
      // A client that lets more pile up than its limit is not reading: it is cut off before
      // the last of them.
      EXPECT_TRUE(ended);
      EXPECT_LT(got.size(), sent.size());
    } else {
      EXPECT_FALSE(ended);
      EXPECT_EQ(got, sent);
    }
  }
}

// ---- expression submission: exactly one answer on every path

struct FakeExpander : ExpressionExpander {
  // Stands in for the real expansion and ignores the submitted bytes. Each case supplies a body
  // that returns a graph, returns an error or throws, and that receives the callback for reporting
  // phases.
  std::function<std::variant<Expansion, ExpansionError>(const PhaseCallback&)> body;
  std::variant<Expansion, ExpansionError> expand(std::span<const uint8_t>, const PhaseCallback& phase) override {
    return body(phase);
  }
};

// The payload is a fixed placeholder, as the fake does not look at it. What differs between cases
// is the fingerprint that the client claims.
Message submit(uint64_t id, OutputKeyFingerprint fp) {
  return to_sched(sched_msg::SubmitExpression{wire::SharedBytes(std::string_view("expr")), fp, id, ClientId("c1")});
}

TEST(ExpressionSubmission, EveryPathAnswersOnce) {
  const std::vector<TaskKey> out_keys{TaskKey("x"), TaskKey("y")};
  // Reports two phases before it succeeds, so there is something for the later check on cleared
  // phases to find if clearing were missed.
  auto ok = [&](const PhaseCallback& phase) -> std::variant<Expansion, ExpansionError> {
    phase("unpickle");
    phase("build_graph");
    return Expansion{{testing::task("x"), testing::task("y")}, out_keys};
  };
  // requested is left at its default in the cases that fail before there are any keys to compare.
  // fallback is the flag expected in a failure answer and is not looked at when the submission is
  // ingested.
  struct Case {
    const char* name;
    bool with_expander;
    std::function<std::variant<Expansion, ExpansionError>(const PhaseCallback&)> body;
    OutputKeyFingerprint requested;
    bool ingested;
    bool fallback;
    std::string text_start;
  };
  // In the case with reordered keys both sides count 2 keys, so only the digest shows the
  // difference. The expansion worked but does not match what the client asked for, so the answer
  // allows a fallback and no task is added. An exception is handled like a fatal error: it is
  // answered without a fallback, with its text after a fixed prefix.
  std::vector<Case> cases = {
      {"no expander", false, nullptr, {}, false, true, "scheduler does not support expression submission"},
      {"recoverable error", true,
       [](const PhaseCallback&) -> std::variant<Expansion, ExpansionError> { return ExpansionError{"nope", true}; },
       {}, false, true, "nope"},
      {"fatal error", true,
       [](const PhaseCallback&) -> std::variant<Expansion, ExpansionError> { return ExpansionError{"bad", false}; },
       {}, false, false, "bad"},
      {"expander throws", true,
       [](const PhaseCallback&) -> std::variant<Expansion, ExpansionError> { throw std::runtime_error("boom"); },
       {}, false, false, "expression expansion task panicked: boom"},
      {"keys in another order", true, ok, output_key_fingerprint({TaskKey("y"), TaskKey("x")}), false, true,
       "expression output-key fingerprint mismatch: client requested OutputKeyFingerprint { count: 2"},
      {"matching fingerprint", true, ok, output_key_fingerprint(out_keys), true, false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays null in the first case, which is how the scheduler is set up without an expander.
    std::shared_ptr<FakeExpander> fake;
    if (c.with_expander) {
      fake = std::make_shared<FakeExpander>();
      fake->body = c.body;
    }
    // Each case gets a new cluster, so the task counts of 2 and 0 come from that one submission.
    Cluster cl(comm::ChannelTransport::create(), fake);
    ASSERT_TRUE(cl.sched);
    auto client = cl.connect(to_sched(sched_msg::RegisterClient{ClientId("c1")}));
    testing::run_until(cl.io, [&] { return cl.state->model().clients.contains(ClientId("c1")); });
    cl.send(client, {submit(7, c.requested)});
    // Either kind of answer ends the wait, so a wrong one is caught by the checks below instead of
    // being skipped while the test waits for the right one.
    Message answer = cl.expect(client, [](const Message& m) {
      return client_msg_of<client_msg::SubmissionFailed>(m) || client_msg_of<client_msg::SubmissionIngested>(m);
    });
    if (c.ingested) {
      ASSERT_TRUE(client_msg_of<client_msg::SubmissionIngested>(answer));
      EXPECT_EQ(client_msg_of<client_msg::SubmissionIngested>(answer)->submission_id, 7u);
      EXPECT_EQ(cl.state->model().tasks.size(), 2u);
    } else {
      auto* f = client_msg_of<client_msg::SubmissionFailed>(answer);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->submission_id, 7u);
      EXPECT_EQ(f->fallback, c.fallback);
      EXPECT_TRUE(std::string(f->exception.view()).starts_with(c.text_start)) << f->exception.view();
      // A failed submission must leave nothing behind, not even the tasks of an expansion that
      // succeeded but did not match.
      EXPECT_EQ(cl.state->model().tasks.size(), 0u);
    }
    // The phase the scheduler set is gone once answered.
    EXPECT_FALSE(cl.state->model().active_client_phases.contains(ClientId("c1")));
    // No second answer: a query answered after it is the next thing the client reads.
    cl.send(client, {to_sched(sched_msg::QueryAllTaskStates{99})});
    // The predicate also accepts both kinds of answer. A second answer would be read before the
    // query's response and returned here, and the last check would then fail.
    Message next = cl.expect(client, [](const Message& m) {
      return std::holds_alternative<envelope::QueryResponse>(m.variant()) ||
             client_msg_of<client_msg::SubmissionFailed>(m) || client_msg_of<client_msg::SubmissionIngested>(m);
    });
    EXPECT_TRUE(std::holds_alternative<envelope::QueryResponse>(next.variant()));
  }
}

}  // namespace
}  // namespace molvex::service
