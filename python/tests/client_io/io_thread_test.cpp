// The IO thread against an in-process scheduler stand-in: connect outcomes, registration
// first, delivery, and the disconnect that every waiter sees.
#include "python/client_io/io_thread.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <future>
#include <mutex>

#include "async/asyncutil/time.hpp"
#include "comm/channel/channel.hpp"

namespace molvex::client_io {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The hand-shake outcome, waited for with a bound.
struct Ready {
  std::mutex m;
  std::condition_variable cv;
  bool called = false;
  std::optional<std::string> error;
  // The returned closure keeps a raw pointer to this object, so the Ready must stay at one address
  // and outlive the thread that calls it.
  std::function<void(std::optional<std::string>)> callback() {
    return [this](std::optional<std::string> e) {
      std::lock_guard l(m);
      called = true;
      error = std::move(e);
      cv.notify_all();
    };
  }
  // The flag latches, so a call made before the wait starts still counts. If ten seconds pass
  // without one, the predicate's value, false, is returned.
  bool wait() {
    std::unique_lock l(m);
    return cv.wait_for(l, 10s, [&] { return called; });
  }
};

// One client under test with the handles a test needs to steer it. The thread has to be joined
// before this object is destroyed, because destroying a joinable std::thread terminates the
// process.
struct Client {
  SharedPtr shared;
  std::optional<async::OneShotSender<bool>> shutdown;
  std::thread thread;
  Ready ready;
};

// Wires up both channels and launches the IO thread without waiting for the connection; callers
// follow up with ready.wait(). The Client lives on the heap because the ready callback points into
// it, and moving the unique_ptr leaves that address unchanged.
std::unique_ptr<Client> start(comm::TransportPtr transport, std::string address, double timeout_secs = 5.0,
                              TelemetryFlush telemetry = {}) {
  auto c = std::make_unique<Client>();
  auto [tx, rx] = async::channel<Message>();
  auto [stop_tx, stop_rx] = async::oneshot<bool>();
  c->shared = std::make_shared<ClientShared>(ClientId("client-t"), tx);
  c->shutdown = std::move(stop_tx);
  IoInputs in;
  in.address = std::move(address);
  // The fractional seconds become whole nanoseconds: 0.05 turns into 50,000,000 ns. The original
  // double is passed along as well.
  in.connect_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout_secs));
  in.connect_timeout_secs = timeout_secs;
  in.transport = std::move(transport);
  in.shared = c->shared;
  in.outbound = std::move(rx);
  in.spare = tx;
  in.shutdown = std::move(stop_rx);
  in.on_ready = c->ready.callback();
  // An empty std::function tests false, which leaves the telemetry inputs at their defaults. The 1
  // ms period lets a test see several flushes quickly.
  if (telemetry) {
    in.telemetry_owner = true;
    in.telemetry_flush = std::move(telemetry);
    in.telemetry_period = 1ms;
  }
  c->thread = start_io_thread(std::move(in));
  return c;
}

// A transport whose connect never completes.
class SilentTransport final : public comm::Transport {
 public:
  comm::Task<std::unique_ptr<comm::Listener>> listen(std::string) override {
    co_return comm::CommError::io("no");
  }
  comm::Task<comm::CommPtr> connect(std::string) override {
    // An hour is far beyond the 0.05 s limit used with this transport, so the connect time-out
    // decides the outcome and the error below is not what the test sees.
    co_await async::sleep_for(std::chrono::hours(1));
    co_return comm::CommError::io("unreachable");
  }
};

TEST(ClientIoThread, ConnectFailuresAreReportedThroughTheHandShake) {
  struct Case {
    const char* name;
    comm::TransportPtr transport;
    double timeout;
    std::string want;
  };
  // The first case has a 5 s limit but expects the transport's own error, the second expects the
  // time-out text, so the two ways of failing stay distinguishable.
  const std::vector<Case> cases = {
      {"no listener", comm::ChannelTransport::create(), 5.0,
       "connect to inproc://9: io error: no listener at inproc://9"},
      {"time-out", std::make_shared<SilentTransport>(), 0.05, "connect to inproc://9 timed out after 0.05s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = start(c.transport, "inproc://9", c.timeout);
    ASSERT_TRUE(client->ready.wait());
    EXPECT_EQ(client->ready.error, std::optional<std::string>(c.want));
    // The callback writes into the Client, which is destroyed at the end of this iteration, so the
    // thread has to finish first.
    client->thread.join();
  }
}

TEST(ClientIoThread, RegistersFirstThenDeliversAndEndsOnDisconnect) {
  auto transport = comm::ChannelTransport::create();
  asio::io_context sched_io;
  std::unique_ptr<comm::Listener> listener;
  {
    // The listener must exist before the client starts, or the connect fails as in the test above.
    // run() returns once the coroutine has finished, so the future is ready for get().
    auto f = asio::co_spawn(sched_io, transport->listen("inproc://s"), asio::use_future);
    sched_io.run();
    auto r = f.get();
    ASSERT_TRUE(r);
    listener = std::move(r.value());
  }
  auto client = start(transport, "inproc://s");

  comm::CommPtr server;
  std::vector<Message> first;
  {
    // An io_context that ran out of work stays stopped. Without restart() the next run_for would
    // return at once, and get() would block on a coroutine that never ran.
    sched_io.restart();
    auto f = asio::co_spawn(
        sched_io,
        [&]() -> asio::awaitable<void> {
          auto accepted = co_await listener->accept();
          server = accepted.value();
          auto got = co_await server->recv_batch(10);
          first = std::move(got.value());
        },
        asio::use_future);
    sched_io.run_for(10s);
    f.get();
  }
  ASSERT_TRUE(client->ready.wait());
  EXPECT_EQ(client->ready.error, std::nullopt);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(debug_string(first[0]), "ToScheduler(RegisterClient { client: \"client-t\" })");

  // The slot is registered before the scheduler side sends the result, so the delivery finds a
  // waiter for this key.
  SlotPtr slot = client->shared->register_future(TaskKey("k"));
  {
    sched_io.restart();
    SerializedValue v;
    v.header = {1, 2, 3};
    Message res{envelope::ToClient{ClientId("client-t"), ClientMessage{client_msg::TaskResult{TaskKey("k"), v}}}};
    auto f = asio::co_spawn(sched_io, server->send(std::move(res)), asio::use_future);
    sched_io.run_for(10s);
    ASSERT_TRUE(f.get());
  }
  ASSERT_TRUE(slot->wait_for(10s));
  {
    // The map is shared with the IO thread, which is still running here, so it is read under its
    // mutex.
    std::lock_guard l(client->shared->results_m);
    EXPECT_EQ(client->shared->results.count(TaskKey("k")), 1u);
  }

  // A pending query: the disconnect must end its wait.
  auto [qtx, qrx] = reply_channel<SchedulerQueryResponse>();
  {
    // The entry is placed straight into the map and no query goes to the scheduler, so no reply
    // can arrive for id 1 and the wait can end only through the disconnect.
    std::lock_guard l(client->shared->queries_m);
    client->shared->pending_queries.emplace(1, std::move(qtx));
  }
  // Closing the scheduler's end is the sole stop here: the shutdown sender is still held, so the
  // join returns because the client's receive ended.
  server->close();
  client->thread.join();
  EXPECT_FALSE(client->shared->connected.load());
  EXPECT_EQ(client->shared->reason(), std::optional<std::string>("scheduler recv ended: channel closed"));
  std::optional<SchedulerQueryResponse> q;
  // A zero wait suffices because the thread has been joined: the reply channel must already be
  // closed by now, not merely about to be.
  EXPECT_EQ(qrx.wait_for(0ms, q), ReplyWait::Closed);
  // A value returned by send() stands for a failure, so has_value() is the expected result after
  // the disconnect.
  EXPECT_TRUE(client->shared->send(Message{}).has_value()) << "the outbound channel went with the IO thread";
}

// A scheduler stand-in listening on the in-process transport, and the client connected to it.
struct Connected {
  // Members are destroyed in reverse order, so the client goes first and the event loop outlives
  // the listener and the server connection declared after it.
  comm::TransportPtr transport = comm::ChannelTransport::create();
  asio::io_context sched_io;
  std::unique_ptr<comm::Listener> listener;
  comm::CommPtr server;
  std::unique_ptr<Client> client;

  // Listens first, then starts the client, then accepts, driving the scheduler's loop on the
  // calling thread. It does not wait for the hand-shake, so tests call ready.wait() themselves.
  void connect(TelemetryFlush telemetry = {}) {
    auto lf = asio::co_spawn(sched_io, transport->listen("inproc://s"), asio::use_future);
    sched_io.run();
    listener = std::move(lf.get().value());
    client = start(transport, "inproc://s", 5.0, std::move(telemetry));
    sched_io.restart();
    auto af = asio::co_spawn(
        sched_io, [&]() -> asio::awaitable<void> { server = (co_await listener->accept()).value(); },
        asio::use_future);
    sched_io.run_for(10s);
    af.get();
  }

  // Joins the IO thread; false when it has not ended within the bound.
  bool join() {
    auto joined = std::async(std::launch::async, [this] { client->thread.join(); });
    return joined.wait_for(10s) == std::future_status::ready;
  }
};

TEST(ClientIoThread, ShutdownSignalStopsTheThreadAndMarksTheClientDisconnected) {
  Connected c;
  c.connect();
  auto& client = c.client;
  auto& server = c.server;
  auto& sched_io = c.sched_io;
  ASSERT_TRUE(client->ready.wait());
  SlotPtr slot = client->shared->register_future(TaskKey("k"));
  client->shutdown.reset();  // the sender is dropped: stop
  ASSERT_TRUE(c.join());
  EXPECT_FALSE(client->shared->connected.load());
  // No result was sent for this key, so the signal can come only from the thread's shutdown.
  EXPECT_TRUE(slot->signalled());

  // The scheduler side sees the registration, then the end of the client's connection.
  std::vector<std::string> seen;
  sched_io.restart();
  auto rf = asio::co_spawn(
      sched_io,
      [&]() -> asio::awaitable<void> {
        // Reads until the receive fails, which happens once the queued messages are drained and
        // the client's end is closed. Collecting everything lets the comparison below also catch
        // an unexpected extra message.
        for (;;) {
          auto m = co_await server->recv();
          if (!m) co_return;
          seen.push_back(debug_string(m.value()));
        }
      },
      asio::use_future);
  sched_io.run_for(10s);
  rf.get();
  EXPECT_EQ(seen, std::vector<std::string>{"ToScheduler(RegisterClient { client: \"client-t\" })"});
  // The client's receive was parked on the IO thread's event loop, which is gone now: the
  // scheduler closing its end must find nothing left to wake there (the sanitizer build
  // catches a wake-up posted to the destroyed loop).
  server->close();
}

TEST(ClientIoThread, TelemetryForwarderTicksUntilShutdownAndEndsWithALastFlush) {
  // These locals are declared before the Connected object because the flush callback holds
  // references to them, and they must outlive the client that owns the callback.
  std::mutex m;
  std::condition_variable cv;
  int flushes = 0;
  Connected c;
  c.connect([&](const std::function<bool(Message)>&, std::vector<ClientMetricsPoint>&) {
    std::lock_guard l(m);
    ++flushes;
    cv.notify_all();
  });
  ASSERT_TRUE(c.client->ready.wait());
  int before = 0;
  {
    // Several ticks: the forwarder keeps running past its first period.
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return flushes >= 3; }));
    // Copied under the lock that guards the counter, so it is at least 3 and matches the state the
    // wait just saw.
    before = flushes;
  }
  c.client->shutdown.reset();
  ASSERT_TRUE(c.join()) << "the IO thread did not end after the shutdown signal";
  std::lock_guard l(m);
  EXPECT_GT(flushes, before);
}

}  // namespace
}  // namespace molvex::client_io
