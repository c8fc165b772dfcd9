// Inbound messages per second through the scheduler's connection manager over the in-process
// transport (send_batch of 100 → reader → chunks of 10 → a no-op batch handler), against a
// baseline measured in the same run: the same messages moved through a mutex + deque and cut
// into chunks of 10 for the same no-op handler, on the same thread.
// Counters: "msgs_per_s" and "baseline_msgs_per_s"; "ratio" is the manager's rate over the
// baseline's (higher is better).

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "comm/channel/channel.hpp"
#include "comm/server/connection_manager.hpp"

namespace asio = boost::asio;
namespace comm = molvex::comm;
using molvex::Message;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMessages = 200'000;
constexpr size_t kBatch = 100;
constexpr size_t kChunk = 10;

std::vector<Message> make_messages() {
  std::vector<Message> out;
  out.reserve(kMessages);
  out.emplace_back(molvex::envelope::ToScheduler{molvex::sched_msg::RegisterClient{molvex::ClientId("bench")}});
  for (size_t i = 1; i < kMessages; ++i)
    out.emplace_back(molvex::envelope::ToScheduler{molvex::sched_msg::QueryTaskState{molvex::TaskKey("x"), i}});
  return out;
}

double through_manager(std::vector<Message> msgs) {
  asio::io_context io;
  auto transport = comm::ChannelTransport::create();
  size_t seen = 0;
  comm::BatchHandler handler = [&seen](comm::PeerId, std::vector<Message> chunk,
                                       comm::ConnectionManagerPtr) -> asio::awaitable<void> {
    seen += chunk.size();
    benchmark::DoNotOptimize(chunk.data());
    co_return;
  };
  auto run = [&]() -> asio::awaitable<double> {
    auto mgr = co_await comm::ConnectionManager::bind(transport, "inproc://0", handler);
    auto conn = std::move(co_await transport->connect("inproc://0")).value();
    auto start = Clock::now();
    for (size_t i = 0; i < msgs.size(); i += kBatch) {
      std::vector<Message> batch(std::make_move_iterator(msgs.begin() + i),
                                 std::make_move_iterator(msgs.begin() + std::min(i + kBatch, msgs.size())));
      (void)co_await conn->send_batch(std::move(batch));
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    while (seen < msgs.size()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    conn->close();
    co_return secs;
  };
  auto f = asio::co_spawn(io, run(), asio::use_future);
  // The accept loop and the reader never end on their own: run until the sender is done.
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_for(std::chrono::milliseconds(5));
  return f.get();
}

double through_deque(std::vector<Message> msgs) {
  std::mutex m;
  std::deque<Message> q;
  size_t seen = 0;
  std::function<void(std::vector<Message>)> handler = [&seen](std::vector<Message> chunk) {
    seen += chunk.size();
    benchmark::DoNotOptimize(chunk.data());
  };
  auto start = Clock::now();
  for (size_t i = 0; i < msgs.size(); i += kBatch) {
    size_t end = std::min(i + kBatch, msgs.size());
    {
      std::lock_guard l(m);
      for (size_t j = i; j < end; ++j) q.push_back(std::move(msgs[j]));
    }
    std::vector<Message> batch;
    {
      std::lock_guard l(m);
      while (!q.empty() && batch.size() < kBatch) {
        batch.push_back(std::move(q.front()));
        q.pop_front();
      }
    }
    for (size_t c = 0; c < batch.size(); c += kChunk) {
      std::vector<Message> chunk(std::make_move_iterator(batch.begin() + c),
                                 std::make_move_iterator(batch.begin() + std::min(c + kChunk, batch.size())));
      handler(std::move(chunk));
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (seen != msgs.size()) std::abort();
  return secs;
}

void BM_InboundMessages(benchmark::State& state) {
  const auto msgs = make_messages();
  double manager = 0, baseline = 0;
  for (auto _ : state) {
    manager += through_manager(msgs);
    baseline += through_deque(msgs);
  }
  double n = static_cast<double>(kMessages) * static_cast<double>(state.iterations());
  state.counters["msgs_per_s"] = n / manager;
  state.counters["baseline_msgs_per_s"] = n / baseline;
  state.counters["ratio"] = baseline / manager;
}
BENCHMARK(BM_InboundMessages)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
