/*
 * Runs the client's connection to the scheduler on a thread of its own, with one io_context and
 * coroutines that take turns on it. start_io_thread() launches io_body(), which connects,
 * registers the client and reports the outcome through on_ready: no text for success, otherwise
 * the reason. It then keeps a receiver, a sender and, if asked for, telemetry running until the
 * receiver or sender ends or a shutdown is signalled. The teardown order matters, because
 * telemetry still needs the sender for its last messages.
 */
#include "client_io/io_thread.hpp"

#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "asyncutil/cancel.hpp"
#include "asyncutil/time.hpp"
#include "client_io/receive.hpp"
#include "client_io/send_batching.hpp"
#include "logs/log.hpp"
#include "sampler/process_sampler.hpp"

namespace molvex::client_io {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Gives the fewest digits that read back as the same double, without an exponent: 2.0 becomes "2"
// and 0.5 becomes "0.5".
std::string shortest_decimal(double v) {
  // The largest double takes 309 digits in fixed notation and the tiniest ones somewhat over 320
  // characters, so 400 is enough.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return std::to_string(v);
  return std::string(buf, r.ptr);
}

namespace {

asio::awaitable<void> run_telemetry(async::Sender<Message> tx, async::OneShotReceiver<bool> stop,
                                    TelemetryFlush flush, std::chrono::nanoseconds period) {
  auto ex = co_await asio::this_coro::executor;
  async::Interval interval(ex, period, async::Interval::Missed::Skip);
  ProcessSampler sampler;
  (void)sampler.sample();  // primes the CPU measurement
  std::vector<ClientMetricsPoint> samples;
  const std::function<bool(Message)> send = [&tx](Message m) { return tx.send(std::move(m)); };
  uint64_t ticks = 0;
  for (;;) {
    auto stopped = stop.recv();
    auto ticked = interval.tick();
    // Both waits are made anew each round, and the operator cancels the one that loses.
    auto which = co_await (std::move(stopped) || std::move(ticked));
    if (which.index() == 0) {
      flush(send, samples);
      co_return;
    }
    // Samples on ticks 10, 20 and so on, while the flush below runs on every tick. With a period
    // of 500 ms that is one sample every 5 s.
    if (++ticks % 10 == 0) {
      ProcessSample s = sampler.sample();
      samples.push_back(ClientMetricsPoint{s.timestamp_ns, s.cpu_percent, s.rss_bytes});
    }
    flush(send, samples);
  }
}

asio::awaitable<void> io_body(IoInputs in, asio::io_context& ctx) {
  auto ex = co_await asio::this_coro::executor;
  const std::string& address = in.address;

  comm::CommPtr comm;
  {
    // The timer races the connect. Index 1 means that the timer ended first and the connect was
    // cancelled.
    asio::steady_timer timer(ex, in.connect_timeout);
    auto connecting = in.transport->connect(address);
    auto timing = timer.async_wait(asio::use_awaitable);
    auto raced = co_await (std::move(connecting) || std::move(timing));
    if (raced.index() == 1) {
      MOLVEX_ERROR("molvex::client", "Timed out connecting to scheduler at {}", address);
      in.on_ready("connect to " + address + " timed out after " + shortest_decimal(in.connect_timeout_secs) + "s");
      co_return;
    }
    auto connected = std::get<0>(std::move(raced));
    if (!connected) {
      MOLVEX_ERROR("molvex::client", "Failed to connect to scheduler: {}", connected.error().debug());
      in.on_ready("connect to " + address + ": " + connected.error().display());
      co_return;
    }
    comm = std::move(connected.value());
  }

  // Sent directly on the connection before the sender starts, so the registration goes ahead of
  // anything queued in outbound.
  Message hello{envelope::ToScheduler{SchedulerMessage{sched_msg::RegisterClient{in.shared->client_id}}}};
  auto registered = co_await comm->send(std::move(hello));
  if (!registered) {
    MOLVEX_ERROR("molvex::client", "Failed to register client: {}", registered.error().debug());
    in.on_ready("register client with " + address + ": " + registered.error().display());
    comm->close();
    co_return;
  }
  // Success means that the registration was sent; no answer from the scheduler is awaited.
  in.on_ready(std::nullopt);

  async::TaskHandle receiver = async::spawn(ex, run_receiver(comm, in.shared));
  async::TaskHandle sender = async::spawn(ex, run_sender(in.outbound, comm, in.shared));
  auto [stop_tx, stop_rx] = async::oneshot<bool>();
  async::TaskHandle telemetry;
  const bool forwarding = in.telemetry_owner && in.telemetry_flush;
  if (forwarding) {
    telemetry = async::spawn(ex, run_telemetry(in.spare, std::move(stop_rx), in.telemetry_flush,
                                               in.telemetry_period));
  }

  auto r_end = receiver.join();
  auto s_end = sender.join();
  auto shut = in.shutdown->recv();
  auto which = co_await (std::move(r_end) || std::move(s_end) || std::move(shut));
  if (which.index() == 2) MOLVEX_DEBUG("molvex::client", "Client received shutdown signal");

  // Telemetry is stopped and awaited before the sender is cancelled, so that its final flush can
  // still go out if the connection is up.
  stop_tx.send(true);
  if (forwarding) co_await telemetry.join();
  receiver.cancel();
  sender.cancel();
  comm->close();
  // Closed here, while this thread's executor still runs: a waiting receive is woken now,
  // and later sends from Python threads fail instead of waking a dead executor.
  in.outbound.shutdown();
  // Whatever ended the IO thread, nothing will reach the client any more.
  in.shared->mark_disconnected();
  // Makes run() return even if a cancelled coroutine still has work pending.
  ctx.stop();
}

}  // namespace

std::thread start_io_thread(IoInputs inputs) {
  return std::thread([in = std::move(inputs)]() mutable {
    asio::io_context ctx(1);
    // Kept apart because in is moved into the coroutine, while this thread may still have to
    // report a failure itself.
    auto on_ready = in.on_ready;
    bool ready_called = false;
    in.on_ready = [&](std::optional<std::string> outcome) {
      ready_called = true;
      on_ready(std::move(outcome));
    };
    // Detached, so an exception that leaves io_body() is dropped and run() simply returns; the
    // check at the end then reports it if on_ready was not yet called.
    asio::co_spawn(ctx, io_body(std::move(in), ctx), asio::detached);
    try {
      ctx.run();
    } catch (const std::exception& e) {
      if (!ready_called) on_ready(std::string("client IO thread failed: ") + e.what());
    }
    // The constructor must never wait for a hand-shake that cannot come.
    if (!ready_called) on_ready(std::string("client IO thread ended before connecting"));
  });
}

}  // namespace molvex::client_io
