#include "python/client_io/io_thread.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "async/asyncutil/blocking.hpp"
#include "async/asyncutil/thread_name.hpp"
#include "async/asyncutil/cancel.hpp"
#include "async/asyncutil/looking_run.hpp"
#include "async/asyncutil/time.hpp"
#include "python/client_io/receive.hpp"
#include "python/client_io/send_batching.hpp"
#include "core/logs/log.hpp"
#include "core/sampler/process_sampler.hpp"
#include "core/wire/buffer_cache.hpp"

namespace molvex::client_io {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string shortest_decimal(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return std::to_string(v);
  return std::string(buf, r.ptr);
}

namespace {

constexpr std::chrono::milliseconds kLoopDrainSlice{100};
constexpr std::chrono::seconds kLoopDrainLimit{10};

// Runs until cancelled; the cancellation ends it with a last flush, so that nothing sampled
// before the shutdown is lost.
asio::awaitable<void> run_telemetry(async::Sender<Message> tx, TelemetryFlush flush, std::chrono::nanoseconds period) {
  auto ex = co_await asio::this_coro::executor;
  async::Interval interval(ex, period, async::Interval::Missed::Skip);
  ProcessSampler sampler;
  (void)sampler.sample();  // primes the CPU measurement
  std::vector<ClientMetricsPoint> samples;
  const std::function<bool(Message)> send = [&tx](Message m) { return tx.send(std::move(m)); };
  uint64_t ticks = 0;
  for (;;) {
    try {
      co_await interval.tick();
    } catch (const boost::system::system_error&) {
      flush(send, samples);
      co_return;
    }
    if (++ticks % 10 == 0) {
      ProcessSample s = sampler.sample();
      samples.push_back(ClientMetricsPoint{s.timestamp_ns, s.cpu_percent, s.rss_bytes});
    }
    flush(send, samples);
  }
}

// A client has no memory trimming of its own: large buffers its results left behind go back
// to the system once they have waited unused for a while. Runs until cancelled.
asio::awaitable<void> release_idle_buffers() {
  async::Interval interval(co_await asio::this_coro::executor, std::chrono::seconds(1),
                           async::Interval::Missed::Skip);
  for (;;) {
    co_await interval.tick();
    wire::release_cached_buffers_older_than(std::chrono::steady_clock::now(), wire::kCachedBufferAge);
  }
}

asio::awaitable<void> io_body(IoInputs in) {
  auto ex = co_await asio::this_coro::executor;
  const std::string& address = in.address;

  comm::CommPtr comm;
  {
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

  Message hello{envelope::ToScheduler{SchedulerMessage{sched_msg::RegisterClient{in.shared->client_id}}}};
  auto registered = co_await comm->send(std::move(hello));
  if (!registered) {
    MOLVEX_ERROR("molvex::client", "Failed to register client: {}", registered.error().debug());
    in.on_ready("register client with " + address + ": " + registered.error().display());
    comm->close();
    co_return;
  }
  in.on_ready(std::nullopt);

  async::TaskHandle receiver = async::spawn(ex, run_receiver(comm, in.shared));
  async::TaskHandle sender = async::spawn(ex, run_sender(in.outbound, comm, in.shared));
  async::TaskHandle buffer_release = async::spawn(ex, release_idle_buffers());
  async::TaskHandle telemetry;
  const bool forwarding = in.telemetry_owner && in.telemetry_flush;
  if (forwarding) {
    telemetry = async::spawn(ex, run_telemetry(in.spare, in.telemetry_flush, in.telemetry_period));
  }

  auto r_end = receiver.join();
  auto s_end = sender.join();
  auto shut = in.shutdown->recv();
  auto which = co_await (std::move(r_end) || std::move(s_end) || std::move(shut));
  if (which.index() == 2) MOLVEX_DEBUG("molvex::client", "Client received shutdown signal");

  telemetry.cancel();
  co_await telemetry.join();
  buffer_release.cancel();
  co_await buffer_release.join();
  // Closed here, while this thread's executor still runs: later sends from Python threads
  // fail instead of waking a dead executor.
  in.outbound.shutdown();
  comm->close();
  receiver.cancel();
  sender.cancel();
  // A receive or send still parked would be woken later (say, by the peer closing its end)
  // through this thread's event loop; both must have ended before that loop goes away.
  co_await receiver.join();
  co_await sender.join();
  // Whatever ended the IO thread, nothing will reach the client any more.
  in.shared->mark_disconnected();
}

}  // namespace

std::thread start_io_thread(IoInputs inputs) {
  auto ended = inputs.thread_ended;
  return std::thread([in = std::move(inputs), ended]() mutable {
    async::name_this_thread("mvx-client-io");
    // Not stopped by force: the loop ends once nothing holds work on it any more. A thread
    // that has just woken one of our waits may still hold a copy of this loop's executor;
    // the loop must outlive that copy.
    auto ctx = std::make_unique<asio::io_context>(1);
    asio::io_context& loop = *ctx;  // freed with ctx, or left allocated below
    async::install_blocking_pool(loop, std::max<size_t>(4, std::thread::hardware_concurrency()), {}, "mvx-client-blk");
    async::BlockingPool::bind_current_thread(&async::blocking_pool_of(loop));
    auto on_ready = in.on_ready;
    bool ready_called = false;
    in.on_ready = [&](std::optional<std::string> outcome) {
      ready_called = true;
      on_ready(std::move(outcome));
    };
    bool body_ended = false;
    auto body = [&]() -> asio::awaitable<void> {
      co_await io_body(std::move(in));
      body_ended = true;
    };
    asio::co_spawn(*ctx, body(), asio::detached);
    try {
      std::optional<std::chrono::steady_clock::time_point> ended_at;
      while (!ctx->stopped()) {
        async::run_looking_first_until(*ctx, std::chrono::steady_clock::now() + kLoopDrainSlice);
        if (!body_ended || ctx->stopped()) continue;
        if (!ended_at) ended_at = std::chrono::steady_clock::now();
        if (std::chrono::steady_clock::now() - *ended_at >= kLoopDrainLimit) {
          // Something still parked on this loop could be woken from another thread at any
          // time: leaving the loop allocated is safer than freeing it under that wake-up.
          MOLVEX_WARN("molvex::client", "Client IO loop still held {}s after the connection ended; left allocated",
                      std::chrono::duration_cast<std::chrono::seconds>(kLoopDrainLimit).count());
          (void)ctx.release();
          break;
        }
      }
    } catch (const std::exception& e) {
      if (!ready_called) on_ready(std::string("client IO thread failed: ") + e.what());
    }
    // Joined whether the loop is freed or left allocated: no blocking job outlives the client.
    async::shutdown_blocking_pool(loop);
    // The constructor must never wait for a hand-shake that cannot come.
    if (!ready_called) on_ready(std::string("client IO thread ended before connecting"));
    if (ended) ended->store(true, std::memory_order_release);
  });
}

}  // namespace molvex::client_io
