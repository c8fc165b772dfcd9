/*
 * Drives the scheduler's connection manager from accept to disconnect on a single-threaded
 * io_context, with in-process channels in place of sockets. A peer connects and sends a first
 * batch, whose registration names it; the manager filters and chunks what arrives and passes it to
 * a handler that records its calls. The tests then watch that log and the inbound counters, which
 * are shared by all managers in the process and so are compared with a reading taken earlier.
 * Listeners that fail on demand cover the accept loop's retries. Each manager has to be shut down
 * while its io_context can still run.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/asyncutil/manual_clock.hpp"
#include "async/asyncutil/notify.hpp"
#include "asyncutil/run_util.hpp"
#include "comm/channel/channel.hpp"
#include "core/logs/log.hpp"
#include "comm/server/connection_manager.hpp"
#include "comm/server/inbound_counters.hpp"
#include "server/server_messages.hpp"

namespace asio = boost::asio;
namespace comm = molvex::comm;
using molvex::Message;
using namespace molvex::testing;

namespace {

// Reads the counters at construction, so it has to be declared before the connections whose effect
// is measured. Tests compare against it because the totals carry over from earlier tests in the
// same process.
struct Snapshot {
  comm::InboundCounters c = comm::InboundCounters::read();
};

// Ends the manager's tasks, so that nothing is left suspended when the context goes.
void stop(asio::io_context& io, const comm::ConnectionManagerPtr& m) {
  // Shutdown only asks the tasks to end; the context must be driven further until they have really
  // finished.
  m->shutdown();
  run_until(io, [&] { return m->all_tasks_ended(); });
}

// A scheduler's inbound side over the in-process transport, driven on one io_context.
struct Harness {
  // Declared first and so destroyed last, after the manager, the log and the transport that are
  // used with it.
  asio::io_context io;
  std::shared_ptr<comm::ChannelTransport> transport;
  HandlerLog log;
  comm::ConnectionManagerPtr manager;

  // Without a handler of its own a test gets the recording one. When a handler is passed in, this
  // harness's log stays empty and the test must keep its own.
  explicit Harness(comm::BatchHandler handler = {}, comm::ConnectionSettingsPtr settings = {})
      : transport(comm::ChannelTransport::create(std::move(settings))) {
    if (!handler) handler = log.handler();
    auto bound = run_on(io, comm::ConnectionManager::bind(transport, "inproc://0", std::move(handler)));
    EXPECT_TRUE(bound);
    manager = std::move(*bound);
  }
  // Runs before any member is destroyed, so the tasks can still use the context and the log while
  // they wind down.
  ~Harness() { stop(io, manager); }
  comm::CommPtr connect() {
    auto c = run_on(io, transport->connect("inproc://0"));
    EXPECT_TRUE(c);
    return *c;
  }
  void send(const comm::CommPtr& c, std::vector<Message> batch) {
    auto r = run_on(io, c->send_batch(std::move(batch)));
    EXPECT_TRUE(r);
  }
  void until(std::function<bool()> done) { run_until(io, std::move(done)); }
};

// The registration counts towards the first chunk: 1 + 24 messages are cut into 10, 10 and 5. All
// three calls carry the registered name, although the batch was sent before the manager knew it.
TEST(ConnectionManager, RegistrationNamesThePeerAndTheFirstBatchIsChunked) {
  Harness h;
  EXPECT_EQ(h.manager->address(), "inproc://0");
  auto c = h.connect();
  std::vector<Message> first = {reg_worker("tcp://10.0.0.1:7000")};
  for (int i = 0; i < 24; ++i) first.push_back(heartbeat("tcp://10.0.0.1:7000"));
  h.send(c, first);
  h.until([&] { return h.log.messages() == 25; });
  ASSERT_EQ(h.log.calls.size(), 3u);
  for (auto& call : h.log.calls) EXPECT_EQ(call.peer, "tcp://10.0.0.1:7000");
  EXPECT_EQ(h.log.calls[0].chunk.front(), first.front());
  EXPECT_EQ(h.log.calls[2].chunk.size(), 5u);
  EXPECT_EQ(h.manager->connection("tcp://10.0.0.1:7000") != nullptr, true);
  EXPECT_EQ(h.manager->connection("nobody"), nullptr);
}

// Two schedulers in one process: each listener admits as many registered peers as its own
// node's settings allow, whatever the other's say.
TEST(ConnectionManager, EachManagerHonoursTheConnectionCapOfItsOwnSettings) {
  // Starts from the configured settings and changes the cap alone, so the two managers differ in
  // nothing else.
  auto one_peer = std::make_shared<comm::ConnectionSettings>(comm::ConnectionSettings::from_config());
  one_peer->max_connections = 1;
  Harness capped({}, one_peer);
  Harness open;
  auto heard_from = [](const HandlerLog& log, const std::string& peer) {
    return std::any_of(log.calls.begin(), log.calls.end(), [&](const auto& c) { return c.peer == peer; });
  };
  for (Harness* h : {&capped, &open}) {
    auto first = h->connect();
    h->send(first, {reg_client("c1")});
    // The first peer must be registered before the second connects, or it might not yet count
    // against the cap of 1.
    h->until([&] { return h->log.messages() == 1; });
    auto second = h->connect();
    // A refused peer finds its connection closed; an admitted one is heard from.
    auto closed = std::make_shared<bool>(false);
    // The lambda captures nothing and takes both pointers by value, so they live in the
    // coroutine's frame. The coroutine may still be suspended in recv() when this loop round, and
    // the lambda with it, is gone.
    auto watch = [](comm::CommPtr c, std::shared_ptr<bool> ended) -> asio::awaitable<void> {
      *ended = !(co_await c->recv());
    };
    asio::co_spawn(h->io, watch(second, closed), asio::detached);
    h->send(second, {reg_client("c2")});
    // Waits for either outcome, so a wrong decision shows up in the check below and not as a wait
    // that does not end.
    h->until([&] { return *closed || heard_from(h->log, "c2"); });
    EXPECT_EQ(*closed, h == &capped) << (h == &capped ? "capped" : "open");
    first->close();
    second->close();
  }
  EXPECT_TRUE(heard_from(capped.log, "c1"));
  EXPECT_FALSE(heard_from(capped.log, "c2"));
  EXPECT_TRUE(heard_from(open.log, "c2"));
}

// A connection may open with something other than a registration. It is then served under a
// made-up name, and the warning about it may give the message's kind and size but none of its
// contents.
TEST(ConnectionManager, AFirstMessageThatIsNoRegistrationIsLoggedByKindAndSizeOnly) {
  std::vector<std::string> lines;
  molvex::logs::set_console(molvex::logs::ConsoleFilter::parse("molvex_comm::server=warn"), false,
                            [&](std::string_view l) { lines.emplace_back(l); });
  Harness h;
  auto c = h.connect();
  molvex::sched_msg::ScatterData scatter;
  scatter.client = molvex::ClientId("c");
  scatter.data.push_back({molvex::TaskKey("k"), {}, 14});
  std::string secret = "secret-payload";
  scatter.data[0].value.header.assign(secret.begin(), secret.end());
  h.send(c, {to_sched(std::move(scatter)), query(1)});
  h.until([&] { return h.log.messages() >= 1; });
  // The sink refers to the local vector of lines, so it is removed before the first assertion that
  // could leave the test early.
  molvex::logs::set_console(std::nullopt, false);

  ASSERT_FALSE(h.log.calls.empty());
  const std::string& peer = h.log.calls[0].peer;
  // Together these checks require "unknown-", which is eight characters long, followed by at least
  // one character and nothing but digits.
  ASSERT_GT(peer.size(), 8u);
  EXPECT_EQ(peer.substr(0, 8), "unknown-");
  EXPECT_EQ(peer.find_first_not_of("0123456789", 8), std::string::npos) << peer;
  // Its scatter names another client: dropped; the query is still served.
  ASSERT_EQ(h.log.messages(), 1u);
  EXPECT_EQ(h.log.calls[0].chunk[0], query(1));
  // Every captured line must be free of the payload, while one matching warning is enough. The
  // byte count is left open by matching only the text on either side of it.
  bool warned = false;
  for (auto& l : lines) {
    EXPECT_EQ(l.find("secret-payload"), std::string::npos) << l;
    if (l.find("First message was not a registration: Some(ScatterData, ") != std::string::npos &&
        l.find(" bytes)") != std::string::npos)
      warned = true;
  }
  EXPECT_TRUE(warned);
}

// Of the five messages in the second batch only w1's own heartbeat gets through. The forged
// disconnect names w1 itself and is still dropped, because such notices may come only from the
// manager; the real one arrives once the connection closes.
TEST(ConnectionManager, ImpersonatingMessagesAndWireDisconnectNoticesNeverReachTheHandler) {
  Harness h;
  auto c = h.connect();
  h.send(c, {reg_worker("w1")});
  h.until([&] { return h.log.messages() == 1; });
  h.send(c, {heartbeat("w2"), to_sched(molvex::sched_msg::PeerDisconnected{"w1", "forged"}), heartbeat("w1"),
             to_sched(molvex::sched_msg::ClientClosed{molvex::ClientId("w1")}), reg_client("c9")});
  // The total of 2 is the registration plus the one heartbeat that passed.
  h.until([&] { return h.log.messages() == 2; });
  EXPECT_EQ(h.log.calls.back().chunk, std::vector<Message>{heartbeat("w1")});
  EXPECT_FALSE(h.log.saw_disconnect_of("w1"));
  c->close();
  h.until([&] { return h.log.saw_disconnect_of("w1"); });
}

// The first batch raises the count of active connections but none of the receive or handler
// counts. The second batch of three messages adds one receive call, one batch, one chunk and three
// messages.
TEST(ConnectionManager, CountersBalanceOverARegisteredConnectionsLife) {
  Snapshot before;
  Harness h;
  auto c = h.connect();
  h.send(c, {reg_client("c1"), query(1)});
  h.until([&] { return h.log.messages() == 2; });
  auto mid = comm::InboundCounters::read();
  EXPECT_EQ(mid.active_connections, before.c.active_connections + 1);
  EXPECT_EQ(mid.recv_calls, before.c.recv_calls) << "the first batch is not counted";
  EXPECT_EQ(mid.handler_chunks, before.c.handler_chunks);

  h.send(c, {query(2), query(3), query(4)});
  h.until([&] { return h.log.messages() == 5; });
  c->close();
  h.until([&] { return h.log.saw_disconnect_of("c1"); });
  // The handler's sight of the disconnect and the reader's end are separate events, so both are
  // awaited before the final reading.
  h.until([&] { return comm::InboundCounters::read().reader_tasks_ended == before.c.reader_tasks_ended + 1; });
  auto after = comm::InboundCounters::read();
  EXPECT_EQ(after.active_connections, before.c.active_connections);
  EXPECT_EQ(after.reader_tasks_started, before.c.reader_tasks_started + 1);
  EXPECT_EQ(after.recv_calls, before.c.recv_calls + 1);
  EXPECT_EQ(after.recv_msgs, before.c.recv_msgs + 3);
  EXPECT_EQ(after.handler_batches, before.c.handler_batches + 1);
  EXPECT_EQ(after.handler_chunks, before.c.handler_chunks + 1);
  // Still 3 although the handler has also been given the disconnect notice: that call is not
  // counted.
  EXPECT_EQ(after.handler_msgs, before.c.handler_msgs + 3);
  EXPECT_NE(after.last_handler_finish_ns, 0u);
  EXPECT_EQ(h.manager->connection("c1"), nullptr) << "the entry goes with the disconnect";
  const auto& dc = h.log.calls.back();
  ASSERT_EQ(dc.chunk.size(), 1u);
  // The notice is wrapped in a scheduler envelope like any other message; std::get throws if
  // either layer holds another type.
  auto& notice = std::get<molvex::sched_msg::PeerDisconnected>(
      std::get<molvex::envelope::ToScheduler>(dc.chunk[0].variant()).msg.variant());
  EXPECT_EQ(notice.reason, "channel closed");
}

TEST(ConnectionManager, AConnectionThatEndsBeforeSpeakingLeavesNoTrace) {
  Snapshot before;
  Harness h;
  auto c = h.connect();
  c->close();
  c.reset();
  // Another peer's full life afterwards shows the reader of the silent one has ended.
  auto other = h.connect();
  h.send(other, {reg_client("c2")});
  // Two connections were made but one reader start is expected, as the count rises only for a
  // connection that got past its first batch.
  h.until([&] { return comm::InboundCounters::read().reader_tasks_started == before.c.reader_tasks_started + 1; });
  ASSERT_EQ(h.log.calls.size(), 1u) << "the handler never heard of the silent connection";
  EXPECT_EQ(h.log.calls[0].peer, "c2");
  auto after = comm::InboundCounters::read();
  EXPECT_EQ(after.active_connections, before.c.active_connections + 1) << "only c2 registered";
  EXPECT_EQ(after.recv_calls, before.c.recv_calls);
}

// The id belongs to the connection that registered last. The older one may stay open, but what it
// sends is dropped, and its end must neither remove the newer entry nor announce a disconnect.
TEST(ConnectionManager, ASameIdReconnectSilencesTheOlderReader) {
  Snapshot before;
  Harness h;
  auto a1 = h.connect();
  h.send(a1, {reg_worker("A")});
  h.until([&] { return h.log.messages() == 1; });
  auto a2 = h.connect();
  h.send(a2, {reg_worker("A")});
  h.until([&] { return h.log.messages() == 2; });
  EXPECT_EQ(h.manager->connection("A").get() != nullptr, true);

  // The older connection's batch arrives after the takeover: dropped, the reader ends quietly.
  h.send(a1, {heartbeat("A")});
  h.until([&] {
    return comm::InboundCounters::read().reader_tasks_ended == before.c.reader_tasks_ended + 1;
  });
  EXPECT_EQ(h.log.messages(), 2u);
  a1->close();
  EXPECT_FALSE(h.log.saw_disconnect_of("A"));
  // Sending by id and then receiving on a2 shows that the entry points to the newer connection.
  auto r = run_on(h.io, h.manager->send("A", heartbeat("A")));
  EXPECT_TRUE(r) << "the newer connection serves the id";
  auto got = run_on(h.io, a2->recv());
  EXPECT_TRUE(got);

  a2->close();
  h.until([&] { return h.log.saw_disconnect_of("A"); });
  h.until([&] {
    return comm::InboundCounters::read().reader_tasks_ended == before.c.reader_tasks_ended + 2;
  });
  EXPECT_EQ(h.manager->connection("A"), nullptr);
  // Back at the starting value, so the takeover was not counted as a second active connection that
  // nobody takes off again.
  EXPECT_EQ(comm::InboundCounters::read().active_connections, before.c.active_connections);
}

// The old connection's 15 messages make chunks of 10 and 5. The handler holds the first one until
// the newer registration arrives, so the takeover falls exactly between the two chunks and the
// remaining 5 must be dropped.
TEST(ConnectionManager, AReconnectDuringTheFirstBatchDropsItsRemainingChunks) {
  // These locals are captured by reference in the handler and are declared before the harness, so
  // they outlive the tasks that its destructor still runs.
  molvex::async::Notify newer_seen;
  bool newer = false;
  HandlerLog log;
  comm::BatchHandler handler = [&](comm::PeerId peer, std::vector<Message> chunk,
                                   comm::ConnectionManagerPtr) -> asio::awaitable<void> {
    // Read before the call is recorded, as the log is empty only for the very first call.
    bool first_of_old = log.calls.empty();
    log.calls.push_back({peer.str(), chunk});
    if (log.calls.size() > 1 && !newer) {
      newer = true;
      newer_seen.notify_all();
    }
    if (first_of_old) {
      // The ticket is taken before the flag is tested, leaving no gap in which a notification
      // could go unnoticed.
      auto ticket = newer_seen.subscribe();
      if (!newer) co_await ticket.wait();
    }
  };
  Snapshot before;
  Harness h(handler);
  auto a1 = h.connect();
  std::vector<Message> first = {reg_worker("A")};
  for (int i = 0; i < 14; ++i) first.push_back(heartbeat("A"));
  h.send(a1, first);
  h.until([&] { return log.calls.size() == 1; });
  auto a2 = h.connect();
  h.send(a2, {reg_worker("A")});
  h.until([&] { return newer; });
  h.until([&] { return comm::InboundCounters::read().active_connections == before.c.active_connections + 1; });
  ASSERT_EQ(log.calls.size(), 2u) << "the old reader's second chunk is dropped";
  EXPECT_EQ(log.calls[0].chunk.size(), 10u);
  EXPECT_EQ(log.calls[1].chunk, std::vector<Message>{reg_worker("A")});
  // Only the newer connection's reader started: the old one lost its id while its first batch was
  // still being handled.
  EXPECT_EQ(comm::InboundCounters::read().reader_tasks_started, before.c.reader_tasks_started + 1);
}

// A send to an unknown id does not wait for that peer to connect; it returns an error that names
// the id.
TEST(ConnectionManager, SendWithoutAConnectionFailsAtOnce) {
  Harness h;
  auto r = run_on(h.io, h.manager->send("ghost", query(1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), comm::CommError::io("no connection to peer ghost"));
}

// The error from listen() must come back from bind() unchanged, so that the caller can tell why no
// manager was made.
TEST(ConnectionManager, BindPassesListenErrorsBack) {
  struct Refusing final : comm::Transport {
    comm::Task<std::unique_ptr<comm::Listener>> listen(std::string) override {
      co_return comm::CommError::io("Address already in use (os error 98)");
    }
    comm::Task<comm::CommPtr> connect(std::string) override { co_return comm::CommError::io("no"); }
  };
  asio::io_context io;
  HandlerLog log;
  auto r = run_on(io, comm::ConnectionManager::bind(std::make_shared<Refusing>(), "x", log.handler()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), comm::CommError::io("Address already in use (os error 98)"));
}

// Fails its first accepts with the given errors, then hands out the inner listener's.
struct FlakyListener final : comm::Listener {
  std::unique_ptr<comm::Listener> inner;
  std::vector<comm::CommError> failures;
  // Shared, so a test can still read the flag and the count after the listener has been moved into
  // the manager, and even after it was destroyed.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::shared_ptr<int> accepts = std::make_shared<int>(0);
  ~FlakyListener() override { *alive = false; }
  comm::Task<comm::CommPtr> accept() override {
    ++*accepts;
    if (!failures.empty()) {
      auto e = failures.front();
      // The error was copied out first, since erasing the front element ends the life of what
      // front() referred to. Failures are used up in the order given.
      failures.erase(failures.begin());
      co_return e;
    }
    co_return co_await inner->accept();
  }
  const std::string& address() const override { return inner->address(); }
};

struct FlakyTransport final : comm::Transport {
  std::shared_ptr<comm::ChannelTransport> inner = comm::ChannelTransport::create();
  // Copied into a listener when it is created. Set it before the bind or add_listener call it is
  // meant for; a later change does not reach listeners that already exist.
  std::vector<comm::CommError> failures;
  // Replaced by each successful listen, so it tells about the newest listener only.
  std::shared_ptr<bool> listener_alive;
  std::shared_ptr<int> accepts;  // the last listener's accept calls
  comm::Task<std::unique_ptr<comm::Listener>> listen(std::string address) override {
    auto l = co_await inner->listen(address);
    if (!l) co_return l.error();
    auto f = std::make_unique<FlakyListener>();
    f->inner = std::move(*l);
    f->failures = failures;
    // Both pointers are taken before the listener is moved away to the caller.
    listener_alive = f->alive;
    accepts = f->accepts;
    co_return std::unique_ptr<comm::Listener>(std::move(f));
  }
  comm::Task<comm::CommPtr> connect(std::string address) override { return inner->connect(std::move(address)); }
};

TEST(ConnectionManager, AcceptOutlivesRunningOutOfDescriptors) {
  asio::io_context io;
  auto t = std::make_shared<FlakyTransport>();
  t->failures = {comm::CommError::io("Too many open files (os error 24)"),
                 comm::CommError::io("Too many open files in system (os error 23)")};
  HandlerLog log;
  // The pair gives the first wait and the upper limit. No clock is passed here, so the waits are
  // kept to a millisecond or two.
  auto m = run_on(io, comm::ConnectionManager::bind(t, "inproc://9", log.handler(),
                                                    {std::chrono::milliseconds(1), std::chrono::milliseconds(2)}));
  ASSERT_TRUE(m);
  auto c = run_on(io, t->connect("inproc://9"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(run_on(io, (*c)->send(reg_client("after-emfile"))));
  run_until(io, [&] { return log.messages() == 1; });
  EXPECT_EQ(log.calls[0].peer, "after-emfile");
  EXPECT_TRUE(*t->listener_alive);
  stop(io, *m);
}

// The waits between failed accepts double up to the limit, and pass only with the clock:
// the next accept comes when its wait is over, not a moment before.
TEST(ConnectionManager, TransientAcceptFailuresBackOffOnTheManagersClock) {
  asio::io_context io;
  auto t = std::make_shared<FlakyTransport>();
  // Four failures are enough to see the doubling and then the limit hold: 10, 20, then 25 in place
  // of 40, and 25 again.
  t->failures = std::vector<comm::CommError>(4, comm::CommError::io("Too many open files (os error 24)"));
  auto clock = std::make_shared<molvex::async::ManualClock>();
  HandlerLog log;
  auto m = run_on(io, comm::ConnectionManager::bind(t, "inproc://7", log.handler(),
                                                    {std::chrono::milliseconds(10), std::chrono::milliseconds(25)},
                                                    clock));
  ASSERT_TRUE(m);
  // Lets the accept loop reach its first failure; it is then suspended on a clock that moves only
  // when the test advances it.
  io.poll();
  ASSERT_EQ(*t->accepts, 1);
  // The waits after the 1st..4th failure: 10, 20, then 25 twice (the limit).
  int expected_accepts = 1;
  for (int wait_ms : {10, 20, 25, 25}) {
    SCOPED_TRACE(wait_ms);
    // One millisecond short of the wait nothing may happen, and the last millisecond must bring
    // exactly one more accept. After the four rounds the count is 5, and that fifth call has no
    // failure left, so it goes to the inner listener.
    clock->advance(std::chrono::milliseconds(wait_ms - 1));
    io.poll();
    EXPECT_EQ(*t->accepts, expected_accepts);
    clock->advance(std::chrono::milliseconds(1));
    io.poll();
    EXPECT_EQ(*t->accepts, ++expected_accepts);
  }
  // Past the failures the listener serves again.
  auto c = run_on(io, t->connect("inproc://7"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(run_on(io, (*c)->send(reg_client("after-backoff"))));
  run_until(io, [&] { return log.messages() == 1; });
  EXPECT_EQ(log.calls[0].peer, "after-backoff");
  stop(io, *m);
}

TEST(ConnectionManager, APermanentAcceptFailureEndsOnlyThatListener) {
  asio::io_context io;
  auto t = std::make_shared<FlakyTransport>();
  HandlerLog log;
  auto m = run_on(io, comm::ConnectionManager::bind(t, "inproc://1", log.handler()));
  ASSERT_TRUE(m);
  auto c = run_on(io, t->connect("inproc://1"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(run_on(io, (*c)->send(reg_client("early"))));
  run_until(io, [&] { return log.messages() == 1; });

  // Set after the first listener was made, so it affects only the one added next.
  t->failures = {comm::CommError::io("Bad file descriptor (os error 9)")};
  auto extra = run_on(io, (*m)->add_listener(t, "inproc://2"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, "inproc://2");
  // The flag now belongs to the second listener; it turns false when the manager destroys that
  // listener after the permanent error.
  run_until(io, [&] { return !*t->listener_alive; });
  // The established connection keeps working.
  EXPECT_TRUE(run_on(io, (*c)->send(query(5))));
  run_until(io, [&] { return log.messages() == 2; });
  stop(io, *m);
}

}  // namespace
