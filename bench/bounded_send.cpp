// Many senders waiting on one bounded async queue, against the same sends through an
// unbounded queue (no sender ever waits) measured in the same run: compare
// items_per_second of the pair with the same `senders`. Each sender is its own coroutine
// sending one item, all on one event loop with the receiver, as when every key of a large
// transfer has its own send task.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/asyncutil/channel.hpp"

namespace asio = boost::asio;
namespace async = molvex::async;

namespace {

constexpr size_t kCapacity = 64;

void run_senders(benchmark::State& state, size_t capacity) {
  const int senders = static_cast<int>(state.range(0));
  for (auto _ : state) {
    asio::io_context io(1);
    auto [tx, rx] = async::channel<int>(capacity);
    auto send_one = [&tx](int i) -> asio::awaitable<void> { co_await tx.async_send(i); };
    for (int i = 0; i < senders; ++i) asio::co_spawn(io, send_one(i), asio::detached);
    int received = 0;
    auto receive = [&]() -> asio::awaitable<void> {
      while (received < senders && co_await rx.recv()) ++received;
    };
    asio::co_spawn(io, receive(), asio::detached);
    while (received < senders && io.run_one() > 0) {
    }
    if (received != senders) state.SkipWithError("items were lost");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * senders);
}

void BM_Baseline_UnboundedSends(benchmark::State& state) { run_senders(state, 0); }
void BM_BoundedSends_WaitingSenders(benchmark::State& state) { run_senders(state, kCapacity); }

BENCHMARK(BM_Baseline_UnboundedSends)->ArgName("senders")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoundedSends_WaitingSenders)->ArgName("senders")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
