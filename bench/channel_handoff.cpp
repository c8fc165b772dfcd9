// One item handed back and forth between two tasks through two async channels, each receive
// parking until the other side sends: the cost of a channel hand-off (a park, a wake-up and a
// resumption) against the bare executor hand-off it is built on, measured in the same run.
//  - BM_Channel_SameLoop vs BM_Baseline_Post_SameLoop: both tasks on one event loop, as the
//    scheduler's reader and sender tasks are;
//  - BM_Channel_TwoLoops vs BM_Baseline_Post_TwoLoops: each task on its own thread's loop, as
//    the scheduler and an in-process worker are.
// Compare items_per_second (round trips) within each pair.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "async/asyncutil/channel.hpp"

namespace asio = boost::asio;
namespace async = molvex::async;

namespace {

constexpr int kRounds = 100'000;

// Ping on `a`, pong on `b` (the same loop or another thread's), kRounds round trips.
void channel_ping_pong(asio::io_context& a, asio::io_context& b, std::atomic<int>& done) {
  auto [to_b, b_rx] = async::channel<int>();
  auto [to_a, a_rx] = async::channel<int>();
  auto pong = [](async::Receiver<int> rx, async::Sender<int> tx) -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) tx.send(*v);
  };
  // Coroutine lambdas without captures: the lambda objects end with this function.
  auto ping = [](async::Sender<int> tx, async::Receiver<int> rx, std::atomic<int>& done) -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      tx.send(i);
      if (!co_await rx.recv()) co_return;
    }
    tx.close();
    done = 1;
  };
  asio::co_spawn(b, pong(std::move(b_rx), to_a), asio::detached);
  asio::co_spawn(a, ping(to_b, std::move(a_rx), done), asio::detached);
}

// The same round trips as plain posts of a handler to the other loop and back.
struct PostPingPong {
  asio::io_context& a;
  asio::io_context& b;
  std::atomic<int>& done;
  // Keeps `a` running while the item is on the other loop.
  asio::executor_work_guard<asio::io_context::executor_type> keep_a{a.get_executor()};
  int left = kRounds;
  void to_b() {
    asio::post(b, [this] { asio::post(a, [this] { back_on_a(); }); });
  }
  void back_on_a() {
    if (--left == 0) {
      done = 1;
      keep_a.reset();
      return;
    }
    to_b();
  }
};

void BM_Channel_SameLoop(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io(1);
    std::atomic<int> done = 0;
    channel_ping_pong(io, io, done);
    io.run();
    if (!done) state.SkipWithError("the exchange did not finish");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRounds);
}

void BM_Baseline_Post_SameLoop(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io(1);
    std::atomic<int> done = 0;
    PostPingPong p{io, io, done};
    p.to_b();
    io.run();
    if (!done) state.SkipWithError("the exchange did not finish");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRounds);
}

template <class Start>
void two_loops(benchmark::State& state, Start start) {
  for (auto _ : state) {
    asio::io_context a(1), b(1);
    auto keep_b = asio::make_work_guard(b);
    std::atomic<int> done = 0;
    std::thread tb([&] { b.run(); });
    start(a, b, done);
    a.run();
    keep_b.reset();
    tb.join();
    if (!done) state.SkipWithError("the exchange did not finish");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRounds);
}

void BM_Channel_TwoLoops(benchmark::State& state) {
  two_loops(state, [](asio::io_context& a, asio::io_context& b, std::atomic<int>& done) {
    channel_ping_pong(a, b, done);
  });
}

void BM_Baseline_Post_TwoLoops(benchmark::State& state) {
  std::unique_ptr<PostPingPong> p;
  two_loops(state, [&p](asio::io_context& a, asio::io_context& b, std::atomic<int>& done) {
    p = std::make_unique<PostPingPong>(a, b, done);
    p->to_b();
  });
}

BENCHMARK(BM_Baseline_Post_SameLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Channel_SameLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_Post_TwoLoops)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Channel_TwoLoops)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
